// The state RenderPipeline's sequences share while they record, between render_pipeline.cpp (the
// mode sequences) and render_spans.cpp (the views of a span): transient targets held for a scope,
// a frame's meshlet draws, one render call's Frame and the ViewTargets of forward_views. Only
// those two files include it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>

#include "gpu/transient_pool.h"
#include "renderer/render_pipeline.h"

namespace qel {

// A transient resource held for one scope and given back at its end.
class Transient {
public:
    Transient(TransientPool& pool, TransientHandle handle) : mPool(&pool), mHandle(handle) {}
    ~Transient() { mPool->release(mHandle); }
    Transient(const Transient&) = delete;
    Transient& operator=(const Transient&) = delete;
    // Takes `handle` in place of what it held (given back).
    void reset(TransientHandle handle) {
        mPool->release(mHandle);
        mHandle = handle;
    }
    RenderTexture* texture() const { return mHandle.render_texture(); }
    GraphicsBuffer* buffer() const { return mHandle.buffer(); }
    bool empty() const { return mHandle.empty(); }

private:
    TransientPool* mPool;
    TransientHandle mHandle;
};

inline TransientHandle target(TransientPool& pool, ETextureFormat format, bool uav) {
    return pool.acquire_render_texture(ETextureType::Tex2D, ESampleCount::X1, uav, format, 1);
}

// The sequence cannot go on without its targets: it stops here and the frame is refused.
bool missing(std::initializer_list<const Transient*> items);

// Classification's meshlet draws of one frame's views (classified together), held for one scope:
// one draw count per batch and view, the draw records and the views' camera records
// (meshlet_draw_buffer_bytes); for the forward draws the culled index buffer too, room for every
// triangle of every instance record of each view, where it takes at most `maxCulledBytes` and the
// pool has one to give (else the draws are unculled: the same images). The scatter writes the
// draw and culled index buffers through their addresses; on a device whose memory is host memory
// only the pages it writes (the kept runs, the survivors) become resident.
class FrameMeshletDraws {
public:
    FrameMeshletDraws(TransientPool& pool, const SceneBindings& scene, uint32_t views = 1, uint64_t maxCulledBytes = 0)
        : mCounts(pool, pool.acquire_buffer(uint64_t(views) * kMeshletDrawCountBytes, 4, EBufferFlags::Indirect,
                                            EBufferType::GPU)),
          mDraws(pool, pool.acquire_buffer(meshlet_draw_buffer_bytes(views, scene.instanceCount), kMeshletDrawBytes,
                                           kMeshletDrawBufferFlags,
                                           EBufferType::GPU)),
          mCulled(pool, TransientHandle{}) {
        const uint64_t culledBytes = uint64_t(views) * scene.instanceCount * kCulledIndexBytes;
        if (culledBytes > 0 && culledBytes <= maxCulledBytes)
            mCulled.reset(pool.acquire_buffer(culledBytes, 4, kCulledIndexBufferFlags,
                                              EBufferType::GPU));
        const MeshletDrawBuffers first = meshlet_draw_buffers(scene, mDraws.buffer(), mCounts.buffer());
        for (uint32_t v = 0; v < views && v < kMaxClassifiedViews; ++v) {
            mBuffers[v] = first;
            for (uint32_t& k : mBuffers[v].batchFirst) k += v * scene.instanceCount;
            mBuffers[v].countsFirst = v * kMeshletDrawBatches;
            mBuffers[v].cameraOffset = meshlet_draw_camera_offset(views, scene.instanceCount, v);
            mBuffers[v].culledIndices = mCulled.buffer();
        }
    }
    bool missing() const { return qel::missing({&mCounts, &mDraws}); }
    const MeshletDrawBuffers* buffers(uint32_t view = 0) const { return &mBuffers[view]; }

private:
    Transient mCounts;
    Transient mDraws;
    Transient mCulled;
    MeshletDrawBuffers mBuffers[kMaxClassifiedViews];
};

struct RenderPipeline::Frame {
    const FrameParams& params;
    SceneBindings scene;
    const GPUCamera& camera;
    uint32_t width;
    uint32_t height;
    RenderTexture* output;
};

// The classification dispatches of a span: each takes 1 to kMaxClassifiedViews views
// (RenderPipeline::classified_views).
inline constexpr uint32_t kSpanDrawGroups = RenderPipeline::kMaxSpanViews;
// The views of one dispatch are consecutive views of the span, whose states never decrease and
// grow by one at most from view to view: they lie within the range of the first one's.
static_assert(kMaxClassifiedViews <= kClassifiedStateSpan);

// Held to the end of the views' sequence: the indirect draws that read the draw records are not
// waited for by the colour barrier, so no later pass may get their buffers from the pool.
struct RenderPipeline::ViewTargets {
    RenderTexture* depth[kMaxSpanViews] = {};
    // One view's depth and forward colour targets, from the pool (a span's are span targets).
    std::optional<Transient> oneDepth;
    std::optional<Transient> oneColor;
    std::optional<Transient> oneWords[kMaxSurfaceWordTargets];  // one view's surface-word targets
    // The draw records of each classification dispatch's views, `groupViews` views a dispatch.
    std::optional<FrameMeshletDraws> draws[kSpanDrawGroups];
    uint32_t groupViews = kMaxClassifiedViews;
    // The copies of the instance and entity records of the states of a span over several states.
    std::optional<Transient> instances;
    std::optional<Transient> entities;
    // Over a scene with dynamic meshes, the copies of its vertex and index arrays the span's views
    // read (DynamicGeometryCopies).
    std::optional<Transient> vertices;
    std::optional<Transient> meshlets;
    const MeshletDrawBuffers* view_draws(uint32_t v) const {
        return draws[v / groupViews]->buffers(v % groupViews);
    }
};

}  // namespace qel
