// Test environment of the importers behind the asset stages: the memory system with a tracking
// allocator, the thread registered, the StringCache, a CaptureLogger, and the asset system started
// with the table a module fills (fill_import_ops). Every test ends with the asset system shut
// down, the scratch allocator back where it started and no block left.
//
// Two test hooks: the meshlet slot records each mesh's triangles before packing (for the
// packed-mesh checker), and texture assets load through a stand-in stage (the texture stages are
// not part of these tests): a file that exists, an in-memory texture or an ARM composite becomes
// Ready with the first bytes of its source (up to 8) as payload; a missing file fails.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "asset_system/db/asset_loaders.h"
#include "asset_system/db/asset_system.h"
#include "importers/meshlet_builder.h"
#include "importers/stages/mesh_asset_stages.h"
#include "support/capture_logger.h"
#include "support/engine_test_env.h"
#include "support/packed_mesh_check.h"
#include "support/temp_dir.h"

namespace qel::test {

inline SubmeshTriangles& triangles_before_packing() {
    static SubmeshTriangles triangles;
    return triangles;
}

inline void recording_build_meshlets(MeshAsset& mesh) {
    triangles_before_packing() = submesh_triangles(mesh);
    build_meshlets(mesh);
}

inline EAssetResult stand_in_texture_stage(const char* name, AssetEntry* entry, uint32_t) {
    uint8_t head[8] = {};
    uint32_t size = 0;
    if ((entry->flags & uint32_t(ETextureLoadFlags::InMemory)) != 0) {
        size = entry->data.size < 8 ? entry->data.size : 8;
        if (size > 0) std::memcpy(head, entry->data.data, size);  // the creator's bytes must still be alive
    } else if ((entry->flags & uint32_t(ETextureLoadFlags::ArmComposite)) == 0) {
        FILE* file = std::fopen(name, "rb");
        if (file == nullptr) return EAssetResult::URINotFound;
        size = uint32_t(std::fread(head, 1, sizeof head, file));
        std::fclose(file);
    }
    void* block = asset_db_allocator().allocate(8, 8);
    std::memcpy(block, head, 8);
    entry->data = DataBuffer{size, block};
    return EAssetResult::Success;
}

class ImportStageTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        mLog = new CaptureLogger();
        AssetImportOps ops;
        fill_import_ops(ops);
        ops.build_meshlets = &recording_build_meshlets;
        startup_asset_system(heap(), "resources", nullptr, nullptr, &ops);
        AssetTypeHandler* textures = db().get_type_handler(EAssetType::Texture);
        textures->stages.clear();
        textures->stages.push_back(&stand_in_texture_stage);
        textures->cacheRead = nullptr;
        textures->cacheWrite = nullptr;
        db().set_unload(EAssetType::Texture, &unload_payload_block);
        mLog->take();  // start-up reports the shader library these tests do without
    }
    void TearDown() override {
        if (Singleton<AssetDB>::exists()) shutdown_asset_system();
        delete mLog;
        triangles_before_packing().clear();
        EngineTest::TearDown();
    }

    static AssetDB& db() { return *Singleton<AssetDB>::get(); }
    CaptureLogger& log() { return *mLog; }

    // Creates and loads at once; the id (the entry through db().get_entry).
    AssetId load(const std::string& name, EAssetType type, uint32_t flags = 0) {
        const DataBuffer empty{};
        return db().create_asset(name.c_str(), type, &empty, flags, /* loadNow= */ true);
    }
    EAssetStatus status(AssetId id) { return db().get_entry(id)->status; }
    template <typename T>
    T* payload(AssetId id) {
        return static_cast<T*>(db().get_entry(id)->data.data);
    }
    // The Ready mesh of a file, checked against the packing invariants; null (with a failure)
    // when the asset is not Ready.
    const MeshAsset* ready_mesh(AssetId id) {
        EXPECT_EQ(status(id), EAssetStatus::Ready);
        const MeshAsset* mesh = status(id) == EAssetStatus::Ready ? payload<MeshAsset>(id) : nullptr;
        if (mesh != nullptr) {
            EXPECT_TRUE(packed_mesh_holds(*mesh, triangles_before_packing()));
        }
        return mesh;
    }
    // The material record of a Ready material asset.
    const MaterialAsset* material(AssetId id) {
        return status(id) == EAssetStatus::Ready ? payload<MaterialAsset>(id) : nullptr;
    }
    bool logged(const std::string& line) {
        for (const std::string& l : log().lines()) {
            if (l == line) return true;
        }
        return false;
    }
    bool logged_prefix(const std::string& prefix) {
        for (const std::string& l : log().lines()) {
            if (l.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }

private:
    CaptureLogger* mLog = nullptr;
};

inline std::string log_line(const char* level, const char* category, const std::string& text) {
    return std::string("[") + level + "][" + category + "] " + text;
}

// Vectors as arrays, for comparisons that print their values.
inline std::array<float, 2> xy(const float2& v) { return {v.x, v.y}; }
inline std::array<float, 3> xyz(const float3& v) { return {v.x, v.y, v.z}; }
inline std::array<float, 4> xyzw(const float4& v) { return {v.x, v.y, v.z, v.w}; }

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline const std::string& models_dir() {
    static const std::string dir = QEL_ASSIMP_MODELS_DIR;
    return dir;
}

}  // namespace qel::test
