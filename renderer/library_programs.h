// Compute pipelines made from the shader library singleton by library index.
#pragma once

#include <cstdint>

#include "gpu/gpu_types.h"

namespace qel {

// The pipeline of library program `index`; null without a device, a library or the program.
ComputeShader* create_library_compute(GraphicsDevice* device, uint32_t index);

}  // namespace qel
