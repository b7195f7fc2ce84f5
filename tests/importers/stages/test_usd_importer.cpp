// USD stages through the mesh and material stages, with OpenUSD's Python API in an embedded
// interpreter. Fixtures are written at test time: .usda by hand, .usdc by Usd.Stage.Export, .usdz
// by Sdf.ZipFileWriter.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "usd_stage_test.h"

using namespace qel;
using namespace qel::test;

namespace {

using UsdImport = UsdStageTest;
using Float3 = std::array<float, 3>;

// Writes small USD stages as text, loads them through the fixture and compares the mesh, the
// materials and the log with values worked out by hand. usda() joins stage metadata and prims into
// a file, the helpers here produce the prims, and last_imported_mesh() gives what the latest
// import handed on, so it must be checked or copied before the next load. Some tests also run
// Python in the embedded interpreter, where scripts share their variables from one run to the
// next. kMeters is authored because an unauthored metersPerUnit means 0.01 in USD.
const char* const kMeters = "    metersPerUnit = 1";

// One mesh prim: counts, indices, points, extra properties, no subdivision.
std::string mesh_prim(const std::string& name, const std::string& counts, const std::string& indices,
                      const std::string& points, const std::string& extra = "", const std::string& metadata = "") {
    // extra goes in as it stands before the closing brace, so its text must end with a newline.
    // metadata goes between the parentheses after the prim's name, which are left out when it is
    // empty. The scheme is authored as none because an unauthored one means Catmull-Clark, under
    // which the importer does not read authored normals.
    return "def Mesh \"" + name + "\" " + (metadata.empty() ? "" : "(\n" + metadata + "\n) ") + "{\n" +
           "    int[] faceVertexCounts = [" + counts + "]\n    int[] faceVertexIndices = [" + indices + "]\n" +
           "    point3f[] points = [" + points + "]\n    uniform token subdivisionScheme = \"none\"\n" + extra + "}\n";
}
const std::string kTriangle = mesh_prim("Tri", "3", "0, 1, 2", "(1, 2, 3), (4, 5, 6), (7, 8, 10)");
const std::string kQuadPoints = "(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)";

bool contains(const std::vector<Float3>& list, const Float3& v) {
    // The match is exact, at any place in the list, so a caller does not depend on the order of
    // vertices. Float equality takes -0 and 0 as equal, which matters because the axis change
    // negates zeros.
    return std::find(list.begin(), list.end(), v) != list.end();
}

TEST_F(UsdImport, UpAxisForcedConversionAndMetersPerUnitPlacePoints) {
    struct Case {
        const char* metadata;
        uint32_t flags;
        Float3 first;
    } cases[] = {
        {"    upAxis = \"Z\"\n    metersPerUnit = 1", 0, {2, 3, 1}},
        {"    upAxis = \"Y\"\n    metersPerUnit = 1", 0, {-3, 2, 1}},
        {"    upAxis = \"Y\"\n    metersPerUnit = 1", uint32_t(EMeshLoadFlags::ForceConvertAxis), {2, 3, 1}},
        {"    upAxis = \"Y\"\n    metersPerUnit = 1", uint32_t(EMeshLoadFlags::ConvertAxis), {-3, 2, 1}},
    };
    // k numbers the files axis0 to axis3 in the order of the cases. The warning checked after the
    // loop names axis3.usda, so the ConvertAxis case has to stay the fourth.
    int k = 0;
    for (const Case& c : cases) {
        const std::string path = dir.write("axis" + std::to_string(k++) + ".usda", usda(c.metadata, kTriangle));
        const MeshAsset* mesh = ready_mesh(load_usd(path, c.flags));
        ASSERT_NE(mesh, nullptr);
        // A Z-up stage maps (x, y, z) to (y, z, x), so (1, 2, 3) gives (2, 3, 1); a Y-up one maps
        // it to (-z, y, x), giving (-3, 2, 1). ForceConvertAxis applies the first mapping to a
        // Y-up stage, while ConvertAxis changes nothing and is warned of.
        EXPECT_TRUE(contains(last_imported_mesh().positions, c.first)) << c.metadata << " flags " << c.flags;
    }
    EXPECT_TRUE(logged(log_line("WARNING", "Mesh Loader",
                                "Mesh asset: " + dir.path("axis3.usda") +
                                    " - Direct axis conversion not allowed for USD files, the stage's upAxis is used.")));
    // Centimeters: (100, 0, 0) of a Y-up stage is (0, 0, 1).
    const std::string cm = dir.write(
        "cm.usda", usda("    upAxis = \"Y\"\n    metersPerUnit = 0.01",
                        mesh_prim("Tri", "3", "0, 1, 2", "(100, 0, 0), (0, 100, 0), (0, 0, 100)")));
    ASSERT_NE(ready_mesh(load_usd(cm)), nullptr);
    EXPECT_TRUE(contains(last_imported_mesh().positions, Float3{0, 0, 1}));
}

TEST_F(UsdImport, MirroredTransformFlipsWindingUnlessLeftHanded) {
    const std::string quad = mesh_prim("Q", "3", "0, 1, 2", "(0, 0, 0), (1, 0, 0), (0, 1, 0)");
    // Loads one stage and returns the corner positions of its first triangle by value, so that the
    // stages can be compared after later loads have replaced the last imported mesh.
    auto first_triangle = [&](const std::string& name, const std::string& body) {
        const std::string path = dir.write(name, usda(kMeters, body));
        EXPECT_NE(ready_mesh(load_usd(path)), nullptr) << name;
        return last_imported_mesh().position_triangles().at(0);
    };
    const auto plain = first_triangle("plain.usda", "def Xform \"X\" {\n" + quad + "}\n");
    const std::string mirror = "    double3 xformOp:scale = (-1, 1, 1)\n    uniform token[] xformOpOrder = [\"xformOp:scale\"]\n";
    const auto mirrored = first_triangle("mirror.usda", "def Xform \"X\" {\n" + mirror + quad + "}\n");
    // (a, c, b): the second and third corners swap.
    auto unmirror = [](Float3 p) { return Float3{p[0], p[1], -p[2]}; };  // x maps to the engine's -z
    // unmirror undoes the scale so that a mirrored corner can be compared with the plain one. For
    // (1, 0, 0): mirrored it is (-1, 0, 0), in engine axes (0, 0, -1), and negating z gives the
    // plain (0, 0, 1). A mirror reverses the facing of a triangle, and swapping two corners
    // restores it.
    EXPECT_EQ(unmirror(mirrored[0]), plain[0]);
    EXPECT_EQ(unmirror(mirrored[1]), plain[2]);
    EXPECT_EQ(unmirror(mirrored[2]), plain[1]);
    const std::string leftQuad = mesh_prim("Q", "3", "0, 1, 2", "(0, 0, 0), (1, 0, 0), (0, 1, 0)",
                                           "    uniform token orientation = \"leftHanded\"\n");
    const auto left = first_triangle("left.usda", "def Xform \"X\" {\n" + mirror + leftQuad + "}\n");
    // A left-handed mesh needs the swap when there is no mirror; with one the two reversals cancel
    // and the authored order a, b, c is kept.
    EXPECT_EQ(unmirror(left[1]), plain[1]);
    EXPECT_EQ(unmirror(left[2]), plain[2]);
}

TEST_F(UsdImport, NormalsByInterpolationAndGeneratedFallback) {
    const std::string faceVarying = mesh_prim("Q", "4", "0, 1, 2, 3", kQuadPoints,
                                              "    normal3f[] normals = [(0, 0, 1), (0, 0, 1), (0, 0, 1), (0, 0, 1)] (\n"
                                              "        interpolation = \"faceVarying\"\n    )\n");
    ASSERT_NE(ready_mesh(load_usd(dir.write("fv.usda", usda(kMeters, faceVarying)))), nullptr);
    EXPECT_EQ(last_imported_mesh().positions.size(), 4u);  // one normal element per corner
    // Z normal of a Y-up stage: (0, 0, 1) maps to (-1, 0, 0).
    for (const Float3& n : last_imported_mesh().normals) EXPECT_EQ(n, (Float3{-1, 0, 0}));

    // Uniform: two faces over shared points keep their own normal each; constant: one element.
    const std::string two = "(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (2, 0, 0), (2, 1, 0)";
    // The second face, 1 4 5 2, shares an edge with the first. Corners merge when their point and
    // normal agree, so two different normals give 6 + 2 = 8 vertices and the constant one further
    // down gives 6.
    const std::string uniform = mesh_prim("Q", "4, 4", "0, 1, 2, 3, 1, 4, 5, 2", two,
                                          "    normal3f[] normals = [(0, 0, 1), (0, 1, 0)] (\n"
                                          "        interpolation = \"uniform\"\n    )\n");
    ASSERT_NE(ready_mesh(load_usd(dir.write("uniform.usda", usda(kMeters, uniform)))), nullptr);
    EXPECT_EQ(last_imported_mesh().positions.size(), 8u);  // points 1 and 2 split by face
    EXPECT_TRUE(contains(last_imported_mesh().normals, Float3{0, 1, 0}));
    const std::string constant = mesh_prim("Q", "4, 4", "0, 1, 2, 3, 1, 4, 5, 2", two,
                                           "    normal3f[] normals = [(0, 0, 1)] (\n"
                                           "        interpolation = \"constant\"\n    )\n");
    ASSERT_NE(ready_mesh(load_usd(dir.write("constant.usda", usda(kMeters, constant)))), nullptr);
    EXPECT_EQ(last_imported_mesh().positions.size(), 6u);
    EXPECT_FALSE(logged_prefix("[INFO][USD Importer] Some meshes"));

    // An unauthored scheme is Catmull-Clark: authored normals are not read, fallbacks are made.
    std::string subdivided = faceVarying;
    // 45 is the length of the searched line with its newline; taking out more or fewer characters
    // would damage the text around it. Without the line the scheme is unauthored.
    subdivided.replace(subdivided.find("    uniform token subdivisionScheme = \"none\"\n"), 45, "");
    ASSERT_NE(ready_mesh(load_usd(dir.write("subdiv.usda", usda(kMeters, subdivided)))), nullptr);
    EXPECT_TRUE(logged(log_line("INFO", "USD Importer", "Some meshes had no usable normals, generating fallback normals.")));
    // The quad lies in the stage's XY plane, so a generated normal is plus or minus z, which is
    // the engine's x axis; the sign is left open.
    for (const Float3& n : last_imported_mesh().normals) EXPECT_NEAR(std::abs(n[0]), 1.0f, 1e-5f);
}

TEST_F(UsdImport, TextureCoordinatesFromATexCoordPrimvarNotNamedSt) {
    const std::string uvs = mesh_prim("Q", "4", "0, 1, 2, 3", kQuadPoints,
                                      "    texCoord2f[] primvars:uv = [(0, 0), (1, 0), (1, 1), (0.25, 0.75)] (\n"
                                      "        interpolation = \"vertex\"\n    )\n");
    ASSERT_NE(ready_mesh(load_usd(dir.write("uv.usda", usda(kMeters, uvs)))), nullptr);
    const auto& got = last_imported_mesh().uvs;
    // The v coordinate is turned over, 1 - v: (0.25, 0.75) is found as (0.25, 0.25) and (0, 0) as
    // (0, 1).
    EXPECT_NE(std::find(got.begin(), got.end(), std::array<float, 2>{0.25f, 0.25f}), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), std::array<float, 2>{0.0f, 1.0f}), got.end());
    // A plain float2 primvar is not a texture coordinate.
    const std::string plain = mesh_prim("Q", "4", "0, 1, 2, 3", kQuadPoints,
                                        "    float2[] primvars:other = [(0.5, 0.5), (1, 0), (1, 1), (0, 1)] (\n"
                                        "        interpolation = \"vertex\"\n    )\n");
    ASSERT_NE(ready_mesh(load_usd(dir.write("plain.usda", usda(kMeters, plain)))), nullptr);
    for (const auto& uv : last_imported_mesh().uvs) EXPECT_EQ(uv, (std::array<float, 2>{0, 0}));
}

