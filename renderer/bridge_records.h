// The records the GPU bridge hands to the rendering server: SceneReference, which names one node of
// the loaded scene (an interop slot's target, or what a ray or a pick hit), and BridgeSceneBuffers,
// the buffers Vulkan shares with CUDA with their counts. Both are declared with the interop
// transform component that reads them.
#pragma once

#include <cstdint>

#include "renderer/interop_transform.h"

namespace qel {

inline constexpr uint64_t kNoTargetUUID = 0xFFFFFFFFFFFFFFFFull;

}  // namespace qel
