// AssetCache: processed assets kept in files below a cache root, so that a later load of the same
// asset from the same source skips its stages.
//
// A cache file is named by the asset id, a source stamp and the load flags
// ("%016llX_%llX_%08X", then ".texbin" for textures or ".bin"), in the subdirectory "textures"
// (textures) or "other" of the root, so a change in any of them leads to another file and
// nothing is ever invalidated; old files stay until clear. The content is whatever the type's
// cache-write hook produced, without header. The AssetDB decides when to consult the cache; the
// cache only names, checks, reads, writes and deletes files. Logs use the category "AssetCache".
//
// An empty root disables the cache: exists is false, read finds nothing, write refuses with a
// warning and nothing touches the file system (a path built on an empty root would start at the
// file-system root).
#pragma once

#include <cstdint>

#include "asset_system/scene/asset_types.h"
#include "core/allocator.h"
#include "core/file.h"
#include "core/string.h"

namespace qel {

// The source stamp of an asset; 0 means that the asset is not cached.
using AssetCacheStampFn = uint64_t (*)(const char* name, EAssetType type, uint32_t flags);

class AssetCache {
public:
    explicit AssetCache(Allocator& allocator);
    virtual ~AssetCache() = default;
    AssetCache(const AssetCache&) = delete;
    AssetCache& operator=(const AssetCache&) = delete;

    // Singleton hooks: creation sets the root "__cache"; shutdown does nothing.
    Allocator& allocator() const { return *mAllocator; }
    bool startup();
    void shutdown() {}

    // Copies the path; null or "" gives an empty root.
    void set_root(const char* path);
    const char* root() const { return mRoot.c_str(); }
    // The type's stamp function (null: the size of the file the asset is named by). A type
    // above 15 is reported and ignored.
    void set_stamp_handler(EAssetType type, AssetCacheStampFn stamp);
    uint64_t source_stamp(const char* name, EAssetType type, uint32_t flags) const;
    // root/<textures|other>/<id>_<stamp>_<flags><.texbin|.bin>, '/' separators.
    void entry_path(String& out, AssetId id, EAssetType type, uint64_t stamp, uint32_t flags) const;

    bool exists(const char* name, AssetId id, EAssetType type, uint32_t flags) const;
    // Reads the whole file into a block of this cache's allocator (at start-up the database's,
    // so the block can become the loading asset's data). URINotFound without a message for a
    // zero stamp; a Warning and the mapped file result when the file cannot be read.
    EAssetResult read(const char* name, AssetId id, EAssetType type, uint32_t flags, DataBuffer& out) const;
    // Writes the bytes, creating the directories above the file. InvalidData for a zero stamp;
    // an Error and URINotFound or the mapped file result on failure.
    EAssetResult write(const char* name, AssetId id, EAssetType type, uint32_t flags, const DataBuffer& data) const;
    // Deletes the asset's file; false when there is none or it could not be deleted.
    bool remove(const char* name, AssetId id, EAssetType type, uint32_t flags) const;
    // Unknown: deletes the whole root with everything in it; any other type only its
    // subdirectory.
    void clear(EAssetType type) const;

private:
    Allocator* mAllocator;
    AssetCacheStampFn mStamps[kAssetTypeCount] = {};
    String mRoot;
};

struct GraphicsDevice;
struct CommandQueue;
struct CommandBuffer;
struct GraphicsBuffer;
struct Texture;
struct TextureAsset;

// One-shot upload of a TextureAsset into a new GPU texture (its type, sizes and format; all its
// mips, or mip 0 only without allMips; textureFlags as ETextureVideoFlags): the texels are
// written to `upload` at offset 0 (its owner sizes it for them), then the command buffer is
// reset, the copy recorded, closed, submitted and waited for. Null when the texture cannot be
// created.
Texture* create_texture_with_data(GraphicsDevice* device, CommandQueue* queue, CommandBuffer* cmd, GraphicsBuffer* upload,
                                  const TextureAsset* texture, uint32_t textureFlags, bool allMips);
// The same from texels already written to `upload` at offset 0; `texture` is read for its
// description only, so that its texels may be gone once staged.
Texture* create_texture_from_upload(GraphicsDevice* device, CommandQueue* queue, CommandBuffer* cmd,
                                    GraphicsBuffer* upload, const TextureAsset& texture, uint32_t textureFlags,
                                    bool allMips);

}  // namespace qel