TEST_F(UsdImport, HiddenGuideAndProxyMeshesAreSkippedAndInstancesPlacedEach) {
    // The visibility of HiddenParent is inherited, so Child must be skipped though it says nothing
    // itself. Proto is a class, an abstract prim, and its Piece counts where the instances
    // reference it; counted once more on its own it would make five triangles.
    const std::string body =
        mesh_prim("Hidden", "3", "0, 1, 2", "(9, 9, 9), (9, 9, 8), (9, 8, 9)", "    token visibility = \"invisible\"\n") +
        "def Xform \"HiddenParent\" {\n    token visibility = \"invisible\"\n" +
        mesh_prim("Child", "3", "0, 1, 2", "(9, 9, 9), (9, 9, 8), (9, 8, 9)") + "}\n" +
        mesh_prim("Guide", "3", "0, 1, 2", "(9, 9, 9), (9, 9, 8), (9, 8, 9)", "    uniform token purpose = \"guide\"\n") +
        mesh_prim("Proxy", "3", "0, 1, 2", "(9, 9, 9), (9, 9, 8), (9, 8, 9)", "    uniform token purpose = \"proxy\"\n") +
        mesh_prim("Render", "3", "0, 1, 2", "(0, 0, 0), (1, 0, 0), (0, 1, 0)", "    uniform token purpose = \"render\"\n") +
        "class Xform \"Proto\" {\n" + mesh_prim("Piece", "3", "0, 1, 2", "(0, 0, 0), (1, 0, 0), (0, 1, 0)") +
        "}\n";
    std::string instances;
    for (int i = 1; i <= 3; ++i) {
        // instanceable makes the three prims share one prototype, whose children a plain traversal
        // does not visit, so Piece has to be reached through each instance. The translations 10,
        // 20 and 30 on y tell the three apart.
        instances += "def Xform \"I" + std::to_string(i) + "\" (\n    instanceable = true\n    references = </Proto>\n) {\n" +
                     "    double3 xformOp:translate = (0, " + std::to_string(10 * i) +
                     ", 0)\n    uniform token[] xformOpOrder = [\"xformOp:translate\"]\n}\n";
    }
    ASSERT_NE(ready_mesh(load_usd(dir.write("skip.usda", usda(kMeters, body + instances)))), nullptr);
    const ImportedMesh& mesh = last_imported_mesh();
    EXPECT_EQ(mesh.triangle_count(), 4u);  // the render mesh and three instances
    for (const Float3& p : mesh.positions) EXPECT_LT(p[0], 9.0f);
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(contains(mesh.positions, Float3{0, float(10 * i), 0})) << i;
}

