// SceneLightSet: the light and environment-map entities of a scene instance packed into the GPU
// records of "_LightBuffer" ("Lights", 64 bytes each) and "_EnvMapDataBuffer" ("Env Lights",
// 100 bytes each), staged through "Update Buffer".
//
// Records are repacked in place at every build (also every scene update): fields that a light's
// type does not set keep their previous value (zero in a new record). The buffers survive from
// scene to scene and only grow, with slack (8 light records, 2 environment records and their sum
// of staging), so that the per-frame upload creates no buffer. An environment map whose IBL asset
// is not Ready (reported by its load) gets no texture, CDF or sampler index (kNoBindlessIndex)
// and CDF mip level 0, as one without a texture.
//
// The shader-side mirrors are shaders/include/light_data.glsl and env_map_data.glsl.
#pragma once

#include <cstddef>
#include <cstdint>

#include "asset_system/db/texture_manager.h"
#include "asset_system/scene/scene_records.h"
#include "core/math_types.h"
#include "core/vector.h"
#include "importers/gaussian_splat.h"

namespace qel {

struct CommandBuffer;
struct GraphicsBuffer;
struct GraphicsDevice;
class SceneInstance;

// The scene description's light record already holds the name qel::LightData (its per-type
// union), so the GPU record lives in this namespace.
namespace scene_gpu {

// flags: bits 0-2 the light type (ELightType), bit 3 casts shadows; other bits zero.
inline constexpr uint32_t kLightTypeMask = 7u;
inline constexpr uint32_t kLightShadow = 8u;

struct LightData {
    uint32_t flags;        // 0
    float3 color;          // 4: colour x intensity
    float3 direction;      // 16: directional -normalize(direction), spot +normalize(direction)
    float3 position;       // 28: point, spot, area
    float range;           // 40: point, spot
    float innerAngle;      // 44: spot cone half-angles in radians
    float outerAngle;      // 48
    uint32_t reserved[3];  // 52: zero
};
static_assert(sizeof(LightData) == 64, "LightData is a GPU record of 64 bytes");
static_assert(offsetof(LightData, direction) == 16 && offsetof(LightData, range) == 40 &&
              offsetof(LightData, outerAngle) == 48);

}  // namespace scene_gpu

// Halves are IEEE binary16 (float_to_half).
struct EnvMapData {
    uint16_t intensity;           // 0: multiplier
    uint16_t rotation;            // 2: rotation (degrees) x pi / 180
    uint8_t tint[3];              // 4: tint x 255 truncated, low 8 bits
    uint8_t parallaxMode;         // 7: 0 off, 1 box
    uint32_t radianceTexture;     // 8: bindless 2D index, kNoBindlessIndex for none
    uint32_t prefilteredTexture;  // 12
    uint32_t cdfIndex;            // 16: into "_EnvMapCDFBuffer"
    uint32_t samplerIndex;        // 20: "linear_clamp_sampler"
    half3 boxExtent;              // 24: written in box mode only
    half3 boxCaptureOrigin;       // 30
    half3 boxWorldPosition;       // 36
    uint8_t cdfMipLevel;          // 42
    uint8_t scaleExponent;        // 43: k, the map holds radiance x 2^-k (IBLAsset::scaleExponent)
    half3 sh[9];                  // 44: diffuse SH, bands 0 to 2 (R, G, B each)
    uint16_t reserved1;           // 98: zero
};
static_assert(sizeof(EnvMapData) == 100, "EnvMapData is a GPU record of 100 bytes");
static_assert(offsetof(EnvMapData, radianceTexture) == 8 && offsetof(EnvMapData, boxExtent) == 24 &&
              offsetof(EnvMapData, cdfMipLevel) == 42 && offsetof(EnvMapData, sh) == 44);
static_assert(alignof(EnvMapData) == 4);

inline constexpr uint32_t kLightDataSize = uint32_t(sizeof(scene_gpu::LightData));
inline constexpr uint32_t kEnvMapDataSize = uint32_t(sizeof(EnvMapData));
// Growth slack of the three buffers: 8 light records, 2 environment records, their sum staged.
inline constexpr uint32_t kLightSlackBytes = 8 * kLightDataSize;
inline constexpr uint32_t kEnvMapSlackBytes = 2 * kEnvMapDataSize;

// Repacks `out` from a light: colour and shadow bit always; type, direction, position, range and
// angles as the type sets them. An area light is reported ("Rendering Scene: Light type not
// supported.") after its type and position; a type outside the four changes only the colour and
// the shadow bit.
void pack_light(const LightAsset& light, scene_gpu::LightData& out);
// Packs intensity, rotation, tint and parallax mode (box vectors in box mode only); the indices,
// CDF mip level, scale exponent and SH are left to the caller.
void pack_environment_values(const EnvironmentMapAsset& environment, EnvMapData& out);

class SceneLightSet {
public:
    explicit SceneLightSet(Allocator& allocator);
    // Frees the record lists; the GPU buffers must have been released.
    ~SceneLightSet();
    SceneLightSet(const SceneLightSet&) = delete;
    SceneLightSet& operator=(const SceneLightSet&) = delete;

