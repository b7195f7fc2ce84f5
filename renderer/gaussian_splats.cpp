/*
 * Gathers the gaussian splats of a scene instance into GPU buffers. build makes two passes over
 * the light fields: the first counts the splats that fit the limit and sizes the buffers, the
 * second writes world-space splats and one transform record per light field into mapped staging
 * memory. upload then records the copies to the GPU buffers, and release_staging may follow once
 * those copies have run. Both passes must choose the same fields, since the first one's count is
 * the size the second one writes into.
 */
#include "renderer/gaussian_splats.h"

#include <cstring>

#include "asset_system/db/asset_db.h"
#include "asset_system/db/scene_instance.h"
#include "core/log.h"
#include "core/math.h"
#include "core/singleton.h"
#include "gpu/graphics_api.h"

namespace qel {

namespace {

// The splats of a Ready gaussian-field asset, else null.
const GaussianFieldData* ready_field(AssetDB& db, AssetId id) {
    const AssetEntry* entry = db.get_entry(id);
    // The size has to match exactly before the bytes are read as a GaussianFieldData.
    if (entry->status != EAssetStatus::Ready || entry->data.data == nullptr ||
        entry->data.size != sizeof(GaussianFieldData))
        return nullptr;
    return static_cast<const GaussianFieldData*>(entry->data.data);
}

bool is_gaussian_field(const LightFieldEntity* entity) {
    return entity->lightField.type == ELightFieldType::GaussianField;
}

}  // namespace

bool fits_storage_binding(const char* what, uint64_t bytes, uint64_t limit) {
    if (bytes <= limit) return true;
    QEL_LOG_ERROR("Rendering Scene", "The %s needs %llu bytes, above the device's storage buffer range of %llu bytes.",
                  what, static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(limit));
    return false;
}

// With a diagonal matrix on the left, each row of the rotation is multiplied by one scale
// component: scale (2, 1, 1) doubles the first row and leaves the others.
SplatChunkData make_splat_chunk(const quaternion& rotation, const float3& scale) {
    SplatChunkData chunk;
    chunk.rotation = float3x3_from_quaternion(rotation);
    const float3x3 scaling(scale.x, 0.0f, 0.0f, 0.0f, scale.y, 0.0f, 0.0f, 0.0f, scale.z);
    chunk.scaledRotation = float3x3_mul(scaling, chunk.rotation);
    chunk.scale = scale;
    return chunk;
}

bool GaussianSplatSet::build(const SceneInstance& instance, uint64_t maxStorageBufferRange, uint32_t splatLimit) {
    // Earlier buffers go first, so each failure below leaves the set empty rather than holding the
    // previous scene.
    release_gpu_data();
    AssetDB* db = Singleton<AssetDB>::get();
    if (db == nullptr) return false;
    if (mDevice == nullptr) {
        QEL_REPORT("GaussianSplatSet: build without a device.");
        return false;
    }

    // Count the splats of every gaussian field the scene takes: one that did not load, or whose
    // splats would pass the limit, is left out with one line naming its record, its file and why.
    uint64_t splats = 0;
    const uint32_t chunks = instance.light_field_count();
    for (uint32_t i = 0; i < chunks; ++i) {
        const LightFieldEntity* entity = instance.lightFields[i];
        if (!is_gaussian_field(entity)) continue;
        const LightFieldAsset& placed = entity->lightField;
        const GaussianFieldData* field = ready_field(*db, placed.uri);
        const char* reason = field == nullptr ? gaussian_field_failure(placed.uri) : nullptr;
        // A field is taken whole or not at all, and a later smaller one may still fit: with a
        // limit of 100, fields of 60, 50 and 30 splats give 60, skip the second (110) and end at
        // 90. The sum is 64-bit, so it cannot wrap past the limit.
        if (field != nullptr && splats + field->mSplats.size() <= splatLimit) {
            splats += field->mSplats.size();
            continue;
        }
        if (!mReportsLeftOut) continue;
        if (field != nullptr) {
            QEL_LOG_ERROR("Rendering Scene",
                          "Light field %u (uuid %llu, %s) is left out: its %u splats would bring the scene to %llu, above "
                          "the device's limit of %u.",
                          i, static_cast<unsigned long long>(placed.uuid), asset_name(placed.uri), field->mSplats.size(),
                          static_cast<unsigned long long>(splats + field->mSplats.size()), splatLimit);
        } else {
            QEL_LOG_ERROR("Rendering Scene", "Light field %u (uuid %llu, %s) is left out: %s.", i,
                          static_cast<unsigned long long>(placed.uuid), asset_name(placed.uri),
                          reason != nullptr ? reason : "the gaussian-splat file did not load");
        }
    }

    // An empty list still gets room for one record, so no buffer is created with size zero.
    const uint64_t splatBytes = (splats > 0 ? splats : 1) * kGaussianSplatSize;
    const uint64_t chunkBytes = uint64_t(chunks > 0 ? chunks : 1) * kSplatChunkSize;
    if (!fits_storage_binding("chunk buffer (_ChunkDataBuffer)", chunkBytes, maxStorageBufferRange)) return false;

    mStaging = GraphicsAPI::create_buffer(mDevice, splatBytes, 4, EBufferType::Upload, EBufferFlags::None, nullptr);
    mChunkStaging = GraphicsAPI::create_buffer(mDevice, chunkBytes, 4, EBufferType::Upload, EBufferFlags::None, nullptr);
    mSplatBuffer = GraphicsAPI::create_buffer(mDevice, splatBytes, kGaussianSplatSize, EBufferType::GPU,
                                              EBufferFlags::DeviceAddress, nullptr);
    mChunkBuffer =
        GraphicsAPI::create_buffer(mDevice, chunkBytes, kSplatChunkSize, EBufferType::GPU, EBufferFlags::None, nullptr);
    // The chunk staging buffer is mapped only after the splat one succeeded. A null pointer
    // therefore means "not mapped", and the failure path below unmaps just what was mapped.
    uint8_t* staged = mStaging != nullptr ? static_cast<uint8_t*>(GraphicsAPI::map_buffer(mStaging)) : nullptr;
    uint8_t* chunkBase =
        mChunkStaging != nullptr && staged != nullptr ? static_cast<uint8_t*>(GraphicsAPI::map_buffer(mChunkStaging)) : nullptr;
    if (mSplatBuffer == nullptr || mChunkBuffer == nullptr || staged == nullptr || chunkBase == nullptr) {
        QEL_LOG_ERROR("Rendering Scene", "Failed to create the splat buffers (%llu splats).",
                      static_cast<unsigned long long>(splats));
        if (staged != nullptr) GraphicsAPI::unmap_buffer(mStaging);
        if (chunkBase != nullptr) GraphicsAPI::unmap_buffer(mChunkStaging);
        release_gpu_data();
        return false;
    }

    // The placeholder records of an empty list are zero; every chunk starts zero.
    if (splats == 0) std::memset(staged, 0, kGaussianSplatSize);
    auto* out = reinterpret_cast<GaussianSplat*>(staged);
    std::memset(chunkBase, 0, chunkBytes);

    // Chunk records and world-space splats, light field after light field, the same fields as
    // counted above.
    uint64_t written = 0;
    for (uint32_t i = 0; i < chunks; ++i) {
        const LightFieldEntity* entity = instance.lightFields[i];
        if (!is_gaussian_field(entity)) continue;
        const LightFieldAsset& placed = entity->lightField;
        const SplatChunkData chunk = make_splat_chunk(placed.rotation, placed.scale);
        // Chunks are indexed by the light field's place in the instance's list, the same i that a
        // splat stores as instanceIndex. The record is written before the splats are looked up, so
        // a gaussian field that is left out still has its transform here.
        std::memcpy(chunkBase + uint64_t(i) * kSplatChunkSize, &chunk, kSplatChunkSize);
        const GaussianFieldData* field = ready_field(*db, placed.uri);
        // The counting pass's test again, with written taking the values splats had there. A
        // different choice here could write beyond the staging buffer.
        if (field == nullptr || written + field->mSplats.size() > splatLimit) continue;
        for (const GaussianSplat& source : field->mSplats) {
            // Work on a copy, so the asset keeps its local-space, untinted splats for the next
            // build.
            GaussianSplat splat = source;
            // Scale, then rotate, then translate: (1, 0, 0) with scale 2, no rotation and a field
            // at (0, 0, 5) lands at (2, 0, 5).
            splat.position = quaternion_rotate(source.position * placed.scale, placed.rotation) + placed.position;
            splat.instanceIndex = i;
            apply_sh_tint(splat.sh, placed.tint);
            std::memcpy(static_cast<void*>(out + written), &splat, kGaussianSplatSize);
            ++written;
        }
    }
    GraphicsAPI::unmap_buffer(mStaging);
    GraphicsAPI::unmap_buffer(mChunkStaging);
    QEL_ASSERT_MSG(written == splats, "every counted splat is staged");
    mSplatCount = uint32_t(splats);
    // Counts all light fields of the instance, the non-gaussian ones with their zero records
    // included.
    mChunkCount = chunks;
    return true;
}

void GaussianSplatSet::upload(CommandBuffer* cmdb) {
    if (mStaging == nullptr || mChunkStaging == nullptr || mSplatBuffer == nullptr || mChunkBuffer == nullptr) return;
    // The same sizes as in build, placeholder record included, so an empty scene still copies its
    // one zeroed record.
    const uint64_t splatBytes = uint64_t(mSplatCount > 0 ? mSplatCount : 1) * kGaussianSplatSize;
    const uint64_t chunkBytes = uint64_t(mChunkCount > 0 ? mChunkCount : 1) * kSplatChunkSize;
    GraphicsAPI::cmdb_copy_buffer(cmdb, mStaging, 0, mSplatBuffer, 0, splatBytes);
    GraphicsAPI::cmdb_copy_buffer(cmdb, mChunkStaging, 0, mChunkBuffer, 0, chunkBytes);
}

void GaussianSplatSet::release_staging() {
    for (GraphicsBuffer** buffer : {&mStaging, &mChunkStaging}) {
        // Clearing the pointer makes a second call do nothing and makes a later upload return
        // without recording.
        if (*buffer != nullptr) GraphicsAPI::destroy_buffer(*buffer);
        *buffer = nullptr;
    }
}

void GaussianSplatSet::release_gpu_data() {
    release_staging();
    for (GraphicsBuffer** buffer : {&mSplatBuffer, &mChunkBuffer}) {
        if (*buffer != nullptr) GraphicsAPI::destroy_buffer(*buffer);
        *buffer = nullptr;
    }
    mSplatCount = 0;
    mChunkCount = 0;
}

}  // namespace qel