// Lights and cameras were dropped without a word (a lit stage rendered black in a scene without
// lights): the prims of every type the importer does not read are said once per stage, by type
// with their counts; meshes, their subsets and materials and the prims that group them are not.
TEST_F(UsdImport, WhatAStageHoldsBeyondMeshesAndMaterialsIsSaidOnce) {
    const std::string looks =
        "def Scope \"Looks\" {\n    def Material \"M\" {\n        def Shader \"S\" {\n        }\n    }\n}\n";
    // Sun is nested under an Xform and the others sit at the root, so the count has to cover the
    // whole hierarchy. The two SphereLight prims make one entry with the count 2, and the entries
    // come in alphabetical order of type.
    const std::string lit = "def Xform \"Rig\" {\n" + kTriangle + "    def DistantLight \"Sun\" {\n    }\n}\n" +
                            "def SphereLight \"A\" {\n}\ndef SphereLight \"B\" {\n}\ndef Camera \"View\" {\n}\n" +
                            "def Sphere \"Ball\" {\n}\n" + looks;
    ASSERT_NE(ready_mesh(load_usd(dir.write("lit.usda", usda(kMeters, lit)))), nullptr);
    const std::string said = log_line("WARNING", "USD Importer",
                                      "lit.usda: left out 1 Camera, 1 DistantLight, 1 Sphere, 2 SphereLight: the "
                                      "importer reads mesh prims and their materials only; lights and cameras belong "
                                      "in the scene file.");
    // take() hands over the lines and leaves the log empty, so the check after the second load
    // cannot meet the warning of the first.
    const std::vector<std::string> lines = log().take();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), said), 1);
    ASSERT_NE(ready_mesh(load_usd(dir.write("plain.usda", usda(kMeters, "def Xform \"X\" {\n" + kTriangle + "}\n" +
                                                                            looks)))),
              nullptr);
    EXPECT_FALSE(logged_prefix(log_line("WARNING", "USD Importer", "")));
}