    // Keeps the device and creates the sampler asset "linear_clamp_sampler".
    void init(GraphicsDevice* device);
    // One light record per light entity and one environment record per environment-map entity,
    // in the instance's order; registers the environment textures, CDFs and sampler.
    void build(const SceneInstance& instance, TextureManager& textures);
    // Grows the buffers as needed, stages the records and records their copies; with neither
    // lights nor environments only the placeholders (64 and 100 bytes) are made, nothing copied.
    // Records uploaded already and unchanged since (no build, clear or release in between) are
    // not staged again: every image of a batch recorded into one command buffer uploads them,
    // and the buffers hold them from the first. The recording holding an upload is submitted.
    // False when a buffer cannot be made (reported; nothing recorded).
    bool upload(CommandBuffer* cmdb);

    // Empties both record lists.
    void clear();
    // Destroys the three buffers and zeroes their capacities.
    void release_gpu_data();
    // Both, then releases "linear_clamp_sampler" (destroying it) and forgets the device.
    void release();

    uint32_t light_count() const { return mLights.size(); }
    uint32_t env_map_count() const { return mEnvMaps.size(); }
    const scene_gpu::LightData& light(uint32_t i) const { return mLights[i]; }
    const EnvMapData& env_map(uint32_t i) const { return mEnvMaps[i]; }
    AssetId sampler() const { return mSampler; }

    GraphicsBuffer* light_buffer() const { return mLightBuffer; }   // "Lights"
    GraphicsBuffer* env_buffer() const { return mEnvBuffer; }       // "Env Lights"
    GraphicsBuffer* staging_buffer() const { return mStaging; }     // "Update Buffer"
    uint32_t staging_capacity() const { return mStagingCapacity; }  // bytes, 0 without buffer
    uint32_t light_capacity() const { return mLightCapacity; }
    uint32_t env_capacity() const { return mEnvCapacity; }

private:
    void pack_environment(const EnvironmentMapAsset& environment, TextureManager& textures, EnvMapData& out) const;
    // Replaces *buffer by one of `bytes` when its capacity is below `needed`; false when the new
    // one cannot be made (the old one is gone then, capacity 0).
    bool grow(GraphicsBuffer** buffer, uint32_t* capacity, uint64_t needed, uint64_t bytes, uint32_t stride,
              bool staging, const char* name);

    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    Vector<scene_gpu::LightData> mLights;
    Vector<EnvMapData> mEnvMaps;
    AssetId mSampler = 0;
    GraphicsBuffer* mLightBuffer = nullptr;
    GraphicsBuffer* mEnvBuffer = nullptr;
    GraphicsBuffer* mStaging = nullptr;
    uint32_t mStagingCapacity = 0;
    uint32_t mLightCapacity = 0;
    uint32_t mEnvCapacity = 0;
    bool mRecordsUploaded = false;  // the records' copies are recorded and nothing changed since
};

}  // namespace qel
