// Mesh assets with exactly the vertices, triangles and submeshes a test asks for, loaded through
// the asset database as OBJ files: while a SceneMeshes lives, the OBJ slots of the importer table
// build the mesh registered for the file's path (the file must exist; its content is not read),
// and the tangent and meshlet steps do nothing, so that a submesh keeps the triangle count it was
// given (also one that is not a multiple of 64). Scene files can place these meshes by path.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "asset_system/db/asset_db.h"
#include "asset_system/db/asset_import_ops.h"
#include "asset_system/db/mesh_asset.h"
#include "core/singleton.h"
#include "support/temp_dir.h"

namespace qel::test {

class SceneMeshes {
public:
    using Builder = std::function<void(MeshAsset&)>;

    // Needs the asset system running; installs the doubles (the previous slots come back at
    // destruction).
    SceneMeshes() : mSaved(asset_import_ops()) {
        registry() = this;
        AssetImportOps& ops = asset_import_ops();
        ops.obj_load = &load;
        ops.obj_import = &import;
        ops.compute_tangents = &nothing;
        ops.build_meshlets = &nothing;
    }
    ~SceneMeshes() {
        if (Singleton<AssetDB>::exists()) asset_import_ops() = mSaved;
        registry() = nullptr;
    }
    SceneMeshes(const SceneMeshes&) = delete;
    SceneMeshes& operator=(const SceneMeshes&) = delete;

    // Registers the mesh of `file` (written empty into the temporary folder) and returns the
    // file's path; a scene refers to it by that path.
    std::string define(const std::string& file, Builder builder) {
        const std::string path = mTemp.write(file, "");
        mBuilders[canonical(path)] = std::move(builder);
        return path;
    }
    // define, then the mesh asset is created and loaded now; its id (the caller releases it).
    AssetId load_now(const std::string& file, Builder builder) {
        const std::string path = define(file, std::move(builder));
        DataBuffer empty{};
        return Singleton<AssetDB>::get()->create_asset(path.c_str(), EAssetType::Mesh, &empty, 0, /* loadNow= */ true);
    }
    const std::string& folder() const { return mTemp.path(); }
    std::string write(const std::string& file, const std::string& text) { return mTemp.write(file, text); }

    // `vertices` vertices with distinct contents (vertex i: position (i, 2i + 1, -i), uv, colour i)
    // and one submesh per entry of `submeshTriangles`, triangle k of the mesh being
    // (k, k + 1, k + 2) modulo the vertex count; every submesh's material is `material`.
    static Builder numbered(uint32_t vertices, std::vector<uint32_t> submeshTriangles, AssetId material = 0) {
        return [=](MeshAsset& mesh) {
            mesh.mVertices.resize(vertices);
            for (uint32_t i = 0; i < vertices; ++i) {
                MeshVertex& v = mesh.mVertices[i];
                v.set_position({float(i), float(2 * i + 1), -float(i)});
                v.set_normal({0.0f, 1.0f, 0.0f});
                v.set_uv({float(i) * 0.5f, 1.0f});
                v.mColor = i | 0xFF000000u;
            }
            uint32_t start = 0;
            for (uint32_t t : submeshTriangles) {
                for (uint32_t k = start; k < start + t; ++k) {
                    for (uint32_t c = 0; c < 3; ++c) mesh.mIndices.push_back(vertices > 0 ? (k + c) % vertices : 0);
                }
                mesh.mSubmeshes.push_back(SubmeshRange{start, start + t, t});
                mesh.mMaterials.push_back(material);
                start += t;
            }
        };
    }

private:
    static SceneMeshes*& registry() {
        static SceneMeshes* current = nullptr;
        return current;
    }
    static bool load(const char* path, const char*, DataBuffer* payload) {
        SceneMeshes* self = registry();
        if (self == nullptr) return false;
        auto it = self->mBuilders.find(canonical(path));
        if (it == self->mBuilders.end()) return false;
        Allocator& allocator = Singleton<AssetDB>::get()->allocator();
        MeshAsset* mesh = allocator_new<MeshAsset>(allocator, allocator);
        it->second(*mesh);
        *payload = DataBuffer{uint32_t(sizeof(MeshAsset)), mesh};
        return true;
    }
    static std::string canonical(const std::string& path) {
        std::error_code ignored;
        return std::filesystem::weakly_canonical(path, ignored).string();
    }
    static bool import(const char*, bool, DataBuffer*) { return true; }
    static void nothing(MeshAsset&) {}

    AssetImportOps mSaved;
    TempDir mTemp;
    std::map<std::string, Builder> mBuilders;
};

// The vertices of a test mesh (position, normal, uv, tangent and colour) into a mesh record.
template <typename TestMesh>
void copy_vertices(const TestMesh& m, MeshAsset& mesh) {
    mesh.mVertices.resize(uint32_t(m.vertices.size()));
    for (size_t i = 0; i < m.vertices.size(); ++i) {
        mesh.mVertices[i].set_position(m.vertices[i].position);
        mesh.mVertices[i].set_normal(m.vertices[i].normal);
        mesh.mVertices[i].set_uv(m.vertices[i].uv);
        mesh.mVertices[i].set_tangent(m.vertices[i].tangent);
        mesh.mVertices[i].mColor = m.vertices[i].color;
    }
}

// A test mesh (vertices with position, normal, uv, tangent and colour; a triangle index list) as an
// asset: one submesh padded with degenerate triangles to whole meshlets, with the given material
// (0: none).
template <typename TestMesh>
SceneMeshes::Builder padded_mesh_asset(const TestMesh& m, AssetId material = 0) {
    return [m, material](MeshAsset& mesh) {
        copy_vertices(m, mesh);
        const uint32_t triangles = (uint32_t(m.triangles.size() / 3) + 63) / 64 * 64;
        for (uint32_t i = 0; i < triangles * 3; ++i) mesh.mIndices.push_back(i < m.triangles.size() ? m.triangles[i] : 0u);
        mesh.mSubmeshes.push_back(SubmeshRange{0, triangles, triangles});
        mesh.mMaterials.push_back(material);
    };
}

}  // namespace qel::test