TEST_F(UsdImport, InconsistentTopologyKeepsTheFacesBeforeIt) {
    const std::string points = "(0,0,0), (1,0,0), (1,1,0), (0,1,0), (2,0,0), (2,1,0), (3,0,0), (3,1,0), (4,0,0), (4,1,0)";
    // B's counts ask for 3 + 4 + 5 = 12 corners and ten indices are given. The triangle and the
    // quad use seven; the three left are too few for the last face, so it is dropped, and the quad
    // counts as two triangles.
    const std::string body = mesh_prim("A", "3", "0, 1, 2", "(0,0,5), (1,0,5), (0,1,5)") +
                             mesh_prim("B", "3, 4, 5", "0, 1, 2, 0, 1, 2, 3, 4, 5, 6", points);
    ASSERT_NE(ready_mesh(load_usd(dir.write("topo.usda", usda(kMeters, body)))), nullptr);
    EXPECT_EQ(last_imported_mesh().triangle_count(), 1u + 3u);  // mesh A, then B's triangle and quad
    EXPECT_TRUE(logged(log_line("WARNING", "USD Importer", "Mesh 1 has inconsistent face topology, truncating it.")));
}

// The connections are absolute paths, so this text must stand at the root of a stage under the
// name Looks, which bound() relies on too. Red authors no opacity, which is read as an alpha of 1.
const std::string kMaterials =
    "def Scope \"Looks\" {\n"
    "    def Material \"Red\" {\n"
    "        token outputs:surface.connect = </Looks/Red/Surface.outputs:surface>\n"
    "        def Shader \"Surface\" {\n"
    "            uniform token info:id = \"UsdPreviewSurface\"\n"
    "            color3f inputs:diffuseColor = (0.8, 0.2, 0.2)\n"
    "            float inputs:roughness = 0.3\n"
    "            float inputs:metallic = 0\n"
    "            token outputs:surface\n"
    "        }\n"
    "    }\n"
    "    def Material \"Blue\" {\n"
    "        token outputs:surface.connect = </Looks/Blue/Surface.outputs:surface>\n"
    "        def Shader \"Surface\" {\n"
    "            uniform token info:id = \"UsdPreviewSurface\"\n"
    "            color3f inputs:diffuseColor = (0, 0, 1)\n"
    "            token outputs:surface\n"
    "        }\n"
    "    }\n"
    "}\n";

std::string bound(const std::string& material) {
    // The line goes inside a prim's braces. The prims that use it here also list
    // MaterialBindingAPI in their apiSchemas, the schema a binding belongs to.
    return "    rel material:binding = </Looks/" + material + ">\n";
}

