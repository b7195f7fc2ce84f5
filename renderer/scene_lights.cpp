/*
 * Packs the lights and environment maps of a scene instance into fixed-size records and copies
 * them through one staging buffer into two GPU buffers. init comes first, since it keeps the
 * device that buffer creation needs and makes the sampler that environment records name. build
 * then rewrites the CPU record lists in place, and upload enlarges the buffers where needed and
 * records the copies. mRecordsUploaded links the two: build, clear and the release calls reset it,
 * and an upload that recorded its copies sets it so that a repeat does no work.
 */
#include "renderer/scene_lights.h"

#include <cmath>
#include <cstring>

#include "asset_system/db/asset_db.h"
#include "asset_system/db/ibl_asset.h"
#include "asset_system/db/scene_instance.h"
#include "core/half.h"
#include "core/log.h"
#include "core/math.h"
#include "core/singleton.h"
#include "gpu/graphics_api.h"

namespace qel {

namespace {

float degrees_to_radians(float degrees) { return degrees * kPi / 180.0f; }

// The low 8 bits of value x 255 truncated toward zero; a non-finite value gives 0.
uint8_t tint_byte(float value) {
    // Values outside 0 to 1 wrap instead of saturating: 0.5 gives 127, 1.5 gives 382 and so 126,
    // and -0.5 gives -127 and so 129.
    const float scaled = value * 255.0f;
    // Tested after the multiplication, so a finite value whose product overflows to infinity, such
    // as 1e37, gives 0 as well.
    if (!std::isfinite(scaled)) return 0;
    // Beyond +-2^62 the low 8 bits of a float are zero anyway; the clamp keeps the cast defined.
    const float limited = std::fmax(std::fmin(scaled, 4.0e18f), -4.0e18f);
    // The step through int64_t keeps negative values defined: the conversion to uint64_t wraps
    // modulo 2^64, whereas casting a float of -1 or less straight to unsigned is undefined.
    return uint8_t(uint64_t(int64_t(limited)) & 0xFFu);
}

}  // namespace

void pack_light(const LightAsset& light, scene_gpu::LightData& out) {
    out.color = light.color * light.intensity;
    // Replaces the shadow bit and keeps the type bits, so that the default case below can return
    // with the earlier type still in place.
    out.flags = (out.flags & ~scene_gpu::kLightShadow) | (light.shadow ? scene_gpu::kLightShadow : 0u);
    const uint32_t type = uint32_t(light.type);
    switch (light.type) {
        case ELightType::Directional:
            out.direction = -float3_normalize(light.data.directional.direction);
            break;
        case ELightType::Point:
            // Direction and angles are not touched here, so a record that held a spot light before
            // still carries them; what is meaningful follows from the type bits.
            out.position = light.data.point.position;
            out.range = light.data.point.range;
            break;
        case ELightType::Spot:
            out.direction = float3_normalize(light.data.spot.direction);
            out.position = light.data.spot.position;
            out.range = light.data.spot.range;
            out.innerAngle = degrees_to_radians(light.data.spot.innerAngle);
            out.outerAngle = degrees_to_radians(light.data.spot.outerAngle);
            break;
        case ELightType::Area:
            out.position = light.data.area.position;
            break;
        default:
            return;  // neither a type nor any other field
    }
    // Written after the switch, which an unknown type has already left. Without clearing the old
    // type first, a change of type would OR two type numbers together.
    out.flags = (out.flags & ~scene_gpu::kLightTypeMask) | type;
    if (light.type == ELightType::Area) QEL_REPORT("Rendering Scene: Light type not supported.");
}

void pack_environment_values(const EnvironmentMapAsset& environment, EnvMapData& out) {
    out.intensity = float_to_half(environment.multiplier);
    // 180 degrees becomes 3.14159 and is stored as 3.140625, because binary16 moves in steps of
    // 1/512 between 2 and 4.
    out.rotation = float_to_half(degrees_to_radians(environment.rotation));
    out.tint[0] = tint_byte(environment.tint.x);
    out.tint[1] = tint_byte(environment.tint.y);
    out.tint[2] = tint_byte(environment.tint.z);
    out.parallaxMode = uint8_t(environment.parallax);
    // In another mode these 18 bytes keep what the record held before, so they mean something only
    // while parallaxMode says box.
    if (environment.parallax == EEnvMapParallax::Box) {
        out.boxExtent = float3_to_half3(environment.parallaxBox.extent);
        out.boxCaptureOrigin = float3_to_half3(environment.parallaxBox.captureOrigin);
        out.boxWorldPosition = float3_to_half3(environment.parallaxBox.worldPosition);
    }
}

SceneLightSet::SceneLightSet(Allocator& allocator) : mAllocator(&allocator), mLights(allocator), mEnvMaps(allocator) {}

SceneLightSet::~SceneLightSet() = default;

void SceneLightSet::init(GraphicsDevice* device) {
    mDevice = device;
    AssetDB* db = Singleton<AssetDB>::get();
    // A repeated init takes the new device but keeps the sampler already made. Without an asset
    // database the id stays 0, and a later init can still create it.
    if (db == nullptr || mSampler != 0) return;
    const DataBuffer empty{};
    mSampler = db->create_asset("linear_clamp_sampler", EAssetType::Sampler, &empty, 0, /* loadNow= */ true);
}

void SceneLightSet::pack_environment(const EnvironmentMapAsset& environment, TextureManager& textures,
                                     EnvMapData& out) const {
    pack_environment_values(environment, out);
    // Stays null for a map without a texture, without an asset database or without ready data, so
    // these cases share one branch below.
    const IBLAsset* ibl = nullptr;
    if (environment.texture != 0) {
        // A map that did not load was reported by its load; it draws as one without a texture.
        if (AssetDB* db = Singleton<AssetDB>::get())
            ibl = static_cast<const IBLAsset*>(db->get_ready_buffer(environment.texture)->data);
    }
    if (ibl == nullptr) {
        // Nothing to sample: no texture is registered for it, so the upload makes nothing.
        out.radianceTexture = kNoBindlessIndex;
        out.prefilteredTexture = kNoBindlessIndex;
        out.cdfIndex = kNoBindlessIndex;
        out.samplerIndex = kNoBindlessIndex;
        out.cdfMipLevel = 0;
        out.scaleExponent = 0;
        return;
    }
    out.radianceTexture = textures.texture_2d_index(ibl->radiance);
    out.prefilteredTexture = textures.texture_2d_index(ibl->prefiltered);
    // The CDF is looked up by the id of the environment asset itself, while the two textures above
    // have ids of their own inside it.
    out.cdfIndex = textures.env_cdf_index(environment.texture);
    out.samplerIndex = textures.sampler_index(mSampler);
    out.cdfMipLevel = uint8_t(ibl->cdfMipLevel);
    out.scaleExponent = uint8_t(ibl->scaleExponent);  // at most 114: a float is below 2^128
    // Copies at most the 54 bytes of nine half3 coefficients; a shorter source fills the front and
    // leaves the rest as it was.
    const uint32_t shBytes = ibl->sh.size() < sizeof out.sh ? ibl->sh.size() : uint32_t(sizeof out.sh);
    std::memcpy(static_cast<void*>(out.sh), ibl->sh.data(), shBytes);
}

void SceneLightSet::build(const SceneInstance& instance, TextureManager& textures) {
    // Reset because the records change below; otherwise the next upload would take the buffers to
    // be current and skip the new values.
    mRecordsUploaded = false;
    const uint32_t lights = instance.light_count();
    const uint32_t oldLights = mLights.size();
    mLights.resize(lights);
    // Growing from 2 to 5 lights clears records 2, 3 and 4; shrinking clears none. pack_light does
    // not write the reserved words, so their zeros come from here.
    for (uint32_t i = oldLights; i < lights; ++i) std::memset(static_cast<void*>(&mLights[i]), 0, kLightDataSize);
    for (uint32_t i = 0; i < lights; ++i) pack_light(instance.lights[i]->light, mLights[i]);

    const uint32_t environments = instance.environment_map_count();
    const uint32_t oldEnvironments = mEnvMaps.size();
    mEnvMaps.resize(environments);
    for (uint32_t i = oldEnvironments; i < environments; ++i)
        std::memset(static_cast<void*>(&mEnvMaps[i]), 0, kEnvMapDataSize);
    for (uint32_t i = 0; i < environments; ++i)
        pack_environment(instance.environmentMaps[i]->environmentMap, textures, mEnvMaps[i]);
}

// `needed` decides whether the buffer is kept, `bytes` is the size of a new one with slack. Three
// lights need 192 bytes and get 704, which then serves up to 11 lights. Contents are not carried
// over, so the caller has to write the buffer again.
bool SceneLightSet::grow(GraphicsBuffer** buffer, uint32_t* capacity, uint64_t needed, uint64_t bytes, uint32_t stride,
                         bool staging, const char* name) {
    if (*buffer != nullptr && *capacity >= needed) return true;
    // Pointer and capacity are reset together before the creation, so a failure below leaves an
    // empty slot and the next call tries again.
    if (*buffer != nullptr) GraphicsAPI::destroy_buffer(*buffer);
    *buffer = nullptr;
    *capacity = 0;
    if (mDevice == nullptr) {
        QEL_REPORT("SceneLightSet: upload without a device.");
        return false;
    }
    *buffer = GraphicsAPI::create_buffer(mDevice, bytes, stride, staging ? EBufferType::Upload : EBufferType::GPU,
                                         EBufferFlags::None, name);
    if (*buffer == nullptr) {
        QEL_LOG_ERROR("Rendering Scene", "Failed to create the buffer %s (%llu bytes).", name,
                      static_cast<unsigned long long>(bytes));
        return false;
    }
    *capacity = uint32_t(bytes);
    return true;
}

bool SceneLightSet::upload(CommandBuffer* cmdb) {
    const uint32_t L = mLights.size();
    const uint32_t N = mEnvMaps.size();
    if (L == 0 && N == 0) {
        // Placeholders, so that the passes always have something to bind.
        bool ok = mLightBuffer != nullptr ||
                  grow(&mLightBuffer, &mLightCapacity, kLightDataSize, kLightDataSize, kLightDataSize, false, "Lights");
        // grow stands before `ok` in the condition so that the second placeholder is attempted
        // even when the first one failed.
        ok = (mEnvBuffer != nullptr ||
              grow(&mEnvBuffer, &mEnvCapacity, kEnvMapDataSize, kEnvMapDataSize, kEnvMapDataSize, false, "Env Lights")) &&
             ok;
        return ok;
    }
    // The records have not changed since an upload already recorded (and submitted, before any
    // recording that follows it): the buffers hold them. Staging them again would rewrite the
    // staging buffer while that earlier copy of the same recording may still read it.
    if (mRecordsUploaded && mLightBuffer != nullptr && mEnvBuffer != nullptr) return true;
    // At least one record is counted for each kind, so both buffers exist even when one list is
    // empty. `l` is also where the environment records start in staging: with 3 lights and 1 map,
    // lights take bytes 0 to 191 and the map 192 to 291.
    const uint64_t l = uint64_t(L > 0 ? L : 1) * kLightDataSize;
    const uint64_t e = uint64_t(N > 0 ? N : 1) * kEnvMapDataSize;
    const uint64_t lightBytes = uint64_t(L) * kLightDataSize;
    const uint64_t envBytes = uint64_t(N) * kEnvMapDataSize;
    // The buffers are secured before anything is recorded, so a failure returns with no
    // half-finished upload in the command buffer.
    if (!grow(&mStaging, &mStagingCapacity, l + e, lightBytes + envBytes + kLightSlackBytes + kEnvMapSlackBytes,
              kLightDataSize, true, "Update Buffer") ||
        !grow(&mLightBuffer, &mLightCapacity, l, lightBytes + kLightSlackBytes, kLightDataSize, false, "Lights") ||
        !grow(&mEnvBuffer, &mEnvCapacity, e, envBytes + kEnvMapSlackBytes, kEnvMapDataSize, false, "Env Lights"))
        return false;
    if (L > 0) {
        GraphicsAPI::set_buffer_data(mStaging, mLights.data(), lightBytes, 0);
        GraphicsAPI::cmdb_copy_buffer(cmdb, mStaging, 0, mLightBuffer, 0, lightBytes);
    }
    if (N > 0) {
        GraphicsAPI::set_buffer_data(mStaging, mEnvMaps.data(), envBytes, l);
        GraphicsAPI::cmdb_copy_buffer(cmdb, mStaging, l, mEnvBuffer, 0, envBytes);
    }
    // The failure return above leaves this false, so the next call stages the records again.
    mRecordsUploaded = true;
    return true;
}

void SceneLightSet::clear() {
    mRecordsUploaded = false;
    // With the size at 0, the next build treats each record as new and zeroes it, so no field of
    // the previous scene remains.
    mLights.resize(0);
    mEnvMaps.resize(0);
}

void SceneLightSet::release_gpu_data() {
    // The records themselves stay, and the reset flag makes the next upload fill the new buffers
    // from them.
    mRecordsUploaded = false;
    for (GraphicsBuffer** buffer : {&mLightBuffer, &mEnvBuffer, &mStaging}) {
        if (*buffer != nullptr) GraphicsAPI::destroy_buffer(*buffer);
        *buffer = nullptr;
    }
    mStagingCapacity = 0;
    mLightCapacity = 0;
    mEnvCapacity = 0;
}

void SceneLightSet::release() {
    clear();
    release_gpu_data();
    // Skipped when the asset database no longer exists. The id is forgotten either way, so a
    // second release does nothing here and init can create the sampler again.
    if (mSampler != 0 && Singleton<AssetDB>::exists())
        Singleton<AssetDB>::get()->release_asset(mSampler, /* destroy= */ true);
    mSampler = 0;
    mDevice = nullptr;
}

}  // namespace qel
