// Mesh processing against meshoptimizer on the same index buffers, in the same run.
//
// Meshlet packing (build_meshlets) on a 1M-triangle grid, a 1024-segment sphere (1M triangles)
// and a 1M-triangle soup, against meshopt_buildMeshlets (255 vertices, 64 triangles, no cone
// weight) and meshopt_buildMeshletsScan. Goal: within 2x of meshopt_buildMeshlets.
// Welding (smooth_mesh_normals) on a 1M-triangle grid with split vertices (3M vertices) against
// meshopt_generateVertexRemap on the same vertices: an exact byte weld, a lower bound. Goal:
// within 3x. Counters: triangles per second and the meshlets (or vertices) produced.
#include <benchmark/benchmark.h>

#include <meshoptimizer.h>

#include <cstring>
#include <vector>

#include "importers/mesh_welding.h"
#include "importers/meshlet_builder.h"
#include "importers/primitives.h"
#include "support/engine_bench.h"
#include "support/mesh_generators.h"

using namespace qel;
using namespace qel::test;

namespace {

using bench::heap;

void ensure_engine() {
    static bool ready = [] {
        bench::ensure_engine();
        primitives::set_default_material_fn([] { return primitives::DefaultMaterial{1, true}; });
        return true;
    }();
    (void)ready;
}

enum EInput { Grid, Sphere, Soup };

// The input meshes, made once.
const MeshAsset& input(EInput kind) {
    ensure_engine();
    static MeshAsset* meshes[3] = {};
    if (meshes[kind] == nullptr) {
        MeshAsset* mesh = new MeshAsset(heap());
        switch (kind) {
            case Grid: make_grid(*mesh, 708, 707); break;  // 1,001,112 triangles
            case Sphere: primitives::create_sphere(*mesh, 1.0f, 1024); break;  // 1,048,576 triangles
            case Soup: make_soup(*mesh, 1000000, 500000, 1); break;
        }
        meshes[kind] = mesh;
    }
    return *meshes[kind];
}

void restore(MeshAsset& mesh, const MeshAsset& source) {
    mesh.mVertices = source.mVertices;
    mesh.mIndices = source.mIndices;
    mesh.mSubmeshes = source.mSubmeshes;
}

void BM_build_meshlets(benchmark::State& state) {
    const MeshAsset& source = input(EInput(state.range(0)));
    MeshAsset mesh(heap());
    restore(mesh, source);
    uint32_t meshlets = 0;
    for (auto _ : state) {
        state.PauseTiming();
        mesh.mIndices = source.mIndices;
        mesh.mSubmeshes = source.mSubmeshes;
        state.ResumeTiming();
        build_meshlets(mesh);
        meshlets = mesh.mSubmeshes[0].count / kMeshletMaxTriangles;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * (source.mIndices.size() / 3));
    state.counters["meshlets"] = meshlets;
}

// meshopt_buildMeshlets (scan = false) or meshopt_buildMeshletsScan (true) on one input.
void run_meshopt_meshlets(benchmark::State& state, bool scan) {
    const MeshAsset& source = input(EInput(state.range(0)));
    size_t bound = meshopt_buildMeshletsBound(source.mIndices.size(), 255, 64);
    std::vector<meshopt_Meshlet> meshlets(bound);
    std::vector<unsigned int> vertices(bound * 255);
    std::vector<unsigned char> triangles(bound * 64 * 3);
    size_t count = 0;
    for (auto _ : state) {
        if (scan) {
            count = meshopt_buildMeshletsScan(meshlets.data(), vertices.data(), triangles.data(), source.mIndices.data(),
                                              source.mIndices.size(), source.mVertices.size(), 255, 64);
        } else {
            count = meshopt_buildMeshlets(meshlets.data(), vertices.data(), triangles.data(), source.mIndices.data(),
                                          source.mIndices.size(), &source.mVertices[0].mPosition.x,
                                          source.mVertices.size(), sizeof(MeshVertex), 255, 64, 0.0f);
        }
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * (source.mIndices.size() / 3));
    state.counters["meshlets"] = double(count);
}

void BM_meshopt_buildMeshlets(benchmark::State& state) { run_meshopt_meshlets(state, false); }
void BM_meshopt_buildMeshletsScan(benchmark::State& state) { run_meshopt_meshlets(state, true); }

// A 1M-triangle grid with one vertex per corner (3M vertices), all normals (0, 0, 1).
const MeshAsset& split_grid() {
    ensure_engine();
    static MeshAsset* mesh = [] {
        MeshAsset* m = new MeshAsset(heap());
        make_grid(*m, 708, 707);
        split_vertices(*m);
        return m;
    }();
    return *mesh;
}

void BM_smooth_mesh_normals(benchmark::State& state) {
    const MeshAsset& source = split_grid();
    MeshAsset mesh(heap());
    uint32_t vertices = 0;
    for (auto _ : state) {
        state.PauseTiming();
        restore(mesh, source);
        state.ResumeTiming();
        smooth_mesh_normals(mesh);
        vertices = mesh.mVertices.size();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * (source.mIndices.size() / 3));
    state.counters["vertices"] = vertices;
}

void BM_meshopt_generateVertexRemap(benchmark::State& state) {
    const MeshAsset& source = split_grid();
    std::vector<unsigned int> remap(source.mVertices.size());
    size_t vertices = 0;
    for (auto _ : state) {
        vertices = meshopt_generateVertexRemap(remap.data(), source.mIndices.data(), source.mIndices.size(),
                                               source.mVertices.data(), source.mVertices.size(), sizeof(MeshVertex));
        benchmark::DoNotOptimize(vertices);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * (source.mIndices.size() / 3));
    state.counters["vertices"] = double(vertices);
}

void inputs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"mesh"})->Arg(Grid)->Arg(Sphere)->Arg(Soup)->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_build_meshlets)->Apply(inputs);
BENCHMARK(BM_meshopt_buildMeshlets)->Apply(inputs);
BENCHMARK(BM_meshopt_buildMeshletsScan)->Apply(inputs);
BENCHMARK(BM_smooth_mesh_normals)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_meshopt_generateVertexRemap)->Unit(benchmark::kMillisecond);
