// TextureManager: the bindless registry of a rendering scene. Callers ask for the index of a
// texture, sampler or environment (IBL) asset while they write their GPU records (the first
// request registers it: indices of one kind are dense, from 0, in order of first request); one
// upload then loads every registered asset through the AssetDB, creates the GPU objects and
// places each at its index. Shaders bind the lists as "_BindlessTextures2D",
// "_BindlessTextures3D", "_BindlessTexturesCube", "_BindlessSamplers" and the CDF buffer as
// "_EnvMapCDFBuffer" (kEnvCdfSize bytes per environment).
//
// Any asset whose payload is a TextureAsset is accepted (lookup tables go to the 3D list). A
// registered texture that does not reach Ready, does not match its list's kind or is a cube that
// is not square gets a 1 x 1 opaque black fallback of its kind at its index, reported (one that
// failed to load was reported by its load stage, as a warning: the scene loader leaves such a
// texture out of its material, so this is for a file that broke between scene load and upload); a
// sampler that does not reach Ready gets the default sampler; a CDF of the wrong size is
// reported and copied as far as it goes, the rest zero. Every step submits and waits before the
// next, so one staging buffer (sized for the largest single payload) serves all.
#pragma once

#include <cstdint>

#include "asset_system/scene/asset_types.h"
#include "asset_system/db/asset_db.h"
#include "core/hash_map.h"
#include "gpu/gpu_types.h"
#include "core/vector.h"

namespace qel {

struct GraphicsDevice;
struct CommandQueue;
struct CommandBuffer;
struct GraphicsBuffer;
struct Texture;
struct Sampler;

inline constexpr uint32_t kEnvCdfSize = 34960;
// The most of each list a scene binds: the programs' 2D table spans eight arrays of 512 (an array
// binding holds 512), each other table one array.
inline constexpr uint32_t kMaxSceneTextures2D = 4096;
inline constexpr uint32_t kMaxSceneTableItems = 512;
inline constexpr uint32_t kNoBindlessIndex = 0xFFFFFFFFu;

class TextureManager {
public:
    explicit TextureManager(Allocator& allocator);
    // Frees the lists and maps; the GPU objects must have been released.
    ~TextureManager();
    TextureManager(const TextureManager&) = delete;
    TextureManager& operator=(const TextureManager&) = delete;

    void set_device(GraphicsDevice* device) { mDevice = device; }

    // 0xFFFFFFFF for id 0 (nothing registered); otherwise the id's index, registered with the
    // next one when new.
    uint32_t texture_2d_index(AssetId id) { return index_of(mTextures2D, id); }
    uint32_t texture_3d_index(AssetId id) { return index_of(mTextures3D, id); }
    uint32_t texture_cube_index(AssetId id) { return index_of(mTexturesCube, id); }
    uint32_t sampler_index(AssetId id) { return index_of(mSamplers, id); }
    uint32_t env_cdf_index(AssetId id) { return index_of(mEnvCdfs, id); }

    // Loads (assets still Created, with their own flags), creates and uploads everything
    // registered; a texture's CPU texels are dropped as soon as they are staged (as
    // unload_cpu_data drops them). With nothing to upload only a 1-byte CDF
    // buffer is made. Without a device: a report and nothing made.
    void upload(CommandQueue* queue, CommandBuffer* cmdb);
    // Unloads the CPU texels of the registered textures; textures that cannot be made again from
    // their name (in-memory, composite or filled by their creator) keep theirs.
    void unload_cpu_data();
    // Forgets every registration (storage kept); the GPU lists stay.
    void clear();
    // Destroys every GPU texture and sampler and the CDF buffer, and empties the lists.
    void release_gpu_resources();
    void shutdown() {}

    // True when a list holds more registrations than the programs bind (kMaxSceneTextures2D 2D
    // textures, kMaxSceneTableItems of each other kind): `kind` ("2D textures", "3D textures",
    // "cube textures", "samplers"), its count and its limit name the first such list.
    bool over_limit(const char*& kind, uint32_t& count, uint32_t& limit) const;

    const Vector<Texture*>& textures_2d() const { return mGpuTextures2D; }
    const Vector<Texture*>& textures_3d() const { return mGpuTextures3D; }
    const Vector<Texture*>& textures_cube() const { return mGpuTexturesCube; }
    const Vector<Sampler*>& samplers() const { return mGpuSamplers; }
    GraphicsBuffer* env_cdf_buffer() const { return mCdfBuffer; }

private:
    using IndexMap = HashMap<AssetId, uint32_t, AssetIdKey>;
    static uint32_t index_of(IndexMap& map, AssetId id);

    void upload_textures(IndexMap& map, Vector<Texture*>& list, ETextureType kind, CommandQueue* queue,
                         CommandBuffer* cmdb, GraphicsBuffer* staging);
    void upload_env_cdfs(CommandQueue* queue, CommandBuffer* cmdb, GraphicsBuffer* staging);
    Texture* fallback_texture(ETextureType kind, CommandQueue* queue, CommandBuffer* cmdb, GraphicsBuffer* staging);

    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    IndexMap mTextures2D;
    IndexMap mTextures3D;
    IndexMap mTexturesCube;
    IndexMap mSamplers;
    IndexMap mEnvCdfs;
    Vector<Sampler*> mGpuSamplers;
    Vector<Texture*> mGpuTextures2D;
    Vector<Texture*> mGpuTextures3D;
    Vector<Texture*> mGpuTexturesCube;
    GraphicsBuffer* mCdfBuffer = nullptr;
};

}  // namespace qel
