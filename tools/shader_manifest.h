// The shader manifest: which source, entry point, stage and defines make the shader at each
// library index. One shader per line, fields separated by blanks, '#' starts a comment:
//
//   <index> <stage> <source> <entry point> [<define> ...]
//
// stage: comp, vert, frag, rgen, rmiss or rchit; source: relative to the shader directory;
// define: NAME or NAME=VALUE. The build compiles every line to SPIR-V and packs the results
// into a library file at those indices; indices no line names hold key 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gpu/shader_library.h"

namespace qel::shader_tools {

struct ManifestEntry {
    uint32_t mIndex = 0;
    EShaderStage mStage = EShaderStage::Compute;
    std::string mSource;
    std::string mEntryPoint;
    std::vector<std::string> mDefines;
    uint32_t mLine = 0;  // 1-based, for messages
};

// Stage from its manifest name (the compiler's stage name); false for an unknown one.
bool stage_from_name(const std::string& name, EShaderStage& stage);
const char* stage_name(EShaderStage stage);

// Parses the manifest text. False with a message naming the line on a malformed line, an
// index at or beyond kShaderCount, or an index named twice.
bool parse_shader_manifest(const std::string& text, std::vector<ManifestEntry>& out, std::string& error);

// True for an index that some engine caller requests; the shipped library leaves every other
// index at key 0.
bool is_engine_shader_index(uint32_t index);

}  // namespace qel::shader_tools
