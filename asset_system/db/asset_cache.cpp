/*
 * Turns an asset's name, id, type and flags into one file path below the root, then checks, reads,
 * writes or deletes that file. The four per-asset calls take the same route: an empty root stops
 * them, source_stamp derives the stamp, a zero stamp stops them too, and entry_path builds the
 * path. The stamp is computed anew in each call, so the object remembers nothing about its files.
 * The two free functions at the end use no cache state: they copy a texture's texels to the GPU
 * and block until the copy is done.
 */
#include "asset_system/db/asset_cache.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "asset_system/db/texture_asset.h"
#include "core/log.h"
#include "gpu/graphics_api.h"
#include "core/scratch_scope.h"

namespace qel {

namespace {

constexpr const char* kCategory = "AssetCache";

// Guards the indexing of mStamps, which has kAssetTypeCount slots. The unsigned cast makes a
// negative value large, so one comparison covers both ends of the range.
bool valid_type(EAssetType type) {
    if (uint32_t(type) < kAssetTypeCount) return true;
    QEL_REPORT("AssetDB: invalid asset type.");
    return false;
}

// Deletes a directory: alone first, with everything in it when the system says it is not empty.
bool remove_directory(const char* path) {
    std::error_code error;
    // The error_code overloads report failures through error instead of throwing. A path that does
    // not exist sets no error, so it counts as removed.
    std::filesystem::remove(path, error);
    // Systems differ in which of the two codes they give for a directory that still has entries,
    // so both lead to the recursive delete.
    if (error == std::errc::directory_not_empty || error == std::errc::file_exists) {
        error.clear();
        std::filesystem::remove_all(path, error);
    }
    return !error;
}

// Scratch memory of the calling thread, or the cache's own allocator on a thread without one.
Allocator& path_allocator(const ScratchScope& scope, Allocator& fallback) {
    return scope.allocator() != nullptr ? *scope.allocator() : fallback;
}

}  // namespace

AssetCache::AssetCache(Allocator& allocator) : mAllocator(&allocator), mRoot(allocator) {}

bool AssetCache::startup() {
    set_root("__cache");
    return true;
}

void AssetCache::set_root(const char* path) { mRoot.assign(path != nullptr ? path : ""); }

void AssetCache::set_stamp_handler(EAssetType type, AssetCacheStampFn stamp) {
    if (valid_type(type)) mStamps[uint32_t(type)] = stamp;
}

uint64_t AssetCache::source_stamp(const char* name, EAssetType type, uint32_t flags) const {
    if (!valid_type(type)) return 0;
    // A registered function replaces the file size entirely, even when it returns 0, which keeps
    // that asset out of the cache.
    if (AssetCacheStampFn stamp = mStamps[uint32_t(type)]) return stamp(name, type, flags);
    return name != nullptr ? file_size_if_exists(name) : 0;
}

void AssetCache::entry_path(String& out, AssetId id, EAssetType type, uint64_t stamp, uint32_t flags) const {
    const bool texture = type == EAssetType::Texture;
    char fileName[64];
    // Id 0x1A, stamp 4096 and flags 3 give "000000000000001A_1000_00000003". The longest result is
    // 16 + 1 + 16 + 1 + 8 = 42 characters, which fits the buffer with its terminator.
    std::snprintf(fileName, sizeof fileName, "%016llX_%llX_%08X", static_cast<unsigned long long>(id),
                  static_cast<unsigned long long>(stamp), flags);
    out.assign(mRoot);
    out.append(texture ? "/textures/" : "/other/");
    out.append(fileName);
    out.append(texture ? ".texbin" : ".bin");
}

bool AssetCache::exists(const char* name, AssetId id, EAssetType type, uint32_t flags) const {
    if (mRoot.length() == 0) return false;
    uint64_t stamp = source_stamp(name, type, flags);
    if (stamp == 0) return false;
    ScratchScope scope;
    String path(path_allocator(scope, *mAllocator));
    entry_path(path, id, type, stamp, flags);
    return file_exists(path.c_str());
}

EAssetResult AssetCache::read(const char* name, AssetId id, EAssetType type, uint32_t flags, DataBuffer& out) const {
    if (mRoot.length() == 0) return EAssetResult::URINotFound;
    // Must be given the same name, type and flags as the write was, since they decide the file
    // name. If the source's stamp changes between exists and this call, another file is looked
    // for.
    uint64_t stamp = source_stamp(name, type, flags);
    if (stamp == 0) return EAssetResult::URINotFound;
    // Declared before the string so that the string, which may live in scratch memory, is
    // destroyed first.
    ScratchScope scope;
    String path(path_allocator(scope, *mAllocator));
    entry_path(path, id, type, stamp, flags);
    // The bytes outlive this call, so they come from the cache's own allocator and not from the
    // scratch scope that serves the path.
    EFileResult result = read_file_to_buffer(path.c_str(), out, *mAllocator);
    if (result != EFileResult::Success) {
        QEL_LOG_WARNING(kCategory, "Failed to read cache file: %s", path.c_str());
        return file_result_to_asset_result(result);
    }
    return EAssetResult::Success;
}

EAssetResult AssetCache::write(const char* name, AssetId id, EAssetType type, uint32_t flags,
                               const DataBuffer& data) const {
    if (mRoot.length() == 0) {
        QEL_LOG_WARNING(kCategory, "Cache root not set, cannot write to cache");
        return EAssetResult::InvalidData;
    }
    uint64_t stamp = source_stamp(name, type, flags);
    if (stamp == 0) return EAssetResult::InvalidData;
    ScratchScope scope;
    String path(path_allocator(scope, *mAllocator));
    entry_path(path, id, type, stamp, flags);

    std::error_code error;
    // The parent is the "textures" or "other" directory. Directories that already exist are no
    // error, so this can run before every write, also after clear has deleted them.
    std::filesystem::create_directories(std::filesystem::path(path.c_str()).parent_path(), error);
    if (error) {
        QEL_LOG_ERROR(kCategory, "Failed to create cache directory for: %s", path.c_str());
        return EAssetResult::URINotFound;
    }
    EFileResult result = write_file_from_buffer(path.c_str(), data);
    if (result != EFileResult::Success) {
        QEL_LOG_ERROR(kCategory, "Failed to write cache file: %s", path.c_str());
        return file_result_to_asset_result(result);
    }
    return EAssetResult::Success;
}

bool AssetCache::remove(const char* name, AssetId id, EAssetType type, uint32_t flags) const {
    if (mRoot.length() == 0) {
        QEL_LOG_WARNING(kCategory, "Cache root not set, cannot delete from cache");
        return false;
    }
    // The current stamp picks the file, so entries written under earlier stamps of the same asset
    // stay on disk.
    uint64_t stamp = source_stamp(name, type, flags);
    if (stamp == 0) return false;
    ScratchScope scope;
    String path(path_allocator(scope, *mAllocator));
    entry_path(path, id, type, stamp, flags);
    // An absent file is an ordinary outcome and returns without a log line; only a failed deletion
    // below logs an error.
    if (!file_exists(path.c_str())) return false;
    std::error_code error;
    if (!std::filesystem::remove(path.c_str(), error) || error) {
        QEL_LOG_ERROR(kCategory, "Failed to delete cache file: %s", path.c_str());
        return false;
    }
    return true;
}

void AssetCache::clear(EAssetType type) const {
    if (mRoot.length() == 0) {
        QEL_LOG_WARNING(kCategory, "Cache root not set, cannot clear cache");
        return;
    }
    if (!is_directory(mRoot.c_str())) return;
    if (type == EAssetType::Unknown) {
        if (!remove_directory(mRoot.c_str())) QEL_LOG_ERROR(kCategory, "Failed to remove cache directory: %s", mRoot.c_str());
        return;
    }
    ScratchScope scope;
    String directory(path_allocator(scope, *mAllocator), mRoot.c_str());
    // All types other than Texture share "other", so clearing Mesh also deletes the cached files
    // of every other non-texture type.
    directory.append(type == EAssetType::Texture ? "/textures" : "/other");
    if (!is_directory(directory.c_str())) return;
    if (!remove_directory(directory.c_str())) QEL_LOG_ERROR(kCategory, "Failed to remove directory: %s", directory.c_str());
}

Texture* create_texture_with_data(GraphicsDevice* device, CommandQueue* queue, CommandBuffer* cmd, GraphicsBuffer* upload,
                                  const TextureAsset* texture, uint32_t textureFlags, bool allMips) {
    GraphicsAPI::set_buffer_data(upload, texture->texels.data(), texture->texels.size(), 0);
    return create_texture_from_upload(device, queue, cmd, upload, *texture, textureFlags, allMips);
}

Texture* create_texture_from_upload(GraphicsDevice* device, CommandQueue* queue, CommandBuffer* cmd,
                                    GraphicsBuffer* upload, const TextureAsset& texture, uint32_t textureFlags,
                                    bool allMips) {
    const float4 clear{1.0f, 1.0f, 1.0f, 1.0f};
    const uint32_t layers = texture.depth > 0 ? texture.depth : 1;  // volume depth or layers
    Texture* gpu = GraphicsAPI::create_texture(device, texture.type, texture.width, texture.height, layers,
                                               allMips ? texture.mips : 1, false, texture.format, &clear,
                                               ETextureVideoFlags(textureFlags), "");
    // Leaves before the command buffer is touched, so a failed creation records and submits
    // nothing.
    if (gpu == nullptr) return nullptr;
    GraphicsAPI::reset_command_buffer(cmd);
    if (allMips) {
        GraphicsAPI::cmdb_copy_buffer_to_texture(cmd, upload, 0, gpu);
    } else {
        GraphicsAPI::cmdb_copy_buffer_to_texture_subresource(cmd, upload, 0, gpu, 0, 0);
    }
    GraphicsAPI::close_command_buffer(cmd);
    GraphicsAPI::submit_command_buffer(queue, cmd);
    // The copy reads from upload while the GPU executes it. Waiting here lets the caller refill or
    // release upload and reuse cmd as soon as this returns, at the price of stalling the calling
    // thread.
    GraphicsAPI::wait_command_queue(queue);
    return gpu;
}

}  // namespace qel
