// Binary STL files through the mesh stages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "import_stage_test.h"
#include "importers/stl_importer.h"

using namespace qel;
using namespace qel::test;

namespace {

using StlImport = ImportStageTest;

// Builds binary STL files in memory, writes them to a temporary directory and checks the mesh
// asset, or the refusal, that comes out of loading them. stl_bytes lays a file out from Facet
// records, so a case can state a count or a length that disagrees with its facets. The tests load
// through the fixture, look at the mesh and the log, then release the asset with destroy set
// before going on. The last test loads two model files from models_dir() instead of generated
// bytes.
struct Facet {
    float normal[3];
    float corners[3][3];
};

// 80 header bytes, the count, the facets, then `extra` bytes.
std::string stl_bytes(uint32_t count, const std::vector<Facet>& facets, uint32_t extra = 0) {
    std::string bytes(80, 'h');
    bytes.append(reinterpret_cast<const char*>(&count), 4);
    for (const Facet& f : facets) {
        bytes.append(reinterpret_cast<const char*>(f.normal), 12);
        bytes.append(reinterpret_cast<const char*>(f.corners), 36);
        // The attribute bytes that close a facet: 12 + 36 + 2 makes 50 bytes, so a file of one
        // facet has 80 + 4 + 50 = 134. Appending the struct whole would give 48 a facet.
        bytes.append(2, '\0');
    }
    bytes.append(extra, 'x');
    return bytes;
}

// The first corner has three different coordinates, so a swapped or negated axis shows up in the
// expected positions.
const Facet kFacet{{0, 0, 1}, {{1, 2, 3}, {4, 5, 6}, {7, 8, 10}}};

}  // namespace

TEST_F(StlImport, one_facet_gives_three_unshared_vertices_in_file_order) {
    TempDir dir;
    for (bool convert : {false, true}) {
        SCOPED_TRACE(convert);
        const std::string path = dir.write(convert ? "c.stl" : "a.stl", stl_bytes(1, {kFacet}));
        ASSERT_EQ(stl_bytes(1, {kFacet}).size(), 134u);
        const AssetId id = load(path, EAssetType::Mesh, convert ? uint32_t(EMeshLoadFlags::ConvertAxis) : 0u);
        const MeshAsset* mesh = ready_mesh(id);
        ASSERT_NE(mesh, nullptr);
        ASSERT_EQ(mesh->mVertices.size(), 3u);
        const float3 first = mesh->mVertices[0].position();
        const float3 normal = mesh->mVertices[0].normal();
        // With conversion the file is taken as z-up and (x, y, z) becomes (y, z, x): (1, 2, 3)
        // gives (2, 3, 1). Without it the result is (-z, y, x), so the same corner gives (-3, 2,
        // 1).
        if (convert) {
            EXPECT_EQ(xyz(first), xyz(float3(2, 3, 1)));
            EXPECT_EQ(xyz(normal), xyz(float3(0, 1, 0)));
        } else {
            EXPECT_EQ(xyz(first), xyz(float3(-3, 2, 1)));
            EXPECT_EQ(xyz(normal), xyz(float3(-1, 0, 0)));
        }
        // STL has no texture coordinates; the three corners get fixed ones, in file order.
        EXPECT_EQ(xy(mesh->mVertices[0].uv()), xy(float2(0, 0)));
        EXPECT_EQ(xy(mesh->mVertices[1].uv()), xy(float2(1, 0)));
        EXPECT_EQ(xy(mesh->mVertices[2].uv()), xy(float2(0, 1)));
        ASSERT_EQ(triangles_before_packing().size(), 1u);
        EXPECT_EQ(triangles_before_packing()[0], (std::vector<Triangle>{{0, 1, 2}}));
        ASSERT_EQ(mesh->mMaterials.size(), 1u);
        EXPECT_EQ(mesh->mMaterials[0], make_asset_id("default", EAssetType::Material));
        db().release_asset(id, true);
    }
    EXPECT_TRUE(log().empty());
}

TEST_F(StlImport, two_facets_sharing_a_corner_keep_six_vertices) {
    TempDir dir;
    Facet second = kFacet;
    // Corners 0 and 2 stay equal to the first facet's, so merging equal corners would give fewer
    // than six vertices.
    second.corners[1][0] = 40;
    const AssetId id = load(dir.write("two.stl", stl_bytes(2, {kFacet, second})), EAssetType::Mesh);
    const MeshAsset* mesh = ready_mesh(id);
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->mVertices.size(), 6u);
    db().release_asset(id, true);
}

TEST_F(StlImport, malformed_files_are_refused_with_their_message) {
    TempDir dir;
    std::string zeroCount = stl_bytes(0, {});
    // 85,899,346 facets: n x 50 + 84 is 88 modulo 2^32, the size of this file.
    std::string wrapping = stl_bytes(85899346u, {}, 4);
    ASSERT_EQ(wrapping.size(), 88u);
    struct Case {
        const char* file;
        std::string bytes;
        std::string message;  // %s = the path
    };
    // 83 bytes is one short of the 84 that the header and the count take.
    const Case cases[] = {
        {"short.stl", std::string(83, 'h'), "Invalid STL data in file: %s"},
        {"empty.stl", zeroCount, "STL file contains no triangles: %s"},
        {"padded.stl", stl_bytes(1, {kFacet}, 1),
         "STL file size unexpected (135 instead of 134): either it's an ASCII STL (unsupported) or corrupted binary: %s"},
        {"wrapping.stl", wrapping,
         "STL file size unexpected (88 instead of 4294967384): either it's an ASCII STL (unsupported) or corrupted "
         "binary: %s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir.write(c.file, c.bytes);
        const AssetId id = load(path, EAssetType::Mesh);
        EXPECT_EQ(status(id), EAssetStatus::Failed);
        EXPECT_EQ(db().get_entry(id)->result, EAssetResult::InvalidData);
        // The path is known at run time, so it is put in place of %s before the whole line is
        // compared.
        std::string message = c.message;
        message.replace(message.find("%s"), 2, path);
        EXPECT_TRUE(log().only(log_line("WARNING", "ASSETDB", message)));
        db().release_asset(id, true);
    }
}

TEST_F(StlImport, real_binary_spider_loads_and_the_ascii_one_is_refused) {
    const std::string binary = models_dir() + "/STL/Spider_binary.stl";
    const AssetId id = load(binary, EAssetType::Mesh);
    const MeshAsset* mesh = ready_mesh(id);
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->mVertices.size(), 4104u);  // no welding without SmoothNormals
    db().release_asset(id, true);

    // Welded and smoothed, as a scene asks for every STL file.
    const AssetId smooth = load(binary, EAssetType::Mesh, uint32_t(EMeshLoadFlags::SmoothNormals));
    const MeshAsset* welded = ready_mesh(smooth);
    ASSERT_NE(welded, nullptr);
    EXPECT_LT(welded->mVertices.size(), 4104u);
    db().release_asset(smooth, true);
    EXPECT_TRUE(log().empty());

    const std::string ascii = models_dir() + "/STL/Spider_ascii.stl";
    const AssetId refused = load(ascii, EAssetType::Mesh);
    EXPECT_EQ(status(refused), EAssetStatus::Failed);
    // The size of the ASCII file and the count read out of its text are not fixed here, so the
    // message is matched up to its opening bracket.
    EXPECT_TRUE(logged_prefix(log_line("WARNING", "ASSETDB", "STL file size unexpected (")));
    db().release_asset(refused, true);
}
