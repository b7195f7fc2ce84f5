/*
 * Stages the octree of one sparse-grid light field for the GPU and computes the block that places
 * it in the world. build picks the entity, creates the buffers and writes nodes and voxels back to
 * back into the upload buffer; upload then records the copies into the two GPU buffers. upload
 * works out sizes and offsets again from the octree's lists, so the octree must stay alive and
 * unchanged after build. release_gpu_data undoes all of this, and build itself calls it before a
 * rebuild and after a failed creation.
 */
#include "renderer/light_field.h"

#include <cstring>

#include "asset_system/db/asset_db.h"
#include "asset_system/db/scene_instance.h"
#include "core/log.h"
#include "core/math.h"
#include "core/singleton.h"
#include "gpu/graphics_api.h"
#include "importers/splats/vlf_octree.h"
#include "renderer/gaussian_splats.h"

namespace qel {

namespace {

constexpr uint32_t kNodeSize = uint32_t(sizeof(VlfOctreeNode));
constexpr uint32_t kVoxelSize = uint32_t(sizeof(VlfVoxelData));

}  // namespace

VoxelLightFieldProperties make_light_field_properties(const VoxelLightFieldOctree& octree, const LightFieldAsset& placed) {
    VoxelLightFieldProperties p;
    // Clears the reserved words too, which no line below writes.
    std::memset(static_cast<void*>(&p), 0, sizeof p);
    // The grid size goes into the scale, so with grid size 8 and a placed scale of 0.5 one octree
    // unit spans 4 world units.
    p.octreeToWorld = float4x4_from_trs(placed.position - octree.mOrigin, placed.rotation, placed.scale * octree.mGridSize);
    p.worldToOctree = float4x4_inverse(p.octreeToWorld);
    p.minDepth = kVlfShallowestDepth;
    p.maxDepth = kVlfDeepestDepth;
    // Splits the density range into 255 equal steps: a range of 0.5 to 5.6 gives 0.02, and 0.5 +
    // 255 x 0.02 is 5.6 again.
    p.densityScale = (octree.mDensityMax - octree.mDensityMin) / 255.0f;
    p.densityMin = octree.mDensityMin;
    p.gridSize = octree.mGridSize;
    p.rendererParameter = octree.mRendererParameter;
    p.tint = placed.tint;
    return p;
}

VoxelLightFieldSet::VoxelLightFieldSet(Allocator& allocator) : mAllocator(&allocator) {
    std::memset(static_cast<void*>(&mProperties), 0, sizeof mProperties);
}

bool VoxelLightFieldSet::build(const SceneInstance& instance, uint64_t maxStorageBufferRange) {
    const LightFieldEntity* grid = nullptr;
    for (const LightFieldEntity* entity : instance.lightFields) {
        if (entity->lightField.type == ELightFieldType::SparseGrid) {
            grid = entity;
            break;
        }
    }
    // Returns ahead of the release, so without a sparse grid the buffers of an earlier build stay
    // in use.
    if (grid == nullptr) return true;
    // Released before the lookup, so a rebuild that finds no octree ends disabled instead of
    // keeping the previous one.
    release_gpu_data();
    AssetDB* db = Singleton<AssetDB>::get();
    if (db == nullptr) return true;
    // The database reports a grid that is not Ready ("Failed to load asset: %s").
    const auto* octree = static_cast<const VoxelLightFieldOctree*>(db->get_asset_data(grid->lightField.uri));
    if (octree == nullptr) return true;
    if (mDevice == nullptr) {
        QEL_REPORT("VoxelLightFieldSet: build without a device.");
        return false;
    }

    const uint32_t nodes = octree->mNodes.size();
    const uint32_t voxels = octree->mVoxels.size();
    // Widened before multiplying: 600 million nodes of 8 bytes are 4.8 billion bytes, which would
    // wrap in 32 bits.
    const uint64_t nodeBytes = uint64_t(nodes) * kNodeSize;
    const uint64_t voxelBytes = uint64_t(voxels) * kVoxelSize;
    // An empty list still gets one record, so that no buffer is of size zero.
    const uint64_t nodeCapacity = nodes > 0 ? nodeBytes : kNodeSize;
    const uint64_t voxelCapacity = voxels > 0 ? voxelBytes : kVoxelSize;
    // Tested before a buffer exists, so a refusal leaves nothing to destroy.
    if (!fits_storage_binding("light-field node buffer (_LightFieldOctree)", nodeCapacity, maxStorageBufferRange) ||
        !fits_storage_binding("light-field voxel buffer (_VoxelLightFieldData)", voxelCapacity, maxStorageBufferRange))
        return false;
    mUploadBuffer = GraphicsAPI::create_buffer(mDevice, nodeCapacity + voxelCapacity, 4, EBufferType::Upload,
                                               EBufferFlags::None, "VLF Octree Upload");
    mNodeBuffer =
        GraphicsAPI::create_buffer(mDevice, nodeCapacity, kNodeSize, EBufferType::GPU, EBufferFlags::None, "VLF Octree Nodes GPU");
    mVoxelBuffer =
        GraphicsAPI::create_buffer(mDevice, voxelCapacity, kVoxelSize, EBufferType::GPU, EBufferFlags::None, "VLF Voxel Data GPU");
    // Some of the three may have been made; release_gpu_data destroys those and skips the null
    // ones.
    if (mUploadBuffer == nullptr || mNodeBuffer == nullptr || mVoxelBuffer == nullptr) {
        QEL_LOG_ERROR("Rendering Scene", "Failed to create the voxel light-field buffers (%u nodes, %u voxels).", nodes,
                      voxels);
        release_gpu_data();
        return false;
    }
    if (nodes > 0) GraphicsAPI::set_buffer_data(mUploadBuffer, octree->mNodes.data(), nodeBytes, 0);
    // Voxels start right behind the nodes: 100 nodes of 8 bytes put them at byte 800. upload reads
    // from the same offset.
    if (voxels > 0) GraphicsAPI::set_buffer_data(mUploadBuffer, octree->mVoxels.data(), voxelBytes, nodeBytes);
    mOctree = octree;
    mProperties = make_light_field_properties(*octree, grid->lightField);
    mEnabled = 1;
    return true;
}

void VoxelLightFieldSet::upload(CommandBuffer* cmdb) {
    if (mOctree == nullptr || mUploadBuffer == nullptr) return;
    const uint64_t nodeBytes = uint64_t(mOctree->mNodes.size()) * kNodeSize;
    const uint64_t voxelBytes = uint64_t(mOctree->mVoxels.size()) * kVoxelSize;
    if (nodeBytes > 0) GraphicsAPI::cmdb_copy_buffer(cmdb, mUploadBuffer, 0, mNodeBuffer, 0, nodeBytes);
    if (voxelBytes > 0) GraphicsAPI::cmdb_copy_buffer(cmdb, mUploadBuffer, nodeBytes, mVoxelBuffer, 0, voxelBytes);
}

// Pointers are cleared after destruction, so a second call destroys nothing. mProperties keeps its
// last values, and only enabled() tells whether they apply.
void VoxelLightFieldSet::release_gpu_data() {
    for (GraphicsBuffer** buffer : {&mUploadBuffer, &mNodeBuffer, &mVoxelBuffer}) {
        if (*buffer != nullptr) GraphicsAPI::destroy_buffer(*buffer);
        *buffer = nullptr;
    }
    mEnabled = 0;
    mOctree = nullptr;
}

}  // namespace qel
