// ShaderLibrary: every GPU program of the engine, precompiled to SPIR-V and shipped in one file,
// "qel_sl.slbin", in the resources directory. Callers ask for a CompiledShader by its shader
// index (0 to kShaderCount - 1, fixed in the callers' code); the file's index table turns the
// index into a 64-bit shader key and the key finds the shader.
//
// File format, little-endian, no header, fields packed without gaps:
//   u32 N (must be kShaderCount), N x u64 keys (key of index 0, 1, ...; 0: no shader),
//   u32 M, then M records in any order:
//     u64 key, u32 tag, u32 L1 + L1 bytes entry point, u32 L2 + L2 bytes SPIR-V,
//     u32 L3 + L3 bytes debug name (strings without terminator).
//
// The file is outside data: it is read through a bounded cursor, so a count or length that runs
// past the bytes read stops the load with a report and nothing is read beyond them.
//
// Problems are reported in the assertion category and the operation goes on; get_shader returns
// null after a report, and pipeline creation refuses null.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "core/hash_map.h"
#include "core/string.h"
#include "core/vector.h"

namespace qel {

inline constexpr uint32_t kShaderCount = 120;
inline constexpr const char* kShaderLibraryFileName = "qel_sl.slbin";

// The stage a shader source is compiled for; one byte of the shader key.
enum class EShaderStage : uint8_t {
    Compute = 0,
    Vertex = 1,
    Fragment = 2,
    RayGeneration = 3,
    Miss = 4,
    ClosestHit = 5,
};

// One shader of the library. Pipelines use the code, the entry point and the debug name.
struct CompiledShader {
    QEL_RELOCATABLE;
    explicit CompiledShader(Allocator& allocator)
        : mAllocator(&allocator), mEntryPoint(allocator), mCode(allocator), mDebugName(allocator) {}

    Allocator* mAllocator;
    uint32_t mTag = 4;  // stored from the file, not read by the engine
    String mEntryPoint;
    Vector<uint8_t> mCode;  // SPIR-V words as bytes
    String mDebugName;
};

// What the offline library builder knows of one shader: enough to compile it and to key it.
struct ShaderSource {
    QEL_RELOCATABLE;
    explicit ShaderSource(Allocator& allocator)
        : mAllocator(&allocator), mSourcePath(allocator), mEntryPoint(allocator), mDefines(allocator),
          mIncludeDirectories(allocator) {}

    // The key of this source, with the source path used as it is (see ShaderLibrary::compute_key).
    uint64_t key() const;

    Allocator* mAllocator;
    uint32_t mIndex = 0;  // library index the builder places the shader at
    uint32_t mTag = 4;    // written as the record's tag
    String mSourcePath;
    String mEntryPoint;
    Vector<String> mDefines;             // "NAME" or "NAME=VALUE", in order; part of the key
    Vector<String> mIncludeDirectories;  // not part of the key
    EShaderStage mStage = EShaderStage::Compute;
};

class ShaderLibrary {
public:
    explicit ShaderLibrary(Allocator& allocator);
    virtual ~ShaderLibrary();
    ShaderLibrary(const ShaderLibrary&) = delete;
    ShaderLibrary& operator=(const ShaderLibrary&) = delete;

    Allocator& allocator() const { return *mAllocator; }
    // Singleton hooks: nothing to do.
    bool startup() { return true; }
    void shutdown() {}

    // Copies the path; null or "" leaves it empty.
    void set_resources_path(const char* path);
    const char* resources_path() const { return mResourcesPath.c_str(); }

    // Reads "qel_sl.slbin" in the resources path whole and fills the index table and the map.
    // A missing or unreadable file, a stale index count and a truncated or corrupt file are
    // reported; what was read completely before a truncation stays loaded.
    void load();

    // The shader of an index, valid until the library is destroyed; null after a report (table
    // not of kShaderCount keys, index beyond the table, key 0, key not in the library).
    const CompiledShader* get_shader(uint32_t index) const;

    // Writes the index table and every shader to "qel_sl.slbin" in the resources path. False,
    // with "Failed to export shader library.", when the write fails.
    bool export_library() const;

    // The key of a source whose path is first made relative to the resources path (the
    // characters after it and its separator; paths are normalised first).
    uint64_t compute_key(const ShaderSource& source) const;

    // Building a library (the offline builder and tests): puts `key` at `index` of the table
    // (false, reported, beyond the table), and adds or replaces the shader of `key`.
    bool set_index_key(uint32_t index, uint64_t key);
    CompiledShader& add_shader(uint64_t key);

    const Vector<uint64_t>& index_table() const { return mIndexTable; }
    uint32_t shader_count() const { return mShaders.size(); }
    // The shader of a key, or null (no report).
    const CompiledShader* find_shader(uint64_t key) const;

private:
    bool parse(const uint8_t* bytes, uint32_t size);

    Allocator* mAllocator;
    String mResourcesPath;
    Vector<uint64_t> mIndexTable;
    HashMap<uint64_t, CompiledShader> mShaders;
};

// The key of a shader source (FNV-1a, MurmurHash64A and hash combining over the path, the entry
// point, the defines and the stage), with the source path taken as given.
uint64_t compute_shader_key(const char* sourcePath, const char* entryPoint, const Vector<String>& defines,
                            EShaderStage stage);

}  // namespace qel
