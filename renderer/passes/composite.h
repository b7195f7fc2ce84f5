// Overlay and background composite (library programs 81, 82): records the merge of the overlay
// target (splats or the voxel light field, renderer/passes/splats.h and light_field.h) and, with
// a coverage texture, of the separately drawn background into the colour target. Binds the
// overlay, the colour target and, for the merge, the coverage and background. Parameters:
// CompositeParams.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "gpu/gpu_types.h"

namespace qel {

struct CompositeParams {
    uint32_t width;
    uint32_t height;
    bool overlayDrawn;  // false: nothing drew into the overlay target, which is then never read
    CommandBuffer* commandBuffer;
    RenderTexture* colorTarget;
    RenderTexture* overlayTarget;  // premultiplied, front to back: alpha = 1 - transmittance
    RenderTexture* coverage;       // or null
    RenderTexture* background;     // or null (always given with a coverage)
};

// The first 12 bytes of the composite programs' push constants.
struct CompositeConstants {
    uint32_t width;
    uint32_t height;
    uint32_t overlayDrawn;  // 0: the merge leaves the overlay target unread (nothing drew into it)
};
static_assert(sizeof(CompositeConstants) == 12, "CompositeConstants is 12 bytes");

// Merges the overlay (and, with a coverage texture, the separately drawn background) into the
// colour target; render/anti_aliasing.md writes the rule down.
class LightFieldCompositePass {
public:
    explicit LightFieldCompositePass(Allocator& allocator) : mAllocator(&allocator) {}
    bool setup(GraphicsDevice* device);
    void reload();
    void release();
    // With a coverage texture the merge program runs (reading the overlay only when it was drawn);
    // without one, the overlay program runs only when the overlay was drawn; otherwise nothing is
    // recorded.
    void record(const CompositeParams& params);

private:
    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    ComputeShader* mOverlayPipeline = nullptr;
    ComputeShader* mMergePipeline = nullptr;
};

}  // namespace qel
