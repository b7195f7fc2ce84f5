// Compute pipelines made from the shader library singleton by library index.
#pragma once

#include <cstdint>

#include "gpu/gpu_types.h"
#include "gpu/pipeline_desc.h"

namespace qel {

// The pipeline of library program `index`; null without a device, a library or the program.
ComputeShader* create_library_compute(GraphicsDevice* device, uint32_t index);

// The graphics pipeline of library programs `indices` (vertex, fragment) with `desc`; null without
// a device, a library or either program.
GraphicsPipeline* create_library_graphics(GraphicsDevice* device, const uint32_t (&indices)[2],
                                          const GraphicsPipelineDesc& desc);

}  // namespace qel
