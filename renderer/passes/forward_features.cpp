#include "renderer/passes/forward_features.h"

#include <cstring>

namespace qel {

void ForwardFeatures::specialise(GraphicsPipelineDesc& desc) const {
    // In the order of the constant ids of the forward and sky programs.
    const uint32_t words[] = {lightCount, lightTypes, shadows, environment, noise, vignette, toneMapper};
    static_assert(sizeof words / sizeof words[0] <= kMaxFragmentConstants);
    desc.mFragmentConstantCount = sizeof words / sizeof words[0];
    std::memcpy(desc.mFragmentConstants, words, sizeof words);
}

ForwardFeatures forward_features(const SceneBindings& scene, int32_t envMapIndex, const GPUCamera* gradedCamera) {
    ForwardFeatures f;
    if (scene.lightCount <= kFixedLightCounts) f.lightCount = scene.lightCount;
    f.lightTypes = scene.lightTypes;
    f.shadows = scene.shadowLights;
    f.environment = envMapIndex >= 0;
    if (gradedCamera != nullptr) {
        // The programs' own tests of the record's halves (graded_pixel.glsl), made here once.
        f.noise = gradedCamera->noise_strength() > 0.0f;
        f.vignette = gradedCamera->vignette_strength() != 0.0f;
        f.toneMapper = uint32_t(gradedCamera->tone_mapper());
    }
    return f;
}

}  // namespace qel
