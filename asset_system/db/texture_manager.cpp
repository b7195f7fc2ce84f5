/*
 * Turns the ids gathered while a scene is written into GPU objects, each placed at the index
 * already handed out for it. Requests only fill the id-to-index maps. An upload then runs in a
 * fixed order: it loads and measures the textures, makes one staging buffer, creates the textures
 * list by list, fills the CDF buffer, drops CPU texels and creates the samplers. The GPU lists are
 * sized from their maps and written at the stored index, so an unusable texture gets a fallback
 * rather than leaving a hole. Forgetting registrations and destroying GPU objects are separate
 * steps; neither does the other.
 */
#include "asset_system/db/texture_manager.h"

#include <cstring>

#include "asset_system/db/asset_cache.h"
#include "asset_system/db/asset_loaders.h"
#include "asset_system/db/ibl_asset.h"
#include "asset_system/db/texture_asset.h"
#include "core/log.h"
#include "core/singleton.h"
#include "gpu/graphics_api.h"
#include "gpu/gpu_types.h"

namespace qel {

namespace {

// A 1 x 1 fallback: one opaque black RGBA8 texel per layer, six layers for a cube.
constexpr uint32_t kFallbackTexel = 0xFF000000u;
// Six layers of 4 bytes, 24 in all. The cube is the largest fallback, so a staging buffer of this
// size holds the 2D and 3D ones too.
constexpr uint32_t kFallbackBytes = 6 * 4;

// Flags of textures whose texels cannot be made again from their name: the creator's in-memory
// bytes, ARM composites and records their creator filled (environment maps).
constexpr uint32_t kNotRebuildable =
    uint32_t(ETextureLoadFlags::InMemory) | uint32_t(ETextureLoadFlags::ArmComposite) | uint32_t(ETextureLoadFlags::Empty);

// The Ready texture payload of an entry; null when it has none.
const TextureAsset* texture_of(const AssetEntry& entry) {
    return entry.status == EAssetStatus::Ready ? static_cast<const TextureAsset*>(entry.data.data) : nullptr;
}

// Reports a registered texture without a payload, unless it failed to load: its load stage said
// why (a missing or undecodable file is the user's, not the program's, mistake).
void report_missing_payload(const AssetEntry& entry, AssetId id) {
    if (entry.status != EAssetStatus::Failed) QEL_REPORT("Failed to load texture: %s", asset_name(id));
}

// The Ready texture payload of an id, loading a Created one with its own flags first; null when
// it does not reach Ready.
const TextureAsset* ready_texture(AssetDB& db, AssetId id) {
    const AssetEntry* entry = db.get_entry(id);
    // Only a Created asset is loaded here: a Failed one is not tried again, and a Ready one is
    // used as it is.
    if (entry->status == EAssetStatus::Created) {
        db.load_asset(id, entry->flags);
        // Looked up again so that the status and payload tested below are those the load left
        // behind.
        entry = db.get_entry(id);
    }
    const TextureAsset* texture = texture_of(*entry);
    if (texture == nullptr) report_missing_payload(*entry, id);
    return texture;
}

// Besides the kind, width, height and mip count must be non-zero; depth is not tested. A Ready
// record that still has a zero size thus ends as a fallback in upload_textures.
bool kind_matches(const TextureAsset& texture, ETextureType kind) {
    return texture.type == kind && texture.width > 0 && texture.height > 0 && texture.mips > 0;
}

}  // namespace

// The allocator backs the maps and lists and also the temporary records and CDF block made during
// an upload, so it must outlive the manager.
TextureManager::TextureManager(Allocator& allocator)
    : mAllocator(&allocator),
      mTextures2D(allocator),
      mTextures3D(allocator),
      mTexturesCube(allocator),
      mSamplers(allocator),
      mEnvCdfs(allocator),
      mGpuSamplers(allocator),
      mGpuTextures2D(allocator),
      mGpuTextures3D(allocator),
      mGpuTexturesCube(allocator) {}

TextureManager::~TextureManager() = default;

// Environments are not in the table, since their CDFs share one buffer instead of taking a binding
// each. The three outputs are written only when the result is true.
bool TextureManager::over_limit(const char*& kind, uint32_t& count, uint32_t& limit) const {
    const struct {
        const IndexMap* map;
        const char* kind;
        uint32_t limit;
    } lists[] = {{&mTextures2D, "2D textures", kMaxSceneTextures2D},
                 {&mTextures3D, "3D textures", kMaxSceneTableItems},
                 {&mTexturesCube, "cube textures", kMaxSceneTableItems},
                 {&mSamplers, "samplers", kMaxSceneTableItems}};
    for (const auto& list : lists) {
        // A full list is still within its limit: 512 samplers pass, 513 do not. The first list
        // over its limit ends the search, so later ones go unnamed.
        if (list.map->size() > list.limit) {
            kind = list.kind;
            count = list.map->size();
            limit = list.limit;
            return true;
        }
    }
    return false;
}

uint32_t TextureManager::index_of(IndexMap& map, AssetId id) {
    if (id == 0) return kNoBindlessIndex;
    const uint32_t slot = map.find_index(id);
    if (slot != IndexMap::kNoSlot) return map.entry_at(slot).value;
    // The size is read before map[id] adds the slot, which keeps indices dense: in an empty map
    // the first id gets 0 and the second 1, and asking for the first again finds 0 above.
    const uint32_t index = map.size();
    map[id] = index;
    return index;
}

void TextureManager::upload(CommandQueue* queue, CommandBuffer* cmdb) {
    AssetDB* db = Singleton<AssetDB>::get();
    if (db == nullptr) return;
    if (mDevice == nullptr) {
        QEL_REPORT("Texture Manager: upload without a device.");
        return;
    }
    // A second upload without a release replaces what the first one made.
    release_gpu_resources();

    // Load what is registered and find the largest payload.
    uint64_t largest = 0;
    // The three calls share `largest`, and all must finish before the staging buffer is made,
    // because its size depends on every payload. A cube that is not square is only reported here;
    // upload_textures replaces it.
    auto measure = [&](IndexMap& map, bool cube) {
        for (const auto& entry : map) {
            const TextureAsset* texture = ready_texture(*db, entry.key);
            if (texture == nullptr) continue;
            if (cube && texture->width != texture->height) QEL_REPORT("Texture Cube: %s is not square.", asset_name(entry.key));
            if (texture->texels.size() > largest) largest = texture->texels.size();
        }
    };
    measure(mTextures2D, false);
    measure(mTextures3D, false);
    measure(mTexturesCube, true);
    const uint32_t textureCount = mTextures2D.size() + mTextures3D.size() + mTexturesCube.size();
    // Fallbacks need room too, even when no texture loaded.
    if (textureCount > 0 && largest < kFallbackBytes) largest = kFallbackBytes;
    // The CDFs are staged as one block, so the staging buffer must hold them together: three
    // environments take 3 * 34960 = 104880 bytes.
    const uint64_t cdfBytes = uint64_t(mEnvCdfs.size()) * kEnvCdfSize;
    const uint64_t stagingSize = largest > cdfBytes ? largest : cdfBytes;

    // A registered texture raises the size to at least 24, so zero means that neither a texture
    // nor an environment is registered.
    if (stagingSize == 0) {
        mCdfBuffer = GraphicsAPI::create_buffer(mDevice, 1, 1, EBufferType::GPU, EBufferFlags::None, nullptr);
        return;
    }
    GraphicsBuffer* staging = GraphicsAPI::create_buffer(mDevice, stagingSize, 4, EBufferType::Upload,
                                                         EBufferFlags::None, "Texture Manager Upload");
    if (staging == nullptr) return;
    upload_textures(mTextures2D, mGpuTextures2D, ETextureType::Tex2D, queue, cmdb, staging);
    upload_textures(mTextures3D, mGpuTextures3D, ETextureType::Tex3D, queue, cmdb, staging);
    upload_textures(mTexturesCube, mGpuTexturesCube, ETextureType::Cube, queue, cmdb, staging);
    upload_env_cdfs(queue, cmdb, staging);
    GraphicsAPI::destroy_buffer(staging);
    // Catches the textures that upload_textures did not unload itself, such as one whose kind did
    // not fit its list.
    unload_cpu_data();

    mGpuSamplers.resize(mSamplers.size());
    for (const auto& entry : mSamplers) {
        const AssetEntry* stored = db->get_entry(entry.key);
        SamplerDesc fallback;
        const SamplerDesc* desc = static_cast<const SamplerDesc*>(stored->data.data);
        // When the default is used, `desc` points at the local `fallback`, which lives until
        // create_sampler has run in the same iteration.
        if (stored->status != EAssetStatus::Ready || desc == nullptr) {
            QEL_REPORT("Rendering Scene: Failed to load sampler.");
            parse_sampler_name("default_sampler", fallback);
            desc = &fallback;
        }
        mGpuSamplers[entry.value] = GraphicsAPI::create_sampler(mDevice, desc);
    }
}

void TextureManager::upload_textures(IndexMap& map, Vector<Texture*>& list, ETextureType kind, CommandQueue* queue,
                                     CommandBuffer* cmdb, GraphicsBuffer* staging) {
    AssetDB& db = *Singleton<AssetDB>::get();
    // The map's values run from 0 to size - 1 without gaps, so the loop writes each slot once
    // although it visits the ids in the map's own order.
    list.resize(map.size());
    for (const auto& entry : map) {
        const AssetEntry* stored = db.get_entry(entry.key);
        const TextureAsset* texture = texture_of(*stored);
        Texture* gpu = nullptr;
        if (texture == nullptr) {
            // Reported when measured.
        } else if (!kind_matches(*texture, kind)) {
            QEL_REPORT("Texture Manager: %s does not fit its texture list.", asset_name(entry.key));
        } else if (kind == ETextureType::Cube && texture->width != texture->height) {
            // Reported when measured; Vulkan refuses a cube whose faces are not square.
        } else {
            // A texture its file makes again leaves the CPU once staged, before its device copy
            // is made: no more than two copies of its texels exist at once.
            TextureAsset description(*mAllocator);
            // Only the layout is copied; the texels stay out, as they travel through the staging
            // buffer. The copy is needed because the unload below can take away the record
            // `texture` points to.
            description.format = texture->format;
            description.type = texture->type;
            description.width = texture->width;
            description.height = texture->height;
            description.depth = texture->depth;
            description.mips = texture->mips;
            GraphicsAPI::set_buffer_data(staging, texture->texels.data(), texture->texels.size(), 0);
            // Must follow both the staging and the filling of `description`: `texture` may not be
            // read after this line.
            if ((stored->flags & kNotRebuildable) == 0) db.unload_asset(entry.key, /* force= */ true);
            gpu = create_texture_from_upload(mDevice, queue, cmdb, staging, description, 0, /* allMips= */ true);
        }
        // A texture whose GPU creation failed arrives here as null as well and gets the fallback.
        list[entry.value] = gpu != nullptr ? gpu : fallback_texture(kind, queue, cmdb, staging);
    }
}

Texture* TextureManager::fallback_texture(ETextureType kind, CommandQueue* queue, CommandBuffer* cmdb,
                                          GraphicsBuffer* staging) {
    TextureAsset fallback(*mAllocator);
    fallback.format = ETextureFormat::RGBA8_UNorm;
    fallback.type = kind;
    fallback.width = fallback.height = fallback.depth = fallback.mips = 1;
    // For a cube, depth carries the face count, which makes 6 * 4 = 24 bytes of texels; the other
    // kinds need 4.
    if (kind == ETextureType::Cube) fallback.depth = 6;
    fallback.texels.resize(fallback.depth * 4);
    for (uint32_t i = 0; i < fallback.depth; ++i) std::memcpy(fallback.texels.data() + i * 4, &kFallbackTexel, 4);
    return create_texture_with_data(mDevice, queue, cmdb, staging, &fallback, 0, /* allMips= */ true);
}

void TextureManager::upload_env_cdfs(CommandQueue* queue, CommandBuffer* cmdb, GraphicsBuffer* staging) {
    const uint32_t count = mEnvCdfs.size();
    const uint64_t bytes = uint64_t(count) * kEnvCdfSize;
    mCdfBuffer = GraphicsAPI::create_buffer(mDevice, count > 0 ? bytes : 1, 2, EBufferType::GPU, EBufferFlags::None,
                                            nullptr);
    if (count == 0 || mCdfBuffer == nullptr) return;
    uint8_t* block = static_cast<uint8_t*>(mAllocator->allocate(bytes, 8));
    if (block == nullptr) return;
    // Zeroed first, so that a missing or short CDF leaves zeros in its slot instead of whatever
    // the allocation held.
    std::memset(block, 0, bytes);
    AssetDB& db = *Singleton<AssetDB>::get();
    for (const auto& entry : mEnvCdfs) {
        const auto* ibl = static_cast<const IBLAsset*>(db.get_asset_data(entry.key));
        if (ibl == nullptr) continue;  // reported by the database; its slot stays zero
        uint32_t size = ibl->cdf.size();
        if (size != kEnvCdfSize) QEL_REPORT("Texture Manager: The CDF has the wrong size.");
        // Keeps an overlong CDF out of the next environment's slot: index 1 ends where index 2
        // begins, at byte 2 * 34960 = 69920.
        if (size > kEnvCdfSize) size = kEnvCdfSize;
        std::memcpy(block + uint64_t(entry.value) * kEnvCdfSize, ibl->cdf.data(), size);
    }
    GraphicsAPI::set_buffer_data(staging, block, bytes, 0);
    GraphicsAPI::reset_command_buffer(cmdb);
    GraphicsAPI::cmdb_copy_buffer(cmdb, staging, 0, mCdfBuffer, 0, bytes);
    GraphicsAPI::close_command_buffer(cmdb);
    GraphicsAPI::submit_command_buffer(queue, cmdb);
    // The wait is what lets upload destroy the staging buffer as soon as this returns.
    GraphicsAPI::wait_command_queue(queue);
    mAllocator->deallocate(block);
}

void TextureManager::unload_cpu_data() {
    AssetDB* db = Singleton<AssetDB>::get();
    if (db == nullptr) return;
    for (IndexMap* map : {&mTextures2D, &mTextures3D, &mTexturesCube}) {
        for (const auto& entry : *map) {
            if ((db->get_entry(entry.key)->flags & kNotRebuildable) != 0) continue;
            db->unload_asset(entry.key, /* force= */ true);
        }
    }
}

// The next request starts again at index 0 while the GPU lists keep their old order, so indices
// handed out earlier must not be mixed with new ones.
void TextureManager::clear() {
    mTextures2D.clear();
    mTextures3D.clear();
    mTexturesCube.clear();
    mSamplers.clear();
    mEnvCdfs.clear();
}

// Nothing here waits for the GPU, so it must have finished with these objects. A second call finds
// empty lists and a null CDF buffer and does nothing.
void TextureManager::release_gpu_resources() {
    for (Vector<Texture*>* list : {&mGpuTextures2D, &mGpuTextures3D, &mGpuTexturesCube}) {
        for (Texture* texture : *list) {
            if (texture != nullptr) GraphicsAPI::destroy_texture(texture);
        }
        list->resize(0);
    }
    for (Sampler* sampler : mGpuSamplers) {
        if (sampler != nullptr) GraphicsAPI::destroy_sampler(sampler);
    }
    mGpuSamplers.resize(0);
    if (mCdfBuffer != nullptr) GraphicsAPI::destroy_buffer(mCdfBuffer);
    mCdfBuffer = nullptr;
}

}  // namespace qel
