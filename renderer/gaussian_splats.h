// GaussianSplatSet: the splats of every gaussian-field light field of a scene instance gathered
// into one world-space splat buffer (GaussianSplat records of 144 bytes, read by the splat
// programs through the buffer's address, so that no storage binding's range caps it) and one
// transform record per light-field entity ("_ChunkDataBuffer", SplatChunkData of 84 bytes; all
// zero for a light field that is not a gaussian field).
//
// Splats are moved to world space (position x scale, rotated, plus the field's position), get
// their light field's position in the instance's light-field list as instance index and their
// SH tinted, once, at build. A gaussian field whose file did not load (missing, broken, or over
// the device's splat limit), or whose splats would bring the scene past that limit, is left out
// with one Error naming the light field record, the file and the reason; the scene keeps the
// rest. A chunk buffer larger than the device's storage-buffer range cannot be bound: build then
// fails naming the buffer, its size and the limit, and makes nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/allocator.h"
#include "core/math_types.h"
#include "importers/gaussian_splat.h"

namespace qel {

struct CommandBuffer;
struct GraphicsBuffer;
struct GraphicsDevice;
class SceneInstance;

struct SplatChunkData {
    float3x3 scaledRotation;  // 0: diag(scale) x R, row-major (scale first, row vectors)
    float3x3 rotation;        // 36: R = float3x3_from_quaternion(rotation)
    float3 scale;             // 72
};
static_assert(sizeof(SplatChunkData) == 84, "SplatChunkData is a GPU record of 84 bytes");
static_assert(offsetof(SplatChunkData, rotation) == 36 && offsetof(SplatChunkData, scale) == 72);

inline constexpr uint32_t kGaussianSplatSize = uint32_t(sizeof(GaussianSplat));
inline constexpr uint32_t kSplatChunkSize = uint32_t(sizeof(SplatChunkData));

// Whether a buffer of `bytes` fits one storage-buffer binding of `limit` bytes; otherwise an Error
// under "Rendering Scene": "The <what> needs <bytes> bytes, above the device's storage buffer
// range of <limit> bytes." (also used by the voxel light field).
bool fits_storage_binding(const char* what, uint64_t bytes, uint64_t limit);

// The chunk record of a light field with this rotation and scale.
SplatChunkData make_splat_chunk(const quaternion& rotation, const float3& scale);

class GaussianSplatSet {
public:
    explicit GaussianSplatSet(Allocator& allocator) : mAllocator(&allocator) {}
    // The GPU buffers must have been released.
    ~GaussianSplatSet() = default;
    GaussianSplatSet(const GaussianSplatSet&) = delete;
    GaussianSplatSet& operator=(const GaussianSplatSet&) = delete;

    void set_device(GraphicsDevice* device) { mDevice = device; }
    // Whether build says which fields it leaves out (the default). A further device's set,
    // built from the instance the first device built and reported, leaves out the same fields
    // without saying it again.
    void set_reports_left_out(bool reports) { mReportsLeftOut = reports; }

    // Gathers the splats and chunk records of the instance, creates the splat, chunk and staging
    // buffers (replacing earlier ones) and stages both lists. `maxStorageBufferRange` is the
    // largest range the device binds as one storage buffer, `splatLimit` the most splats the
    // scene may hold (gaussian_splat_limit). False when the chunk buffer would exceed the range
    // (an Error under "Rendering Scene" naming the buffer, its size and the limit) or a buffer
    // cannot be made; nothing is kept then (counts 0, no buffers).
    bool build(const SceneInstance& instance, uint64_t maxStorageBufferRange, uint32_t splatLimit);
    // Records the copies of the staged splats and chunk records into their buffers; nothing
    // before a successful build.
    void upload(CommandBuffer* cmdb);
    // Destroys the staging buffers, once the recorded upload has run: kept, they would hold a
    // second copy of the splats for as long as the scene stays loaded.
    void release_staging();
    // Destroys the buffers (those that exist) and zeroes the counts.
    void release_gpu_data();

    uint32_t splat_count() const { return mSplatCount; }
    uint32_t chunk_count() const { return mChunkCount; }
    GraphicsBuffer* splat_buffer() const { return mSplatBuffer; }  // by address (EBufferFlags::DeviceAddress)
    GraphicsBuffer* chunk_buffer() const { return mChunkBuffer; }  // "_ChunkDataBuffer"
    GraphicsBuffer* staging_buffer() const { return mStaging; }

private:
    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    uint32_t mSplatCount = 0;
    uint32_t mChunkCount = 0;
    bool mReportsLeftOut = true;
    GraphicsBuffer* mStaging = nullptr;       // the splats
    GraphicsBuffer* mChunkStaging = nullptr;  // the chunk records: apart, so that the splats alone may take a whole allocation
    GraphicsBuffer* mSplatBuffer = nullptr;
    GraphicsBuffer* mChunkBuffer = nullptr;
};

}  // namespace qel
