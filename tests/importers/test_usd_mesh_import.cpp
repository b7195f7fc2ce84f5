/*
 * Feeds faces of a single prim to usd_importer::emit_faces and checks the triangles, vertices and
 * warnings that come out. Each test fills a UsdMeshData, and emit() wraps it in a throwaway mesh
 * and import context. The ordinal passed to emit() is the mesh number that the warnings print.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asset_system/db/mesh_asset.h"
#include "importers/usd_mesh_import.h"
#include "support/capture_logger.h"
#include "support/engine_test_env.h"

using namespace qel;
using namespace qel::test;

namespace {

// Faces of one prim into a mesh of its own, without the asset system: every face on submesh 0.
class UsdMeshImport : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        mLog = new CaptureLogger();
    }
    void TearDown() override {
        delete mLog;
        EngineTest::TearDown();
    }
    // triangleSubmeshes gains one entry per triangle, so its size is the triangle count. The mesh
    // dies with this call, so its vertex count is saved in `vertices` for the test to read.
    uint32_t emit(UsdMeshData& data, uint32_t ordinal) {
        MeshAsset mesh(heap());
        UsdImportContext context(heap());
        context.mesh = &mesh;
        context.submeshTriangleCounts.push_back(0);
        Vector<uint32_t> slots(heap());
        // One submesh slot per face, as emit_faces looks slots up by face.
        slots.resize(data.faceVertexCounts.size());
        usd_importer::emit_faces(context, data, ordinal, slots);
        vertices = mesh.mVertices.size();
        return context.triangleSubmeshes.size();
    }
    std::vector<std::string> lines() { return mLog->take(); }
    uint32_t vertices = 0;

private:
    CaptureLogger* mLog = nullptr;
};

TEST_F(UsdMeshImport, HugeFaceCountsMeetTheTopologyCheck) {
    UsdMeshData data(heap());
    for (int i = 0; i < 4; ++i) data.points.push_back(float3(float(i & 1), float(i >> 1), 0));
    for (int32_t i : {0, 1, 3, 0, 3, 2}) data.faceVertexIndices.push_back(i);
    // Added up in 32 bits, 3 + 0x7FFFFFFF + 0x7FFFFFFF wraps to 1, and the last 3 makes 4, which
    // would seem to fit the six indices. The check has to stop at the second face instead.
    for (int32_t c : {3, 0x7FFFFFFF, 0x7FFFFFFF, 3}) data.faceVertexCounts.push_back(c);
    EXPECT_EQ(emit(data, 4), 1u);  // the first triangle stays
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "[WARNING][USD Importer] Mesh 4 has inconsistent face topology, truncating it."}));
}

TEST_F(UsdMeshImport, ManyCornerFaceIsFannedWithAWarningNamingTheMesh) {
    UsdMeshData data(heap());
    const uint32_t n = 10000;
    for (uint32_t i = 0; i < n; ++i) {
        data.points.push_back(float3(float(i), (i % 2 == 0) ? 0.0f : 1.0f + float(i % 4), 0.0f));
        data.faceVertexIndices.push_back(int32_t(i));
    }
    data.faceVertexCounts.push_back(int32_t(n));
    data.faceVertexCounts.push_back(int32_t(n));  // the same corners twice: one warning per prim
    for (uint32_t i = 0; i < n; ++i) data.faceVertexIndices.push_back(int32_t(i));
    // A fan of n corners has n - 2 triangles, so the two faces give 2 x 9998 = 19996.
    EXPECT_EQ(emit(data, 2), 2 * (n - 2));
    EXPECT_EQ(vertices, n);  // corners of one point share a vertex
    EXPECT_EQ(lines(), (std::vector<std::string>{"[WARNING][USD Importer] Mesh 2 has a face of 10000 corners, too "
                                                 "many to clip: triangulating it as a fan."}));
}

}  // namespace
