// Gaussian splats (library programs 74 to 77 and the splat draw pair): records the distance key of
// every splat, a radix sort of the visible ones near to far, one view record per visible splat and
// one triangle a splat, drawn into a cleared four-channel half-float overlay target depth-tested
// against the frame's depth; LightFieldCompositePass (renderer/passes/composite.h) then merges the
// overlay into the colour target. The overlay holds premultiplied colour accumulated front to back
// (rgb = sum of c_i a_i T_i, alpha = 1 - T) and compositing gives colour_out = overlay.rgb +
// (1 - overlay.a) * colour_in. render/splats.md writes down the projection, the culling bounds, the
// drawn extent, the distance key and the view record. Binds the frame camera, "_ChunkDataBuffer"
// and pooled key, index and argument buffers; the splat records and the pooled view records are
// reached through their addresses (pushed), so that neither is capped by a binding's range.
// Parameters: SplatParams.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "gpu/gpu_types.h"
#include "gpu/transient_pool.h"
#include "renderer/passes/radix_sort.h"
#include "renderer/passes/scene_bindings.h"

namespace qel {

inline constexpr uint32_t kSplatDistanceGroup = 1024;  // threads of the distance program
inline constexpr uint32_t kSplatViewDataSize = 32;     // bytes of one view record
inline constexpr uint32_t kSplatVerticesPerSplat = 3;  // one triangle a splat

// The leading words of the distance and view-data programs' push constants; the rest is zero up
// to the camera slot in the last word (push_with_camera_slot). Addresses are low word first.
struct SplatConstants {
    uint32_t splatCount;
    uint32_t splats[2];  // the splat records' address
    uint32_t views[2];   // the view records' address (view data only)
    uint32_t reserved[kCameraSlotPushWord - 5];
};
static_assert(sizeof(SplatConstants) == kCameraSlotPushWord * 4);

struct SplatParams {
    const SceneBindings* scene;
    RenderResources* resources;
    TransientPool* pool;
    uint32_t width;   // the camera's resolution
    uint32_t height;
    CommandBuffer* commandBuffer;
    RenderTexture* overlayTarget;  // four 16-bit float channels
    RenderTexture* depthTarget;
    // When set, receives a copy of the 16-byte draw arguments (3 vertices a visible splat) for
    // inspection; the renderer leaves it null.
    GraphicsBuffer* drawArgumentsCopy = nullptr;
};

// Whether the device's compute limits carry the splat programs (groups of 1024 threads for the
// distance program, and the sort's needs); otherwise `reason` tells which limit falls short.
bool splat_passes_supported(const ComputeLimits& limits, const char** reason);

class GaussianSplatPass {
public:
    explicit GaussianSplatPass(Allocator& allocator) : mAllocator(&allocator), mRadixSort(allocator) {}
    // Keeps the device and formats, sets up the radix sort, creates the pipelines. Always true; a
    // device whose limits the programs exceed is reported and gets no pipelines (record then
    // draws nothing and returns false).
    bool setup(GraphicsDevice* device, uint32_t colorFormat, uint32_t depthFormat);
    void reload();   // its own pipelines; the radix sort keeps its pipelines
    void release();  // its pipelines, then the radix sort's
    // Whether `scene` has splats to draw.
    static bool has_splats(const SceneBindings& scene) {
        return scene.splatCount > 0 && scene.splats != nullptr && scene.splatChunks != nullptr;
    }
    // False, recording nothing, when the scene has no splats; also (reported) when the pool cannot
    // supply a buffer or the pipelines do not exist.
    bool record(const SplatParams& params);

private:
    void release_pipelines();

    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    uint32_t mColorFormat = uint32_t(ETextureFormat::Undefined);
    uint32_t mDepthFormat = uint32_t(ETextureFormat::Undefined);
    GPURadixSort mRadixSort;
    ComputeShader* mInitArgsPipeline = nullptr;
    ComputeShader* mDistancePipeline = nullptr;
    ComputeShader* mDispatchArgsPipeline = nullptr;
    ComputeShader* mViewDataPipeline = nullptr;
    GraphicsPipeline* mDrawPipeline = nullptr;
};

}  // namespace qel
