// Programs made for what a frame uses, shared by the sky and forward passes: ForwardFeatures fixes
// in a program's fragment specialisation constants what a forward or graded sky draw may leave out
// (forward_features reads them from the scene, the frame's environment map and the graded
// camera), and SpecialisedPipelines keeps the pipelines made for the features of the frames drawn.
#pragma once

#include <cstdint>

#include "gpu/pipeline_desc.h"
#include "renderer/gpu_camera.h"
#include "renderer/passes/scene_bindings.h"

namespace qel {

// What a forward or graded sky draw's programs may leave out, fixed in programs made for it (their
// fragment specialisation constants, in this order): the scene's light count (up to
// kFixedLightCounts) and light types, whether a light casts shadows, whether the frame names an
// environment map, and for the graded programs the camera's noise, vignette and tone mapper. The
// defaults leave nothing out (the general programs, which read all of it from the records).
inline constexpr uint32_t kAnyValue = 0xFFFFFFFFu;
inline constexpr uint32_t kFixedLightCounts = 4;  // counts above it are read from "_GlobalCB"
struct ForwardFeatures {
    uint32_t lightCount = kAnyValue;
    uint32_t lightTypes = kAnyValue;
    bool shadows = true;
    bool environment = true;
    bool noise = true;
    bool vignette = true;
    uint32_t toneMapper = kAnyValue;

    bool operator==(const ForwardFeatures&) const = default;
    bool general() const { return *this == ForwardFeatures{}; }
    // The fragment program's specialisation constants in `desc`.
    void specialise(GraphicsPipelineDesc& desc) const;
};
// The features of drawing `scene` for a frame naming environment map `envMapIndex` (negative:
// none), graded for `gradedCamera` (null: not graded, so the camera's values are left general).
ForwardFeatures forward_features(const SceneBindings& scene, int32_t envMapIndex, const GPUCamera* gradedCamera);

// Pipelines made for the features of the frames drawn, by the caller's key (the set of programs)
// and index within the set: up to kSlots features per cache; beyond them the caller draws with its
// general pipelines. Kept until release, since a recording may still use them.
template <uint32_t kCount>
class SpecialisedPipelines {
public:
    static constexpr uint32_t kSlots = 16;
    // The slot of pipeline `k` of set `key` for `features` (null: the cache is full).
    GraphicsPipeline** slot(uint32_t key, const ForwardFeatures& features, uint32_t k) {
        for (uint32_t i = 0; i < mCount; ++i)
            if (mEntries[i].key == key && mEntries[i].features == features) return &mEntries[i].pipelines[k];
        if (mCount == kSlots) return nullptr;
        mEntries[mCount] = Entry{key, features, {}};
        return &mEntries[mCount++].pipelines[k];
    }
    template <typename Release>
    void release(Release&& destroy) {
        for (uint32_t i = 0; i < mCount; ++i)
            for (GraphicsPipeline*& pipeline : mEntries[i].pipelines) destroy(pipeline);
        mCount = 0;
    }

private:
    struct Entry {
        uint32_t key;
        ForwardFeatures features;
        GraphicsPipeline* pipelines[kCount];
    };
    Entry mEntries[kSlots] = {};
    uint32_t mCount = 0;
};

}  // namespace qel
