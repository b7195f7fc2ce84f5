/*
 * Turns shader indices into compiled shaders, and reads and writes the library file that backs
 * them. load hands the file's bytes to parse, which fills the index table and the shader map;
 * get_shader then goes from index to key and from key to shader. A builder fills the same table
 * and map through set_index_key and add_shader, and export_library writes them in the layout parse
 * reads. The resources path has to be set before load or export_library, since both build the file
 * path from it. Lookups use the stored keys and compute none.
 */
#include "gpu/shader_library.h"

#include <cstring>

#include "core/file.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/path.h"
#include "core/scratch_scope.h"
#include "core/serialize.h"

namespace qel {

namespace {

// FNV-1a 64 over raw bytes, each taken unsigned.
uint64_t fnv1a_bytes(const void* data, uint32_t size) {
    // The bytes are hashed as they lie in memory, so an integer passed here contributes its host
    // byte order. Size 0 returns the offset basis.
    const auto* p = static_cast<const uint8_t*>(data);
    uint64_t h = kFnvOffsetBasis;
    for (uint32_t i = 0; i < size; ++i) h = (h ^ p[i]) * kFnvPrime;
    return h;
}

uint64_t murmur_text(const char* text) { return murmur_hash_64a(text, int32_t(std::strlen(text)), 0); }

// "<resources path>/qel_sl.slbin" into `out`.
void library_file_path(const String& resourcesPath, String& out) {
    out.assign(resourcesPath);
    out.append("/");
    out.append(kShaderLibraryFileName);
}

// A length-prefixed run of bytes inside the file, not copied yet.
struct ByteSpan {
    // Points into the buffer being parsed, so whatever must outlive that buffer has to be copied
    // out.
    const uint8_t* mData = nullptr;
    uint32_t mSize = 0;
};

bool read_span(ByteCursor& cursor, ByteSpan& out) {
    // The length is consumed before the bytes are known to be there; the saved copy puts the
    // cursor back in front of it on failure.
    ByteCursor start = cursor;
    uint32_t size = 0;
    if (!read_bytes(cursor, 4, &size)) return false;
    const uint8_t* data = cursor.take(size);
    if (data == nullptr) {
        cursor = start;
        return false;
    }
    out = {data, size};
    return true;
}

// One record read whole before anything of it is stored.
struct RecordView {
    uint64_t mKey = 0;
    uint32_t mTag = 0;
    ByteSpan mEntryPoint;
    ByteSpan mCode;
    ByteSpan mDebugName;
};

bool read_record(ByteCursor& cursor, RecordView& out) {
    ByteCursor start = cursor;
    // The short-circuit order is the field order of the file, so these calls cannot be rearranged
    // without changing the format in export_library too.
    if (read_bytes(cursor, 8, &out.mKey) && read_bytes(cursor, 4, &out.mTag) && read_span(cursor, out.mEntryPoint) &&
        read_span(cursor, out.mCode) && read_span(cursor, out.mDebugName)) {
        return true;
    }
    cursor = start;
    return false;
}

void report_truncated() { QEL_REPORT("Shader Library: Library is truncated or corrupt; loading stopped."); }

}  // namespace

uint64_t compute_shader_key(const char* sourcePath, const char* entryPoint, const Vector<String>& defines,
                            EShaderStage stage) {
    // A null path or entry point hashes like an empty one. Keys are stored in library files, so a
    // change to a constant, a seed or the order of the steps here yields keys that no longer match
    // those in existing files.
    uint64_t k = fnv1a_64_u64(murmur_text(sourcePath != nullptr ? sourcePath : ""));
    k = (k + 0x6fd3d11e4251200bull) ^ 0x46ff71eba764b5daull;
    k = hash_combine_u64(k, murmur_text(entryPoint != nullptr ? entryPoint : ""));
    const uint32_t defineCount = defines.size();
    // The count goes in ahead of the defines, so the length of the list is part of the key as well
    // as its contents. The defines are combined one after another, which makes their order matter:
    // A, B is keyed differently from B, A.
    k = hash_combine_u64(k, fnv1a_bytes(&defineCount, 4));
    for (const String& define : defines) k = hash_combine_u64(k, fnv1a_64(define.c_str(), define.length(), false));
    const uint8_t stageByte = uint8_t(stage);
    return hash_combine_u64(k, fnv1a_bytes(&stageByte, 1));
}

uint64_t ShaderSource::key() const {
    return compute_shader_key(mSourcePath.c_str(), mEntryPoint.c_str(), mDefines, mStage);
}

ShaderLibrary::ShaderLibrary(Allocator& allocator)
    : mAllocator(&allocator), mResourcesPath(allocator), mIndexTable(allocator, kShaderCount), mShaders(allocator) {}

ShaderLibrary::~ShaderLibrary() = default;

void ShaderLibrary::set_resources_path(const char* path) { mResourcesPath.assign(path != nullptr ? path : ""); }

void ShaderLibrary::load() {
    // Declared before the path so that the path, which may live in scratch memory, is destroyed
    // first.
    ScratchScope scope;
    Allocator& scratch = scope.allocator() != nullptr ? static_cast<Allocator&>(*scope.allocator()) : *mAllocator;
    String path(scratch);
    library_file_path(mResourcesPath, path);

    // This only reports; the result of the read below decides whether loading goes on.
    if (!file_exists(path.c_str())) QEL_REPORT("Shader Library: Shader library is missing");
    // The file can be several megabytes: it is read into the library's own allocator, not the
    // thread's scratch buffer, and dropped once parsed.
    Vector<uint8_t> bytes(*mAllocator);
    if (read_file_to_bytes(path.c_str(), bytes, /* terminate= */ false) != 0) {
        QEL_REPORT("Shader library was missing.");
        return;
    }
    // An empty file is not parsed and leaves the table and the map as they were.
    if (bytes.size() > 0) parse(bytes.data(), bytes.size());
}

bool ShaderLibrary::parse(const uint8_t* data, uint32_t size) {
    ByteCursor cursor(data, size);

    // Index table. Its size is checked against the bytes before the table is resized, so a
    // corrupt count cannot make it allocate more than the file holds.
    uint32_t indexCount = 0;
    // The product is taken in 64 bits: a count of 0x20000000 times 8 would wrap to 0 in 32 bits
    // and pass the check. A full table of 120 keys needs 960 bytes after the count.
    if (!read_bytes(cursor, 4, &indexCount) || uint64_t(indexCount) * 8u > cursor.remaining()) {
        // Nothing of the table is trusted: every lookup then reports an uninitialised library.
        mIndexTable.clear();
        report_truncated();
        return false;
    }
    mIndexTable.resize(indexCount);
    if (mIndexTable.size() != indexCount) return false;  // out of memory, reported by the vector
    // The result needs no check, because the size test above already proved that these bytes are
    // present.
    read_bytes(cursor, indexCount * 8u, mIndexTable.data());
    // A different count is reported but the records are still loaded.
    if (indexCount != kShaderCount) QEL_REPORT("Shader Library: Library is stale.");

    // Records: each is read whole before it is stored, so a truncated one leaves no partial
    // entry behind; the records before it stay loaded.
    uint32_t recordCount = 0;
    if (!read_bytes(cursor, 4, &recordCount)) {
        report_truncated();
        return false;
    }
    for (uint32_t i = 0; i < recordCount; ++i) {
        RecordView record;
        if (!read_record(cursor, record)) {
            report_truncated();
            return false;
        }
        // A key that is already in the map gets its entry back, so a repeated record, or a second
        // load, overwrites the earlier shader field by field.
        CompiledShader& shader = add_shader(record.mKey);
        shader.mTag = record.mTag;
        shader.mEntryPoint.assign(String(*mAllocator, reinterpret_cast<const char*>(record.mEntryPoint.mData),
                                         record.mEntryPoint.mSize));
        shader.mCode.clear();
        shader.mCode.resize(record.mCode.mSize);
        // The copy is skipped if the resize fell short, which would overrun the buffer, and for
        // empty code, where there may be no buffer to pass.
        if (shader.mCode.size() == record.mCode.mSize && record.mCode.mSize > 0) {
            std::memcpy(shader.mCode.data(), record.mCode.mData, record.mCode.mSize);
        }
        shader.mDebugName.assign(String(*mAllocator, reinterpret_cast<const char*>(record.mDebugName.mData),
                                        record.mDebugName.mSize));
    }
    return true;
}

const CompiledShader* ShaderLibrary::get_shader(uint32_t index) const {
    // A wrong table size does not end the lookup by itself; an index inside the table is still
    // tried.
    if (mIndexTable.size() != kShaderCount) QEL_REPORT("Shader Library: Library not initialized.");
    if (index >= mIndexTable.size()) {
        report_index_out_of_range();
        return nullptr;
    }
    const uint64_t key = mIndexTable[index];
    // Key 0 marks an index without a shader, so it is turned away before the map is asked.
    if (key == 0) {
        QEL_REPORT("Shader Library: Invalid shader uuid.");
        return nullptr;
    }
    const CompiledShader* shader = find_shader(key);
    // The index table can name a key whose record was never stored, for instance when parse
    // stopped at a truncated record after reading the whole table.
    if (shader == nullptr) QEL_REPORT("Shader code requested on an unexisting shader source, invalid operation.");
    return shader;
}

const CompiledShader* ShaderLibrary::find_shader(uint64_t key) const {
    auto it = mShaders.find(key);
    return it == mShaders.end() ? nullptr : &it->value;
}

bool ShaderLibrary::set_index_key(uint32_t index, uint64_t key) {
    if (index >= mIndexTable.size()) {
        QEL_REPORT("Shader Library: index %u is beyond the index table of %u keys.", index, mIndexTable.size());
        return false;
    }
    mIndexTable[index] = key;
    return true;
}

CompiledShader& ShaderLibrary::add_shader(uint64_t key) { return mShaders[key]; }

uint64_t ShaderLibrary::compute_key(const ShaderSource& source) const {
    String relative(*mAllocator, source.mSourcePath.c_str());
    normalize_path(relative);
    const uint32_t prefix = path_prefix_length(mResourcesPath.c_str(), relative.c_str());
    if (prefix != kNoPathPrefix) {
        // The tail is copied into a temporary string first because it points into the very string
        // being assigned. With resources path "/data", the source "/data/shaders/a.comp" is keyed
        // as "shaders/a.comp"; a path outside the resources keeps its normalised form.
        relative.assign(String(*mAllocator, relative.c_str() + prefix));
    }
    return compute_shader_key(relative.c_str(), source.mEntryPoint.c_str(), source.mDefines, source.mStage);
}

bool ShaderLibrary::export_library() const {
    // Total size first, so the bytes are gathered in one allocation.
    uint64_t total = 4u + 8u * uint64_t(mIndexTable.size()) + 4u;
    for (const auto& entry : mShaders) {
        const CompiledShader& s = entry.value;
        total += 8u + 4u + serialized_string_size(s.mEntryPoint) + 4u + s.mCode.size() +
                 serialized_string_size(s.mDebugName);
    }
    if (total > 0xFFFFFFFFu) {
        QEL_REPORT("Failed to export shader library.");
        return false;
    }
    Vector<uint8_t> bytes(*mAllocator);
    bytes.reserve(uint32_t(total));

    const uint32_t indexCount = mIndexTable.size();
    write_bytes(bytes, 4, &indexCount);
    write_bytes(bytes, indexCount * 8u, mIndexTable.data());
    const uint32_t recordCount = mShaders.size();
    write_bytes(bytes, 4, &recordCount);
    for (const auto& entry : mShaders) {
        const CompiledShader& s = entry.value;
        // Field order and widths must mirror read_record. Records come out in the map's iteration
        // order, which parse does not depend on.
        write_bytes(bytes, 8, &entry.key);
        write_bytes(bytes, 4, &s.mTag);
        write_string(bytes, s.mEntryPoint);
        const uint32_t codeSize = s.mCode.size();
        write_bytes(bytes, 4, &codeSize);
        write_bytes(bytes, codeSize, s.mCode.data());
        write_string(bytes, s.mDebugName);
    }

    String path(*mAllocator);
    library_file_path(mResourcesPath, path);
    // A gathered size other than the computed total means the bytes are incomplete or the size sum
    // and the writes disagree, so nothing is written to disk then.
    if (bytes.size() != total || write_file_from_bytes(path.c_str(), bytes) != EFileResult::Success) {
        QEL_REPORT("Failed to export shader library.");
        return false;
    }
    return true;
}

}  // namespace qel
