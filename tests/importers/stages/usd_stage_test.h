// Test environment of the USD importer: the import-stage fixture, an embedded interpreter with the
// project's virtual environment on its path (started once per test program), Python snippets for
// fixtures that need OpenUSD to write them (.usdc, .usdz), and a record of each mesh as the import
// stage left it (vertices and triangles before packing reorders them).
#pragma once

#include <Python.h>

#include <array>
#include <string>
#include <vector>

#include "import_stage_test.h"
#include "importers/usd/usd_stage.h"

namespace qel::test {

struct ImportedMesh {
    std::vector<std::array<float, 3>> positions, normals;
    std::vector<std::array<float, 2>> uvs;
    SubmeshTriangles triangles;  // per submesh, vertex indices
    std::vector<AssetId> materials;

    // Triangles as position triples, submesh by submesh.
    std::vector<std::array<std::array<float, 3>, 3>> position_triangles() const {
        std::vector<std::array<std::array<float, 3>, 3>> out;
        for (const auto& submesh : triangles) {
            for (const Triangle& t : submesh) out.push_back({positions[t[0]], positions[t[1]], positions[t[2]]});
        }
        return out;
    }
    uint32_t triangle_count() const {
        uint32_t n = 0;
        for (const auto& submesh : triangles) n += uint32_t(submesh.size());
        return n;
    }
};

inline ImportedMesh& last_imported_mesh() {
    static ImportedMesh mesh;
    return mesh;
}

inline void recording_usd_meshlets(MeshAsset& mesh) {
    ImportedMesh& out = last_imported_mesh();
    out = ImportedMesh();
    for (const MeshVertex& v : mesh.mVertices) {
        out.positions.push_back(xyz(v.position()));
        out.normals.push_back(xyz(v.normal()));
        out.uvs.push_back(xy(v.uv()));
    }
    out.triangles = submesh_triangles(mesh);
    out.materials.assign(mesh.mMaterials.begin(), mesh.mMaterials.end());
    recording_build_meshlets(mesh);
}

// Runs Python source in the embedded interpreter; false (with the error printed) on an exception.
inline bool run_python(const std::string& code) {
    PyGILState_STATE state = PyGILState_Ensure();
    const bool ok = PyRun_SimpleString(code.c_str()) == 0;
    PyGILState_Release(state);
    return ok;
}

class UsdStageTest : public ImportStageTest {
protected:
    static void SetUpTestSuite() {
        static const bool started = usd_stage::start_embedded_python(QEL_USD_SITE_PACKAGES);
        ASSERT_TRUE(started);
    }
    void SetUp() override {
        ImportStageTest::SetUp();
        asset_import_ops().build_meshlets = &recording_usd_meshlets;
        last_imported_mesh() = ImportedMesh();
    }
    // Loads a USD file as a mesh asset.
    AssetId load_usd(const std::string& path, uint32_t flags = 0) { return load(path, EAssetType::Mesh, flags); }

    TempDir dir;
};

// A .usda layer: the header's metadata, then the body.
inline std::string usda(const std::string& metadata, const std::string& body) {
    return "#usda 1.0\n(\n" + metadata + "\n)\n" + body;
}

}  // namespace qel::test
