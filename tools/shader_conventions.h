// The house rules a compiled shader must follow before it goes into a library, checked on its
// SPIR-V with SPIRV-Cross at build time:
// - the entry point exists for the manifest's stage;
// - no combined image samplers (textures and samplers are declared apart);
// - a push-constant block of at most 64 bytes;
// - resource arrays of at most 512 descriptors;
// - uniform block type names longer than the five-character prefix they drop when bound;
// - SPIR-V 1.4 or later for the ray-tracing stages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gpu/shader_library.h"

namespace qel::shader_tools {

// One message per broken rule; empty when the shader follows them all (or, with one message,
// when the code cannot be parsed).
std::vector<std::string> check_shader_conventions(const std::vector<uint32_t>& words, EShaderStage stage,
                                                  const std::string& entryPoint);

}  // namespace qel::shader_tools
