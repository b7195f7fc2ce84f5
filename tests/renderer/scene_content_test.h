// Test environment of the rendering scene's non-geometry content (materials, lights, environment
// maps, gaussian splats, the voxel light field): the GPU asset fixture with the asset system
// started with two importer doubles, and helpers that build scene instances entity by entity.
//
// - ply_import: a ".ply" file holding a decimal count n gives n splats; splat k has position
//   (k + 1, 2k, -k), rotation identity, scale (1, 1, 1), opacity 0.5 and SH slot s channel c
//   set to (k + 1) / 8 + s / 16 - c / 4 (as halves). A count followed by "bare" gives n default
//   splats, filled no further.
// - SparseGrid stages: a file named "grid_<nodes>_<voxels>_<tag>" loads an octree of that many
//   nodes and voxels with byte patterns seeded by the tag; any other name fails.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "asset_gpu/gpu_asset_test.h"
#include "asset_system/db/asset_import_ops.h"
#include "asset_system/db/scene_instance.h"
#include "core/half.h"
#include "importers/gaussian_splat.h"
#include "support/engine_test_env.h"
#include "support/temp_dir.h"

namespace qel::test {

inline GaussianSplat test_splat(uint32_t k) {
    GaussianSplat splat;
    splat.position = float3(float(k + 1), float(2 * k), -float(k));
    splat.scale = float3(1.0f, 1.0f, 1.0f);
    for (uint32_t s = 0; s < kSplatShSlots; ++s) {
        const float base = float(k + 1) / 8.0f + float(s) / 16.0f;
        splat.sh[s] = half3{float_to_half(base), float_to_half(base - 0.25f), float_to_half(base - 0.5f)};
    }
    splat.opacity = 0.5f;
    return splat;
}

inline bool count_splats(const uint8_t* data, uint32_t size, GaussianFieldData* field) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const uint32_t n = uint32_t(std::strtoul(text.c_str(), nullptr, 10));
    field->mSplats.resize(n);
    if (field->mSplats.size() != n) return false;
    if (text.find("bare") != std::string::npos) return true;
    for (uint32_t k = 0; k < n; ++k) field->mSplats[k] = test_splat(k);
    return true;
}

// Puts the SparseGrid stages of the test grids in place of the type's stages
// (scene_content_doubles.cpp, a unit of its own: the voxel light-field headers and the texture
// headers each declare a BufferSerializer).
void register_test_grids();
// The node and voxel bytes of a test grid.
std::vector<uint8_t> test_grid_node_bytes(uint32_t nodes, uint32_t tag);
std::vector<uint8_t> test_grid_voxel_bytes(uint32_t voxels, uint32_t tag);

class SceneContentTest : public GpuAssetTest {
protected:
    bool start_with_system() const override { return false; }

    void SetUp() override {
        GpuAssetTest::SetUp();
        if (HasFatalFailure()) return;
        AssetImportOps ops;
        ops.ply_import = count_splats;
        ops.vlf_register_asset_type = register_test_grids;
        startup_asset_system(heap(), QEL_ASSETS_DIR, mDevice, nullptr, &ops);
        mLog.take();
    }
    LightEntity& add_light(const LightAsset& light) {
        auto* entity = allocator_new<LightEntity>(heap());
        entity->light = light;
        mScene.lights.push_back(entity);
        return *entity;
    }
    EnvironmentMapEntity& add_environment(const EnvironmentMapAsset& environment) {
        auto* entity = allocator_new<EnvironmentMapEntity>(heap());
        entity->environmentMap = environment;
        mScene.environmentMaps.push_back(entity);
        return *entity;
    }
    LightFieldEntity& add_light_field(ELightFieldType type, AssetId asset) {
        auto* entity = allocator_new<LightFieldEntity>(heap());
        entity->lightField.type = type;
        entity->lightField.uri = asset;
        mScene.lightFields.push_back(entity);
        return *entity;
    }

    // A gaussian field of n splats, loaded.
    AssetId load_splats(uint32_t n) {
        const std::string path = mTemp.write(("splats_" + std::to_string(n) + ".ply").c_str(), std::to_string(n));
        const DataBuffer empty{};
        return db().create_asset(path.c_str(), EAssetType::GaussianField, &empty, 0, /* loadNow= */ true);
    }
    AssetId load_grid(const char* name) {
        const DataBuffer empty{};
        return db().create_asset(name, EAssetType::SparseGrid, &empty, 0, /* loadNow= */ true);
    }
    // A material asset holding exactly `record`.
    AssetId memory_material(const char* name, const MaterialAsset& record) {
        MaterialAsset copy = record;
        const DataBuffer data{uint32_t(sizeof copy), &copy};
        return db().create_asset((std::string("mem:") + name).c_str(), EAssetType::Material, &data, 0,
                                 /* loadNow= */ true);
    }

    SceneInstance mScene{heap()};  // frees its entities
    TempDir mTemp;
};

// Little-endian writers into an expected byte image.
inline void put_u32(std::vector<uint8_t>& bytes, size_t offset, uint32_t v) { std::memcpy(&bytes[offset], &v, 4); }
inline void put_f32(std::vector<uint8_t>& bytes, size_t offset, float v) { std::memcpy(&bytes[offset], &v, 4); }
inline void put_f32x3(std::vector<uint8_t>& bytes, size_t offset, float x, float y, float z) {
    put_f32(bytes, offset, x);
    put_f32(bytes, offset + 4, y);
    put_f32(bytes, offset + 8, z);
}
inline void put_u16(std::vector<uint8_t>& bytes, size_t offset, uint16_t v) { std::memcpy(&bytes[offset], &v, 2); }
inline uint32_t get_u32(const std::vector<uint8_t>& bytes, size_t offset) {
    uint32_t v;
    std::memcpy(&v, &bytes[offset], 4);
    return v;
}
inline float get_f32(const std::vector<uint8_t>& bytes, size_t offset) {
    float v;
    std::memcpy(&v, &bytes[offset], 4);
    return v;
}

}  // namespace qel::test