TEST_F(UsdImport, SubsetsAndMeshBindingsMakeOneSubmeshPerMaterial) {
    const std::string points = "(0,0,0), (1,0,0), (1,1,0), (0,1,0), (2,0,0), (2,1,0), (3,0,0), (3,1,0), (4,0,0), (4,1,0)";
    // Index 7 in S1 lies beyond Strip's four faces, 0 to 3, and has to be ignored: Blue ends up
    // with face 2 alone. Face 3 is in no subset and Strip has no binding of its own, so that face
    // falls to the default material.
    const std::string subsets =
        "    def GeomSubset \"S0\" (\n        prepend apiSchemas = [\"MaterialBindingAPI\"]\n    ) {\n"
        "        uniform token elementType = \"face\"\n        uniform token familyName = \"materialBind\"\n"
        "        int[] indices = [0, 1]\n" + bound("Red") + "    }\n"
        "    def GeomSubset \"S1\" (\n        prepend apiSchemas = [\"MaterialBindingAPI\"]\n    ) {\n"
        "        uniform token elementType = \"face\"\n        uniform token familyName = \"materialBind\"\n"
        "        int[] indices = [2, 7]\n" + bound("Blue") + "    }\n";
    const std::string body =
        kMaterials + mesh_prim("Strip", "4, 4, 4, 4", "0, 1, 2, 3, 1, 4, 5, 2, 4, 6, 7, 5, 6, 8, 9, 7", points, subsets) +
        mesh_prim("Other", "3", "0, 1, 2", "(0,0,1), (1,0,1), (0,1,1)", bound("Red"),
                  "    prepend apiSchemas = [\"MaterialBindingAPI\"]") +
        mesh_prim("Loose", "3", "0, 1, 2", "(0,0,2), (1,0,2), (0,1,2)");
    ASSERT_NE(ready_mesh(load_usd(dir.write("subsets.usda", usda(kMeters, body)))), nullptr);
    const ImportedMesh& mesh = last_imported_mesh();
    // Red (faces 0, 1 and the mesh Other), Blue (face 2), default (face 3 and the mesh Loose).
    ASSERT_EQ(mesh.materials.size(), 3u);
    // A quad makes two triangles: Red has 2 x 2 from Strip and 1 from Other, Blue has 2, and the
    // default has 2 from face 3 and 1 from Loose. Meshes with the same material share a submesh.
    EXPECT_EQ(mesh.triangles[0].size(), 4u + 1u);
    EXPECT_EQ(mesh.triangles[1].size(), 2u);
    EXPECT_EQ(mesh.triangles[2].size(), 2u + 1u);
    EXPECT_EQ(mesh.materials[2], make_asset_id("default", EAssetType::Material));
    const std::string red = "usd:subsets.usda#/Looks/Red:" + dir.path();
    EXPECT_EQ(mesh.materials[0], make_asset_id(red.c_str(), EAssetType::Material));
    // this-> is needed: the new variable is already in scope in its own initializer and would hide
    // the method material().
    const MaterialAsset* material = this->material(mesh.materials[0]);
    ASSERT_NE(material, nullptr);
    EXPECT_EQ(xyzw(material->albedoColor), (std::array<float, 4>{0.8f, 0.2f, 0.2f, 1.0f}));
    EXPECT_FLOAT_EQ(material->perceptualRoughness, 0.3f);
    EXPECT_EQ(material->sampler, make_asset_id("default_sampler", EAssetType::Sampler));
}

TEST_F(UsdImport, FailuresReportAndFailTheAsset) {
    const std::string xforms = dir.write("xforms.usda", usda(kMeters, "def Xform \"X\" {\n}\n"));
    EXPECT_EQ(status(load_usd(xforms)), EAssetStatus::Failed);
    EXPECT_TRUE(logged(log_line("INFO", "USD Importer", "Stage in " + dir.path() + " contains no renderable mesh.")));

    const std::string empty = dir.write(
        "nofaces.usda", usda(kMeters, "def Mesh \"Cloud\" {\n    point3f[] points = [(0, 0, 0), (1, 0, 0)]\n}\n"));
    // Points without face counts or indices draw nothing. The mesh is skipped with a warning, and
    // as it was the stage's single mesh the asset then fails.
    EXPECT_EQ(status(load_usd(empty)), EAssetStatus::Failed);
    EXPECT_TRUE(logged(log_line("WARNING", "USD Importer", "Mesh /Cloud has no geometry, skipping it.")));

    const std::string broken = dir.write("broken.usda", "#usda 1.0\ndef Mesh \"M\" {\n    int[] faceVertexCounts = [3\n");
    EXPECT_EQ(status(load_usd(broken)), EAssetStatus::Failed);
    EXPECT_TRUE(logged(log_line("WARNING", "ASSETDB", "Failed to open USD stage: " + broken)));
}

