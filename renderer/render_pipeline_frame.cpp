/*
 * Checks acquired transients, fills the per-frame constants and picks sample counts for the
 * sequences that record a frame; nothing here keeps state.
 */
#include "renderer/render_pipeline_frame.h"

#include <cstring>

#include "core/log.h"

namespace qel {

// Stops at the first empty item, so one call reports once however many targets are lacking.
bool missing(std::initializer_list<const Transient*> items) {
    for (const Transient* item : items) {
        if (item->empty()) {
            QEL_REPORT("RenderPipeline: The transient pool could not supply a target; the frame is refused.");
            return true;
        }
    }
    return false;
}

GlobalConstants make_global_constants(const FrameParams& frame, const SceneBindings& scene, uint32_t cameraCount,
                                      uint32_t maxWidth, uint32_t maxHeight) {
    GlobalConstants c;
    // Clears any padding bytes too, since record_span compares two of these blocks with memcmp.
    std::memset(&c, 0, sizeof c);
    // A negative index gives the slot just past the cameras: with 3 cameras, -1 becomes slot 3.
    c.cameraSlot = frame.cameraIndex < 0 ? cameraCount : uint32_t(frame.cameraIndex);
    c.lightCount = scene.lightCount;
    c.entityCount = scene.entityCount;
    c.instanceCount = scene.instanceCount;
    c.frameSettings = frame.frameSettings;
    c.debugView = frame.debugView;
    c.envMapIndex = frame.envMapIndex;
    c.width = float(maxWidth);
    c.height = float(maxHeight);
    c.invWidth = 1.0f / c.width;
    c.invHeight = 1.0f / c.height;
    return c;
}

ESampleCount geometry_sample_count(EAntiAliasing mode) {
    switch (mode) {
        case EAntiAliasing::MSAA_2X: return ESampleCount::X2;
        case EAntiAliasing::MSAA_4X: return ESampleCount::X4;
        case EAntiAliasing::MSAA_8X: return ESampleCount::X8;
        default: return ESampleCount::X1;
    }
}

// Any multisampled request becomes X4: X2 is raised and X8 lowered.
ESampleCount supported_sample_count(ESampleCount wanted) {
    return wanted == ESampleCount::X1 ? ESampleCount::X1 : ESampleCount::X4;
}

}  // namespace qel
