// SceneMaterialStandIn: the rendering scene's material numbering until the scene's material set
// (records packed from the material assets, their textures and overrides) takes its place with
// the same calls. Every distinct (material, override) pair gets the next index in order of first
// request and a 64-byte record at that index; material 0 is no material (kNoMaterial, nothing
// registered). The stand-in's records are all zero: no flags, no colours, no textures.
#pragma once

#include <cstdint>

#include "asset_system/scene/asset_types.h"
#include "core/hash.h"
#include "core/hash_map.h"
#include "core/vector.h"
#include "renderer/rendering_scene_records.h"

namespace qel {

inline constexpr uint32_t kMaterialRecordSize = 64;

class SceneMaterialStandIn {
public:
    struct Record {
        uint32_t words[kMaterialRecordSize / 4];  // word 0: flags (bit 0 opacity, 1 clipping, 2 sidedness)
    };
    static_assert(sizeof(Record) == kMaterialRecordSize);

    explicit SceneMaterialStandIn(Allocator& allocator) : mIndices(allocator), mRecords(allocator) {}

    uint32_t add_material(AssetId material, AssetId materialOverride) {
        if (material == 0) return scene_gpu::kNoMaterial;
        const uint64_t key = hash_combine_u64(material, materialOverride);
        const uint32_t slot = mIndices.find_index(key);
        if (slot != HashMap<uint64_t, uint32_t>::kNoSlot) return mIndices.entry_at(slot).value;
        const uint32_t index = mIndices.size();
        mIndices[key] = index;
        mRecords.emplace_back();
        return index;
    }
    // The record's flags word; 0 for kNoMaterial.
    uint32_t flags(uint32_t index) const { return index < mRecords.size() ? mRecords[index].words[0] : 0u; }
    uint32_t count() const { return mRecords.size(); }
    const Record* records() const { return mRecords.data(); }
    void clear() {
        mIndices.clear();
        mRecords.clear();
    }

private:
    HashMap<uint64_t, uint32_t> mIndices;
    Vector<Record> mRecords;
};

}  // namespace qel
