// Packs compiled shaders into a shader library file with the engine's own writer.
//
//   qel_shader_library_builder <manifest> <shader dir> <spirv dir> <output dir> [--engine]
//
// Line by line of the manifest, the SPIR-V of index i is read from "<spirv dir>/<i>.spv" (the
// build compiles it there and checks it with spirv-val), checked against the house rules, keyed
// by its source (relative to the shader directory), entry point, defines and stage, and placed
// at index i. The library goes to "<output dir>/qel_sl.slbin". With --engine, only indices that
// engine callers request may be used. Any problem fails the build: nothing is written then.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/memory_globals.h"
#include "gpu/shader_library.h"
#include "tools/shader_conventions.h"
#include "tools/shader_manifest.h"

using namespace qel;
using namespace qel::shader_tools;

namespace {

bool read_whole_file(const std::string& path, std::string& out) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::ostringstream text;
    text << file.rdbuf();
    out = text.str();
    return true;
}

std::string debug_name(const ManifestEntry& entry) {
    std::string name = entry.mSource;
    for (size_t i = 0; i < entry.mDefines.size(); ++i) name += (i == 0 ? " [" : " ") + entry.mDefines[i];
    if (!entry.mDefines.empty()) name += "]";
    return name;
}

// Builds the library; false after printing every problem found.
bool build(const std::string& manifestPath, const std::string& shaderDir, const std::string& spirvDir,
           const std::string& outputDir, bool engine) {
    std::string manifestText;
    if (!read_whole_file(manifestPath, manifestText)) {
        std::fprintf(stderr, "%s: cannot be read\n", manifestPath.c_str());
        return false;
    }
    std::vector<ManifestEntry> entries;
    std::string error;
    if (!parse_shader_manifest(manifestText, entries, error)) {
        std::fprintf(stderr, "%s: %s\n", manifestPath.c_str(), error.c_str());
        return false;
    }

    Allocator& allocator = *memory_globals::default_allocator();
    ShaderLibrary library(allocator);
    library.set_resources_path(shaderDir.c_str());
    bool ok = true;
    for (const ManifestEntry& entry : entries) {
        const std::string where = manifestPath + ":" + std::to_string(entry.mLine) + ": ";
        if (engine && !is_engine_shader_index(entry.mIndex)) {
            std::fprintf(stderr, "%sindex %u is requested by no engine caller and must stay empty\n", where.c_str(),
                         entry.mIndex);
            ok = false;
            continue;
        }
        std::string code;
        const std::string spirvPath = spirvDir + "/" + std::to_string(entry.mIndex) + ".spv";
        if (!read_whole_file(spirvPath, code) || code.empty() || code.size() % 4 != 0) {
            std::fprintf(stderr, "%s%s is missing or not SPIR-V\n", where.c_str(), spirvPath.c_str());
            ok = false;
            continue;
        }
        std::vector<uint32_t> words(code.size() / 4);
        std::memcpy(words.data(), code.data(), code.size());
        for (const std::string& problem : check_shader_conventions(words, entry.mStage, entry.mEntryPoint)) {
            std::fprintf(stderr, "%s%s: %s\n", where.c_str(), entry.mSource.c_str(), problem.c_str());
            ok = false;
        }

        ShaderSource source(allocator);
        source.mIndex = entry.mIndex;
        source.mSourcePath.assign((shaderDir + "/" + entry.mSource).c_str());
        source.mEntryPoint.assign(entry.mEntryPoint.c_str());
        for (const std::string& define : entry.mDefines) source.mDefines.push_back(String(allocator, define.c_str()));
        source.mStage = entry.mStage;
        const uint64_t key = library.compute_key(source);
        if (key == 0 || library.find_shader(key) != nullptr) {
            // Two lines with the same source, entry point, defines and stage are one shader.
            std::fprintf(stderr, "%s%s: the key collides with another line or is 0\n", where.c_str(),
                         entry.mSource.c_str());
            ok = false;
            continue;
        }
        library.set_index_key(entry.mIndex, key);
        CompiledShader& shader = library.add_shader(key);
        shader.mTag = source.mTag;
        shader.mEntryPoint.assign(entry.mEntryPoint.c_str());
        shader.mCode.resize(uint32_t(code.size()));
        std::memcpy(shader.mCode.data(), code.data(), code.size());
        shader.mDebugName.assign(debug_name(entry).c_str());
    }
    if (!ok) return false;
    library.set_resources_path(outputDir.c_str());
    return library.export_library();
}

}  // namespace

int main(int argc, char** argv) {
    const bool engine = argc == 6 && std::string(argv[5]) == "--engine";
    if (argc != 5 && !engine) {
        std::fprintf(stderr, "usage: %s <manifest> <shader dir> <spirv dir> <output dir> [--engine]\n", argv[0]);
        return 2;
    }
    memory_globals::init(ESystemAllocatorType::Track);
    memory_globals::register_thread();
    const bool ok = build(argv[1], argv[2], argv[3], argv[4], engine);
    memory_globals::unregister_thread();
    const bool clean = memory_globals::no_leaks();
    memory_globals::shutdown();
    return ok && clean ? 0 : 1;
}
