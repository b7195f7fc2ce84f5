// VoxelLightFieldSet: the scene's voxel light field on the GPU: the octree of the first
// sparse-grid light field of the instance (later ones are ignored) in "VLF Octree Nodes GPU"
// ("_LightFieldOctree", 8-byte nodes) and "VLF Voxel Data GPU" ("_VoxelLightFieldData",
// 104-byte voxels), staged through "VLF Octree Upload", and the 176-byte block the light-field
// pass copies into "_VoxelLightFieldPropertiesCB".
//
// The light-field pass runs only while the set is enabled: from a build that found a usable
// octree to the next release_gpu_data. A sparse grid that is not Ready has no data: it is
// reported by the asset database and the set stays disabled. The octree is the asset's payload;
// the set only points at it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/allocator.h"
#include "core/math_types.h"

namespace qel {

struct CommandBuffer;
struct GraphicsBuffer;
struct GraphicsDevice;
struct LightFieldAsset;
struct VoxelLightFieldOctree;
class SceneInstance;

inline constexpr uint32_t kVlfShallowestDepth = 0;
inline constexpr uint32_t kVlfDeepestDepth = 16;

struct VoxelLightFieldProperties {
    float4x4 worldToOctree;       // 0: inverse of octreeToWorld
    float4x4 octreeToWorld;       // 64: float4x4_from_trs(position - origin, rotation, scale x grid size)
    uint32_t minDepth;            // 128: 0
    uint32_t maxDepth;            // 132: 16
    float densityScale;           // 136: (density max - density min) / 255
    float densityMin;             // 140
    float gridSize;               // 144
    uint32_t rendererParameter;   // 148
    uint32_t reserved0[2];        // 152: zero
    float3 tint;                  // 160
    uint32_t reserved1;           // 172: zero
};
static_assert(sizeof(VoxelLightFieldProperties) == 176, "VoxelLightFieldProperties is a GPU block of 176 bytes");
static_assert(offsetof(VoxelLightFieldProperties, minDepth) == 128 &&
              offsetof(VoxelLightFieldProperties, rendererParameter) == 148 &&
              offsetof(VoxelLightFieldProperties, tint) == 160);

// The block of an octree placed by a light field.
VoxelLightFieldProperties make_light_field_properties(const VoxelLightFieldOctree& octree, const LightFieldAsset& placed);

class VoxelLightFieldSet {
public:
    explicit VoxelLightFieldSet(Allocator& allocator);
    // The GPU buffers must have been released.
    ~VoxelLightFieldSet() = default;
    VoxelLightFieldSet(const VoxelLightFieldSet&) = delete;
    VoxelLightFieldSet& operator=(const VoxelLightFieldSet&) = delete;

    void set_device(GraphicsDevice* device) { mDevice = device; }

    // Takes the first sparse-grid light field: creates the three buffers (replacing earlier
    // ones), stages nodes and voxels, fills the properties and enables the set. Nothing without
    // such a light field or when its asset is not Ready. `maxStorageBufferRange` is the largest
    // range the device binds as one storage buffer. False when the node or voxel buffer would
    // exceed it (an Error under "Rendering Scene" naming the buffer, its size and the limit) or a
    // buffer cannot be made; the set is then disabled, without buffers.
    bool build(const SceneInstance& instance, uint64_t maxStorageBufferRange);
    // Records the copies of the staged nodes and voxels; nothing while no octree is in use.
    void upload(CommandBuffer* cmdb);
    // Destroys the three buffers, disables the set and forgets the octree.
    void release_gpu_data();

    bool enabled() const { return mEnabled != 0; }
    const VoxelLightFieldProperties& properties() const { return mProperties; }
    const VoxelLightFieldOctree* octree() const { return mOctree; }
    GraphicsBuffer* upload_buffer() const { return mUploadBuffer; }  // "VLF Octree Upload"
    GraphicsBuffer* node_buffer() const { return mNodeBuffer; }      // "VLF Octree Nodes GPU"
    GraphicsBuffer* voxel_buffer() const { return mVoxelBuffer; }    // "VLF Voxel Data GPU"

private:
    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    const VoxelLightFieldOctree* mOctree = nullptr;
    VoxelLightFieldProperties mProperties;
    uint32_t mEnabled = 0;
    GraphicsBuffer* mUploadBuffer = nullptr;
    GraphicsBuffer* mNodeBuffer = nullptr;
    GraphicsBuffer* mVoxelBuffer = nullptr;
};

}  // namespace qel