// The stage reader's exceptions by kind, raised at the second prim's read. OpenUSD's own error is
// that read's failure: the prim is skipped with its warning. KeyboardInterrupt (Ctrl-C), SystemExit,
// MemoryError and an ordinary error that OpenUSD did not raise (raised by other code the reader
// ran, as a signal handler's is) stop the import: the asset fails without a word, the database is
// interrupted, and the exception is kept for the caller, who raises it again; the reader then
// works as before.
TEST_F(UsdImport, AnExceptionThatIsNotAnOrdinaryErrorStopsTheImportAndIsKeptForTheCaller) {
    const std::string body = mesh_prim("P0", "3", "0, 1, 2", "(0,0,0), (1,0,0), (0,1,0)") +
                             mesh_prim("P1", "3", "0, 1, 2", "(0,0,1), (1,0,1), (0,1,1)") +
                             mesh_prim("P2", "3", "0, 1, 2", "(0,0,2), (1,0,2), (0,1,2)");
    const std::string path = dir.write("three.usda", usda(kMeters, body));
    AssetId id = load_usd(path);  // imports the reader
    ASSERT_NE(ready_mesh(id), nullptr);
    db().release_asset(id, /* destroy= */ true);
    // The script swaps read_mesh on the loaded module for a wrapper that raises at its second call
    // and passes the others through. It finds the module in sys.modules, which holds it after a
    // first load. calls is a list so that the wrapper can change the count without declaring a
    // global.
    const std::string hook =
        "import sys\n"
        "from pxr import Tf\n"
        "reader = sys.modules['qel_usd_stage_reader']\n"
        "original, calls = reader.read_mesh, [0]\n"
        "def hooked(*args):\n"
        "    calls[0] += 1\n"
        "    if calls[0] == 2:\n"
        "        raise KIND('raised by the test')\n"
        "    return original(*args)\n"
        "reader.read_mesh = hooked\n";
    struct Case {
        const char* kind;
        PyObject* type;
        // True where the error costs one prim and the import goes on. ValueError has false even
        // though it is an everyday Python error, because here it is not OpenUSD that raises it.
        bool ordinary;
    };
    for (const Case& c : {Case{"Tf.ErrorException", PyExc_RuntimeError, true},
                          Case{"KeyboardInterrupt", PyExc_KeyboardInterrupt, false},
                          Case{"SystemExit", PyExc_SystemExit, false}, Case{"MemoryError", PyExc_MemoryError, false},
                          Case{"ValueError", PyExc_ValueError, false}}) {
        SCOPED_TRACE(c.kind);
        std::string code = hook;
        code.replace(code.find("KIND"), 4, c.kind);
        ASSERT_TRUE(run_python(code));
        // Lines from earlier loads are dropped, so that the empty log expected of a stopped import
        // speaks of this load.
        log().take();
        id = load_usd(path);
        const bool ordinary = c.ordinary;
        EXPECT_EQ(status(id), ordinary ? EAssetStatus::Ready : EAssetStatus::Failed);
        EXPECT_EQ(db().interrupted(), !ordinary);
        EXPECT_EQ(usd_stage::interrupted(), !ordinary);
        if (ordinary) {
            // P0 and P2 remain, one triangle each; the failed read leaves P1 without data, hence
            // the message about missing geometry.
            EXPECT_EQ(last_imported_mesh().triangle_count(), 2u);
            EXPECT_TRUE(logged(log_line("WARNING", "USD Importer", "Mesh /P1 has no geometry, skipping it.")));
        } else {
            EXPECT_TRUE(log().lines().empty());
            // Putting the exception back makes it Python's current error and ends the interrupted
            // state, so the second call further down has nothing to restore.
            EXPECT_TRUE(usd_stage::restore_interruption());
            // The error functions need the interpreter lock. The error is cleared before the lock
            // is given back, because a pending error left behind would surface in later Python
            // calls.
            PyGILState_STATE state = PyGILState_Ensure();
            EXPECT_TRUE(PyErr_ExceptionMatches(c.type));
            PyErr_Clear();
            PyGILState_Release(state);
            EXPECT_FALSE(usd_stage::interrupted());
            EXPECT_FALSE(usd_stage::restore_interruption());
        }
        db().release_asset(id, /* destroy= */ true);
        // The database has an interrupted state of its own, apart from that of usd_stage; it is
        // cleared so that the next load starts afresh.
        db().clear_interrupt();
        // reader and original are variables left by the hook script. Without this step the next
        // hook would take the wrapper for the original.
        ASSERT_TRUE(run_python("reader.read_mesh = original\n"));
        id = load_usd(path);
        ASSERT_NE(ready_mesh(id), nullptr);
        EXPECT_EQ(last_imported_mesh().triangle_count(), 3u);
        db().release_asset(id, /* destroy= */ true);
    }
}

// Between the reader's calls no Python code runs, so the importer looks at the pending signals
// itself: an exception a handler raises there, of any kind, is kept (a handler's error is never
// a failed read).
TEST_F(UsdImport, AnExceptionOfASignalHandlerAtACheckIsKept) {
    // The first handler raises KeyboardInterrupt; the second fails with a ValueError from int(),
    // to show that an error inside a handler is kept as well.
    for (const char* handler : {"signal.default_int_handler", "lambda *args: int('not a number')"}) {
        SCOPED_TRACE(handler);
        ASSERT_TRUE(run_python(std::string("import signal\nsignal.signal(signal.SIGINT, ") + handler + ")\n"));
        EXPECT_FALSE(usd_stage::check_signals());
        // This marks SIGINT as pending without running the handler, which runs at the next check.
        // It does nothing unless Python handles the signal, so a handler has to be installed
        // first.
        PyErr_SetInterrupt();  // what Ctrl-C's C handler does while no Python code runs
        EXPECT_TRUE(usd_stage::check_signals());
        EXPECT_TRUE(usd_stage::interrupted());
        EXPECT_TRUE(usd_stage::restore_interruption());
        PyGILState_STATE state = PyGILState_Ensure();
        EXPECT_TRUE(PyErr_Occurred() != nullptr);
        PyErr_Clear();
        PyGILState_Release(state);
    }
    // The handler is process-wide and would outlive the test; SIG_DFL lets Ctrl-C end the test
    // program again. The name signal comes from the script run in the loop.
    ASSERT_TRUE(run_python("signal.signal(signal.SIGINT, signal.SIG_DFL)\n"));
}

