/*
 * Builds a table of packed material records, one for each material and override pair requested,
 * and writes it to a GPU buffer. add looks the pair up and, on first use, resolves the assets into
 * one set of values, packs them and asks the TextureManager for bindless indices. refresh runs the
 * same resolve and pack steps over an existing record but keeps its texture indices. The map and
 * the record list grow together, so an index returned by add stays valid until clear. init should
 * run before other samplers are registered, because the default sampler is expected at index 0.
 */
#include "renderer/scene_materials.h"

#include <cstring>

#include "asset_system/db/asset_db.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/singleton.h"
#include "gpu/graphics_api.h"

namespace qel {

uint32_t unorm8_truncated(float value) {
    // The comparisons are false for NaN, which therefore gives 0.
    if (!(value > 0.0f)) return 0;
    // Catches 1 and above, infinity included, before the cast, so the product stays below 256.
    // Truncation makes 0.5 give 127.
    if (!(value < 1.0f)) return 255;
    return uint32_t(value * 255.0f);
}

// The bits in `properties` decide, not the values: a field whose bit is clear is ignored even if
// it is non-zero, and a set bit can bring in a zero.
void apply_material_override(MaterialAsset& material, const MaterialAsset& override) {
    const uint32_t bits = override.properties;
    auto has = [bits](EMaterialProperty bit) { return (bits & uint32_t(bit)) != 0; };
    if (has(EMaterialProperty::Opacity)) material.opacity = override.opacity;
    if (has(EMaterialProperty::Clipping)) material.clipping = override.clipping;
    if (has(EMaterialProperty::Sidedness)) material.sidedness = override.sidedness;
    if (has(EMaterialProperty::NormalMode)) material.normalMode = override.normalMode;
    if (has(EMaterialProperty::Features)) material.features = override.features;
    if (has(EMaterialProperty::AlbedoColor)) material.albedoColor = override.albedoColor;
    if (has(EMaterialProperty::Emission)) material.emission = override.emission;
    if (has(EMaterialProperty::PerceptualRoughness)) material.perceptualRoughness = override.perceptualRoughness;
    if (has(EMaterialProperty::Metalness)) material.metalness = override.metalness;
    if (has(EMaterialProperty::CutOffValue)) material.cutOff = override.cutOff;
    if (has(EMaterialProperty::Anisotropy)) material.anisotropy = override.anisotropy;
    if (has(EMaterialProperty::UVScale)) material.uvScale = override.uvScale;
    if (has(EMaterialProperty::AlbedoTexture)) material.albedoTexture = override.albedoTexture;
    if (has(EMaterialProperty::NormalTexture)) material.normalTexture = override.normalTexture;
    // Testing the metalness bit instead of the value lets an explicit metalness of 0 survive. A
    // base metalness of 0 becomes 1 when the override brings just an ARM texture, and stays 0.3
    // when it also sets 0.3. Removing the texture with id 0 leaves metalness alone.
    if (has(EMaterialProperty::ArmTexture)) {
        material.armTexture = override.armTexture;
        // An ARM texture carries the metalness itself: full unless the override also sets it.
        if (override.armTexture != 0 && !has(EMaterialProperty::Metalness)) material.metalness = 1.0f;
    }
    if (has(EMaterialProperty::EmissionTexture)) {
        material.emissionTexture = override.emissionTexture;
        // The texture is the emission colour: a white factor unless the override also sets one.
        if (override.emissionTexture != 0 && !has(EMaterialProperty::Emission)) material.emission = float3(1.0f, 1.0f, 1.0f);
    }
    if (has(EMaterialProperty::Sampler)) material.sampler = override.sampler;
}

void pack_material_values(const MaterialAsset& material, MaterialData& out) {
    // Each value is masked to its width so that it cannot spill into a neighbouring field. Opacity
    // 1, sidedness 1 and normal mode 2 give 1 + 4 + 16 = 21.
    out.flags = (uint32_t(material.opacity) & 1u) | (uint32_t(material.clipping) & 1u) << 1 |
                (uint32_t(material.sidedness) & 1u) << 2 | (uint32_t(material.normalMode) & 3u) << 3 |
                (uint32_t(material.features) & 1u) << 5;
    const float4& albedo = material.albedoColor;
    // The colour (1, 0.5, 0, 1) packs to 0xFF007FFF.
    out.albedo = unorm8_truncated(albedo.x) | unorm8_truncated(albedo.y) << 8 | unorm8_truncated(albedo.z) << 16 |
                 unorm8_truncated(albedo.w) << 24;
    // Kept as floats and not clamped, so emission may exceed 1, unlike the byte-packed values
    // around it.
    out.emission = material.emission;
    // Anisotropy is signed, so it is shifted into 0 to 1 first: -1 gives 0, 0 gives 127 and 1
    // gives 255.
    out.surface = unorm8_truncated(material.perceptualRoughness) | unorm8_truncated(material.metalness) << 8 |
                  unorm8_truncated(material.cutOff) << 16 |
                  unorm8_truncated(material.anisotropy * 0.5f + 0.5f) << 24;
    out.uvScale = material.uvScale;
}

SceneMaterials::SceneMaterials(Allocator& allocator)
    : mAllocator(&allocator), mMaterialIndices(allocator), mMaterials(allocator) {}

SceneMaterials::~SceneMaterials() = default;

void SceneMaterials::init(TextureManager& textures) {
    AssetDB* db = Singleton<AssetDB>::get();
    if (db == nullptr) return;
    // The asset is made once, but the index is requested on each init, which registers the sampler
    // again after the TextureManager was cleared.
    if (mDefaultSampler == 0) {
        const DataBuffer empty{};
        mDefaultSampler = db->create_asset("default_sampler", EAssetType::Sampler, &empty, 0, /* loadNow= */ true);
    }
    if (textures.sampler_index(mDefaultSampler) != 0)
        QEL_REPORT("RenderingScene: A sampler was already present in the bindless list.");
}

MaterialAsset SceneMaterials::resolve(AssetId material, AssetId override) const {
    MaterialAsset result;
    AssetDB* db = Singleton<AssetDB>::get();
    if (db == nullptr) return result;
    const AssetEntry* entry = db->get_entry(material);
    // The size has to match exactly because the whole struct is copied byte for byte; a shorter
    // buffer would be read past its end.
    if (entry->status == EAssetStatus::Ready && entry->data.data != nullptr &&
        entry->data.size == sizeof(MaterialAsset)) {
        std::memcpy(static_cast<void*>(&result), entry->data.data, sizeof result);
    } else {
        // Nothing to copy: the record keeps the defaults.
        QEL_REPORT("Rendering Scene: Failed to fetch material.");
    }
    // Applied even when the material fell back to its defaults. An override that cannot be read is
    // reported and leaves the values as they are.
    if (override != 0) {
        const DataBuffer* data = db->get_ready_buffer(override);
        if (data->data == nullptr || data->size != sizeof(MaterialAsset)) {
            QEL_REPORT("Rendering Scene: Failed to query material override");
        } else {
            MaterialAsset values;
            std::memcpy(static_cast<void*>(&values), data->data, sizeof values);
            apply_material_override(result, values);
        }
    }
    return result;
}

void SceneMaterials::pack_sampler(const MaterialAsset& material, TextureManager& textures, MaterialData& out) const {
    // add and refresh both come through here, so a changed sampler takes effect on refresh, unlike
    // a changed texture.
    out.samplerIndex = textures.sampler_index(material.sampler != 0 ? material.sampler : mDefaultSampler);
}

uint32_t SceneMaterials::add(AssetId material, AssetId override, TextureManager& textures) {
    if (material == 0) return kNoBindlessIndex;
    // The override is part of the key, so one material used with two overrides gets two records.
    const uint64_t key = hash_combine_u64(material, override);
    const uint32_t slot = mMaterialIndices.find_index(key);
    if (slot != decltype(mMaterialIndices)::kNoSlot) return mMaterialIndices.entry_at(slot).value;

    // Read before the insertion below enlarges the map; it equals the position that push_back
    // fills at the end.
    const uint32_t index = mMaterialIndices.size();
    mMaterialIndices[key] = index;
    const MaterialAsset values = resolve(material, override);

    MaterialData record;
    // Clears the reserved words, which none of the packing steps write.
    std::memset(static_cast<void*>(&record), 0, sizeof record);
    pack_material_values(values, record);
    // Registration order albedo, normal, ARM, emission; the record keeps albedo, ARM, normal,
    // emission.
    record.albedoTexture = textures.texture_2d_index(values.albedoTexture);
    record.normalTexture = textures.texture_2d_index(values.normalTexture);
    record.armTexture = textures.texture_2d_index(values.armTexture);
    record.emissionTexture = textures.texture_2d_index(values.emissionTexture);
    pack_sampler(values, textures, record);
    // Counts filled slots, not distinct textures: one texture used for both albedo and emission
    // counts as 2.
    uint32_t textureCount = 0;
    for (uint32_t texture : {record.albedoTexture, record.armTexture, record.normalTexture, record.emissionTexture})
        textureCount += texture != kNoBindlessIndex ? 1u : 0u;
    if (textureCount > mMostTextures) mMostTextures = textureCount;
    mMaterials.push_back(record);
    QEL_ASSERT_MSG(mMaterials.size() == index + 1, "material records follow their indices");
    return index;
}

void SceneMaterials::refresh(AssetId material, AssetId override, TextureManager& textures) {
    const uint32_t slot = mMaterialIndices.find_index(hash_combine_u64(material, override));
    if (slot == decltype(mMaterialIndices)::kNoSlot) return;
    const uint32_t index = mMaterialIndices.entry_at(slot).value;
    if (index >= mMaterials.size()) return;
    const MaterialAsset values = resolve(material, override);
    // Packing in place preserves the texture indices, and with them mMostTextures. The change
    // reaches the GPU with the next upload.
    MaterialData& record = mMaterials[index];
    pack_material_values(values, record);
    pack_sampler(values, textures, record);
}

// Writes the whole table each time, 64 bytes per record, so 3 records take 192 bytes. The buffer's
// size is not checked here; the caller has to provide enough room.
void SceneMaterials::upload(CommandBuffer* cmdb, GraphicsBuffer* materials) const {
    const uint32_t n = mMaterials.size();
    if (n == 0 || materials == nullptr) return;
    GraphicsAPI::cmdb_update_buffer(cmdb, materials, 0, mMaterials.data(), uint64_t(n) * sizeof(MaterialData));
}

// The map and the list must be emptied together, since add takes the next index from the map's
// size and appends to the list. Indices handed out earlier no longer name their records.
void SceneMaterials::clear() {
    mMaterialIndices.clear();
    mMaterials.resize(0);
    mMostTextures = 0;
}

void SceneMaterials::release() {
    clear();
    // The sampler asset is left alone when the database is already gone; zeroing the id lets a
    // later init create it anew.
    if (mDefaultSampler != 0 && Singleton<AssetDB>::exists())
        Singleton<AssetDB>::get()->release_asset(mDefaultSampler, /* destroy= */ true);
    mDefaultSampler = 0;
}

}  // namespace qel
