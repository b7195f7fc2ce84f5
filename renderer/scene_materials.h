// SceneMaterials: the material records of a rendering scene ("_MaterialBuffer"), one per
// (material asset, override asset) pair met while the scene is built, with the bindless indices
// of their textures and sampler taken from the scene's TextureManager.
//
// A record is made from a copy of the material asset with the override applied field by field
// (the override's `properties` bits), then packed. Its four texture indices are resolved once,
// when the record is made (registered in the order albedo, normal, ARM, emission; stored in the
// order albedo, ARM, normal, emission); a refresh repacks everything else. A material without a
// sampler takes the sampler asset "default_sampler", which init registers first so that it holds
// bindless sampler index 0 (after a TextureManager clear it gets its index from the first
// material without a sampler). A material asset that is not Ready is reported and packed from
// the record's defaults.
//
// The shader-side mirror is shaders/include/material_data.glsl.
#pragma once

#include <cstddef>
#include <cstdint>

#include "asset_system/db/texture_manager.h"
#include "asset_system/scene/scene_records.h"
#include "core/hash_map.h"
#include "core/math_types.h"
#include "core/vector.h"

namespace qel {

struct CommandBuffer;
struct GraphicsBuffer;

// Flags of MaterialData: bit 0 transparent, bit 1 alpha clipping, bit 2 double-sided, bits 3-4
// the normal mode (0 flip, 1 mirror, 2 off), bit 5 anisotropy; the other bits zero.
inline constexpr uint32_t kMaterialTransparent = 1u;
inline constexpr uint32_t kMaterialClip = 2u;
inline constexpr uint32_t kMaterialDoubleSided = 4u;

struct MaterialData {
    uint32_t flags;            // 0
    uint32_t albedo;           // 4: RGBA8, red in bits 0-7: albedoColor x 255 truncated
    float3 emission;           // 8
    uint32_t surface;          // 20: bytes roughness, metalness, cutoff (x 255 truncated) and
                               //     anisotropy (clamp(a x 0.5 + 0.5, 0, 1) x 255 truncated)
    uint32_t reserved0;        // 24: zero
    uint32_t albedoTexture;    // 28: bindless 2D index, kNoBindlessIndex for none
    uint32_t armTexture;       // 32
    uint32_t normalTexture;    // 36
    uint32_t emissionTexture;  // 40
    uint32_t samplerIndex;     // 44: bindless sampler index
    float2 uvScale;            // 48
    uint32_t reserved1[2];     // 56: zero
};
static_assert(sizeof(MaterialData) == 64, "MaterialData is a GPU record of 64 bytes");
static_assert(offsetof(MaterialData, surface) == 20 && offsetof(MaterialData, albedoTexture) == 28 &&
              offsetof(MaterialData, samplerIndex) == 44 && offsetof(MaterialData, uvScale) == 48);

// Records the forward programs read as a uniform block (shaders/include/material_table.glsl): a
// scene with more, or a device whose uniform bindings cover less than the block, is drawn with
// the programs that read the storage buffer.
inline constexpr uint32_t kUniformMaterialRecords = 1024;
inline constexpr uint64_t kUniformMaterialBytes = uint64_t(kUniformMaterialRecords) * sizeof(MaterialData);
static_assert(kUniformMaterialBytes == 65536, "the uniform material block is 64 KiB");
// Whether a table of `records` fits the uniform block.
constexpr bool fits_uniform_material_block(uint64_t records) { return records <= kUniformMaterialRecords; }

// `value` x 255 truncated toward zero, for a value in [0, 1]; values outside (NaN included) are
// clamped into it first, so that every input gives a byte.
uint32_t unorm8_truncated(float value);

// Copies into `material` every field whose bit is set in `override.properties`, with the two
// coupled rules: a non-zero ARM texture brought without the metalness bit sets metalness 1, a
// non-zero emission texture brought without the emission bit sets emission (1, 1, 1).
void apply_material_override(MaterialAsset& material, const MaterialAsset& override);

// Packs everything but the four texture indices (left as they are) and the sampler index.
void pack_material_values(const MaterialAsset& material, MaterialData& out);

class SceneMaterials {
public:
    explicit SceneMaterials(Allocator& allocator);
    ~SceneMaterials();
    SceneMaterials(const SceneMaterials&) = delete;
    SceneMaterials& operator=(const SceneMaterials&) = delete;

    // Creates the sampler asset "default_sampler" and registers it with `textures`; any index but
    // 0 is reported ("RenderingScene: A sampler was already present in the bindless list.").
    void init(TextureManager& textures);

    // The record index of the pair, making and packing the record on first use; kNoBindlessIndex
    // (no record) for material 0.
    uint32_t add(AssetId material, AssetId override, TextureManager& textures);
    // Repacks the record of a registered pair from the current assets (texture indices kept);
    // a pair never added does nothing.
    void refresh(AssetId material, AssetId override, TextureManager& textures);
    // Records the write of every record into `materials` at offset 0, the bytes taken now
    // (cmdb_update_buffer), so that each recording of several images keeps its own; nothing
    // without records or buffer.
    void upload(CommandBuffer* cmdb, GraphicsBuffer* materials) const;

    // Forgets every pair and record (storage kept); the default sampler stays.
    void clear();
    // clear, then releases "default_sampler" (destroying it) and forgets its id.
    void release();

    uint32_t count() const { return mMaterials.size(); }
    // Whether any record names a texture (an index other than kNoBindlessIndex).
    bool any_texture() const { return mMostTextures > 0; }
    // The most textures one record names (0 to 4).
    uint32_t most_textures() const { return mMostTextures; }
    const MaterialData& record(uint32_t index) const { return mMaterials[index]; }
    const Vector<MaterialData>& records() const { return mMaterials; }
    AssetId default_sampler() const { return mDefaultSampler; }

private:
    // A copy of the material asset (the record defaults when it is not Ready, reported) with the
    // override applied (an override without ready data is reported and skipped).
    MaterialAsset resolve(AssetId material, AssetId override) const;
    void pack_sampler(const MaterialAsset& material, TextureManager& textures, MaterialData& out) const;

    Allocator* mAllocator;
    HashMap<uint64_t, uint32_t> mMaterialIndices;  // hash_combine_u64(material, override) -> index
    Vector<MaterialData> mMaterials;
    uint32_t mMostTextures = 0;
    AssetId mDefaultSampler = 0;
};

}  // namespace qel