// A stage with a textured material, written as .usda, exported as .usdc and packed as .usdz
// (textures/wood.png inside): the three give equal meshes, and the packaged texture is read once
// for two materials that use it.
TEST_F(UsdImport, OneStageAsUsdaUsdcAndUsdzGivesEqualMeshes) {
    dir.write("textures/wood.png", "PNGBYTES-wood");
    // diffuseColor is driven by a texture node through its rgb output. The file is a path relative
    // to the stage, so it must exist beside the .usda and the .usdc and under the same name inside
    // the package.
    auto textured = [](const std::string& name) {
        return "    def Material \"" + name + "\" {\n"
               "        token outputs:surface.connect = </Looks/" + name + "/Surface.outputs:surface>\n"
               "        def Shader \"Surface\" {\n"
               "            uniform token info:id = \"UsdPreviewSurface\"\n"
               "            color3f inputs:diffuseColor.connect = </Looks/" + name + "/Tex.outputs:rgb>\n"
               "            token outputs:surface\n"
               "        }\n"
               "        def Shader \"Tex\" {\n"
               "            uniform token info:id = \"UsdUVTexture\"\n"
               "            asset inputs:file = @textures/wood.png@\n"
               "            float3 outputs:rgb\n"
               "        }\n"
               "    }\n";
    };
    const std::string body =
        "def Scope \"Looks\" {\n" + textured("A") + textured("B") + "}\n" +
        mesh_prim("M", "4, 3", "0, 1, 2, 3, 0, 2, 4", "(0,0,0), (1,0,0), (1,1,0), (0,1,0), (0,2,0)",
                  "    texCoord2f[] primvars:st = [(0,0), (1,0), (1,1), (0,1), (0,1)] (\n        interpolation = \"vertex\"\n    )\n" +
                      bound("A"),
                  "    prepend apiSchemas = [\"MaterialBindingAPI\"]") +
        mesh_prim("N", "3", "0, 1, 2", "(0,0,3), (1,0,3), (0,1,3)", bound("B"),
                  "    prepend apiSchemas = [\"MaterialBindingAPI\"]");
    const std::string usdaPath = dir.write("stage.usda", usda(kMeters, body));
    const std::string usdcPath = dir.path("stage.usdc");
    const std::string usdzPath = dir.path("packed.usdz");
    // inner.usdc has to be added first, since the first file of a .usdz package is the layer that
    // opens. The .usdc is exported beside the .usda, which keeps the relative texture path valid.
    ASSERT_TRUE(run_python("from pxr import Usd, Sdf\n"
                           "stage = Usd.Stage.Open('" + usdaPath + "')\n"
                           "stage.GetRootLayer().Export('" + usdcPath + "')\n"
                           "w = Sdf.ZipFileWriter.CreateNew('" + usdzPath + "')\n"
                           "w.AddFile('" + usdcPath + "', 'inner.usdc')\n"
                           "w.AddFile('" + dir.path("textures/wood.png") + "', 'textures/wood.png')\n"
                           "w.Save()\n"));
    std::vector<ImportedMesh> meshes;
    for (const std::string& path : {usdaPath, usdcPath, usdzPath}) {
        ASSERT_NE(ready_mesh(load_usd(path)), nullptr) << path;
        meshes.push_back(last_imported_mesh());
    }
    // Material ids are left out of the comparison: they include the stage's file name and so
    // differ between the three.
    for (size_t i = 1; i < meshes.size(); ++i) {
        EXPECT_EQ(meshes[i].positions, meshes[0].positions);
        EXPECT_EQ(meshes[i].normals, meshes[0].normals);
        EXPECT_EQ(meshes[i].uvs, meshes[0].uvs);
        EXPECT_EQ(meshes[i].triangles, meshes[0].triangles);
    }
    // The packaged texture: one in-memory asset named after package and path, shared by A and B.
    std::string packaged = usdzPath + "_embed_textures/wood.png";
    std::replace(packaged.begin(), packaged.end(), '/', '_');
    const AssetId texture = make_asset_id(packaged.c_str(), EAssetType::Texture);
    ASSERT_EQ(meshes[2].materials.size(), 2u);
    const MaterialAsset* a = material(meshes[2].materials[0]);
    const MaterialAsset* b = material(meshes[2].materials[1]);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->albedoTexture, texture) << asset_name(a->albedoTexture);
    EXPECT_EQ(b->albedoTexture, texture);
    EXPECT_EQ(std::string(static_cast<const char*>(db().get_entry(texture)->data.data), 8), "PNGBYTES");
    EXPECT_NE(material(meshes[0].materials[0])->albedoTexture, 0u);  // the file next to the .usda
}

}  // namespace

namespace {

std::string material_prim(const std::string& name, const std::string& inner) {
    return "    def Material \"" + name + "\" {\n" + inner + "    }\n";
}
std::string mdl_material(const std::string& name, const std::string& subIdentifier, const std::string& inputs) {
    // subIdentifier serves twice, as the name of the .mdl file and as the material inside it.
    // inputs goes in before the shader's output line, so unless it is empty its text must end with
    // a newline.
    return material_prim(name, "        token outputs:mdl:surface.connect = </Looks/" + name + "/Shader.outputs:out>\n"
                               "        def Shader \"Shader\" {\n"
                               "            uniform token info:implementationSource = \"sourceAsset\"\n"
                               "            uniform asset info:mdl:sourceAsset = @" + subIdentifier + ".mdl@\n"
                               "            uniform token info:mdl:sourceAsset:subIdentifier = \"" + subIdentifier + "\"\n" +
                                   inputs + "            token outputs:out\n        }\n");
}

// Materials read through OpenUSD: OmniPBR variants by sub-identifier, connections through a
// material input and to an unsupported node, and the handler refusing a material without handle.
TEST_F(UsdImport, MaterialsReadThroughOpenUsd) {
    const std::string looks =
        "def Scope \"Looks\" {\n" +
        mdl_material("Coat", "OmniPBR_ClearCoat",
                     "            bool inputs:enable_emission = 1\n"
                     "            color3f inputs:emissive_color = (1, 0.5, 0)\n"
                     "            float inputs:emissive_intensity = 4\n"
                     "            float inputs:reflection_roughness_constant = 0.25\n") +
        mdl_material("Glass", "OmniGlass", "") +
        material_prim("Wired",
                      "        color3f inputs:tint = (0.1, 0.2, 0.3)\n"
                      "        token outputs:surface.connect = </Looks/Wired/Surface.outputs:surface>\n"
                      "        def Shader \"Surface\" {\n"
                      "            uniform token info:id = \"UsdPreviewSurface\"\n"
                      "            color3f inputs:diffuseColor.connect = </Looks/Wired.inputs:tint>\n"
                      "            float inputs:roughness.connect = </Looks/Wired/Noise.outputs:out>\n"
                      "            token outputs:surface\n"
                      "        }\n"
                      "        def Shader \"Noise\" {\n"
                      "            uniform token info:id = \"SomeNoise\"\n"
                      "            float outputs:out\n"
                      "        }\n") +
        "}\n";
    std::string meshes;
    int k = 0;
    for (const char* name : {"Coat", "Glass", "Wired"}) {
        // The first corner carries k as its z value, so the three triangles differ. The meshes
        // come in the order of the names, which puts Coat, Glass and Wired at materials 0, 1 and
        // 2.
        meshes += mesh_prim("M" + std::to_string(k), "3", "0, 1, 2", "(0,0," + std::to_string(k) + "), (1,0,0), (0,1,0)",
                            bound(name), "    prepend apiSchemas = [\"MaterialBindingAPI\"]");
        ++k;
    }
    ASSERT_NE(ready_mesh(load_usd(dir.write("looks.usda", usda(kMeters, looks + meshes)))), nullptr);
    const ImportedMesh& mesh = last_imported_mesh();
    ASSERT_EQ(mesh.materials.size(), 3u);
    const MaterialAsset* coat = material(mesh.materials[0]);
    const MaterialAsset* glass = material(mesh.materials[1]);
    const MaterialAsset* wired = material(mesh.materials[2]);
    ASSERT_TRUE(coat != nullptr && glass != nullptr && wired != nullptr);
    // Emission is colour times intensity, with enable_emission set: (1, 0.5, 0) x 4 = (4, 2, 0).
    EXPECT_EQ(xyz(coat->emission), (std::array<float, 3>{4, 2, 0}));
    EXPECT_FLOAT_EQ(coat->perceptualRoughness, 0.25f);
    EXPECT_FLOAT_EQ(glass->perceptualRoughness, 0.5f);
    EXPECT_TRUE(logged(log_line("WARNING", "USD Importer",
                                "Material /Looks/Glass uses the OmniGlass surface shader, only UsdPreviewSurface and "
                                "OmniPBR are supported, using default values.")));
    EXPECT_EQ(xyzw(wired->albedoColor), (std::array<float, 4>{0.1f, 0.2f, 0.3f, 1.0f}));
    EXPECT_FLOAT_EQ(wired->perceptualRoughness, 0.5f);
    EXPECT_TRUE(logged(log_line("WARNING", "USD Importer",
                                "Input roughness of /Looks/Wired/Surface is driven by an unsupported shading node, "
                                "ignoring it.")));

    // A "usd:" material without a handle: the handler refuses it, the loader uses its defaults.
    const DataBuffer empty{};
    // The three strings are joined with colons into the name in the messages, the same form that a
    // stage's materials get. The empty buffer holds no handle, so the handler's refusal and the
    // loader's fall-back each leave a line.
    create_material_asset("usd", "x.usda#/Looks/None", "dir", &empty);
    EXPECT_TRUE(logged(log_line("WARNING", "USD Importer", "Material usd:x.usda#/Looks/None:dir has no valid material handle.")));
    EXPECT_TRUE(logged(log_line("WARNING", "ASSETDB",
                                "Importer material without valid data, using default for: usd:x.usda#/Looks/None:dir")));
}

}  // namespace
