// Mesh-file import against its peers on the same generated files, in one run:
//   OBJ, ~1M triangles with uvs and normals: load + import (the asset stages' two calls) against
//     tinyobjloader's ObjReader::ParseFromFile (goal within 1.5x) and assimp's ReadFile with
//     Triangulate | JoinIdenticalVertices (goal faster);
//   STL, 1M facets: load + import in MB/s against a plain read of the file (goal within 3x);
//   glTF, the same grid as ~1M triangles with a .bin buffer: load + import against assimp.
// assimp is linked by this benchmark only, never by the engine.
#include <benchmark/benchmark.h>

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <tiny_obj_loader.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "asset_system/db/asset_system.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "importers/gltf_importer.h"
#include "importers/import_support.h"
#include "importers/obj_importer.h"
#include "importers/stages/mesh_asset_stages.h"
#include "importers/stl_importer.h"
#include "support/asset_bench.h"

using namespace qel;

namespace {

// Counts cells per side. Vertices are one more per side, so the grid has 709 x 709 = 502,681 of
// them.
constexpr uint32_t kGrid = 708;  // 2 x 708 x 708 = 1,002,528 triangles
// Written as raw bytes into the STL header, so the type has to stay 32 bits wide. The file comes
// to 84 + 50 x 1,000,000 = 50,000,084 bytes.
constexpr uint32_t kStlFacets = 1000000;

// The folder is made on the first call and the path kept for the rest of the process. Nothing here
// removes it, so the generated files stay on disk after the run.
std::string directory() {
    static const std::string dir = [] {
        std::string d = (std::filesystem::temp_directory_path() / "qel-bench-mesh-files").string();
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

void ensure_engine() { bench::ensure_asset_system(); }

// Zero-based and row by row, with a stride of kGrid + 1 because a row has one more vertex than
// cells: (0, 1) is 709. Both grid writers emit their vertices in this order, z outside and x
// inside, and the faces are only right while they do.
uint32_t grid_index(uint32_t x, uint32_t z) { return z * (kGrid + 1) + x; }

// Written on the first call and reused afterwards. Callers fetch the path before their timing
// loop, so generating the file is never measured.
const std::string& obj_file() {
    static const std::string path = [] {
        std::string p = directory() + "/grid.obj";
        FILE* f = std::fopen(p.c_str(), "w");
        for (uint32_t z = 0; z <= kGrid; ++z)
            for (uint32_t x = 0; x <= kGrid; ++x) std::fprintf(f, "v %u 0 %u\n", x, z);
        // Same order as the positions, so one index serves both in the faces. The cast to double
        // avoids integer division, which would give 0 everywhere but the last row and column.
        for (uint32_t z = 0; z <= kGrid; ++z)
            for (uint32_t x = 0; x <= kGrid; ++x) std::fprintf(f, "vt %f %f\n", x / double(kGrid), z / double(kGrid));
        std::fprintf(f, "vn 0 1 0\n");
        for (uint32_t z = 0; z < kGrid; ++z) {
            for (uint32_t x = 0; x < kGrid; ++x) {
                // OBJ indices start at 1, hence the + 1 on each corner. Cell (0, 0) gives a = 1, b
                // = 2, c = 711, d = 710.
                const uint32_t a = grid_index(x, z) + 1, b = grid_index(x + 1, z) + 1, c = grid_index(x + 1, z + 1) + 1,
                               d = grid_index(x, z + 1) + 1;
                // The cell is split along a-c into a, d, c and a, c, b. Both wind
                // counter-clockwise seen from +y, which agrees with the single normal that every
                // corner refers to as 1.
                std::fprintf(f, "f %u/%u/1 %u/%u/1 %u/%u/1\nf %u/%u/1 %u/%u/1 %u/%u/1\n", a, a, d, d, c, c, a, a, c, c, b, b);
            }
        }
        std::fclose(f);
        return p;
    }();
    return path;
}

const std::string& gltf_file() {
    static const std::string path = [] {
        const uint32_t vertices = (kGrid + 1) * (kGrid + 1), triangles = 2 * kGrid * kGrid;
        std::vector<float> positions, normals, uvs;
        std::vector<uint32_t> indices;
        for (uint32_t z = 0; z <= kGrid; ++z) {
            for (uint32_t x = 0; x <= kGrid; ++x) {
                positions.insert(positions.end(), {float(x), 0.0f, float(z)});
                normals.insert(normals.end(), {0.0f, 1.0f, 0.0f});
                uvs.insert(uvs.end(), {x / float(kGrid), z / float(kGrid)});
            }
        }
        for (uint32_t z = 0; z < kGrid; ++z) {
            for (uint32_t x = 0; x < kGrid; ++x) {
                const uint32_t a = grid_index(x, z), b = grid_index(x + 1, z), c = grid_index(x + 1, z + 1),
                               d = grid_index(x, z + 1);
                // The same split and winding as in the OBJ file, but glTF indices are zero-based,
                // so nothing is added.
                indices.insert(indices.end(), {a, d, c, a, c, b});
            }
        }
        std::ofstream bin(directory() + "/grid.bin", std::ios::binary);
        // Byte sizes; floats and indices both take 4 bytes. Here p = n = 6,032,172, t = 4,021,448
        // and i = 12,030,336, so the views start at 0, 6,032,172, 12,064,344 and 16,085,792.
        const size_t p = positions.size() * 4, n = normals.size() * 4, t = uvs.size() * 4, i = indices.size() * 4;
        // The order of these four writes is the layout the bufferViews describe: positions,
        // normals, uvs, indices. Changing one means changing the offsets below as well.
        bin.write(reinterpret_cast<const char*>(positions.data()), std::streamsize(p));
        bin.write(reinterpret_cast<const char*>(normals.data()), std::streamsize(n));
        bin.write(reinterpret_cast<const char*>(uvs.data()), std::streamsize(t));
        bin.write(reinterpret_cast<const char*>(indices.data()), std::streamsize(i));
        char json[2048];
        // Component type 5126 is float and 5125 is a 32-bit unsigned integer, needed because
        // 502,681 vertices don't fit 16-bit indices. glTF requires min and max on the POSITION
        // accessor, so they must follow the grid's extent.
        std::snprintf(json, sizeof json,
                      R"({"asset":{"version":"2.0"},"buffers":[{"uri":"grid.bin","byteLength":%zu}],
"bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":%zu},{"buffer":0,"byteOffset":%zu,"byteLength":%zu},
{"buffer":0,"byteOffset":%zu,"byteLength":%zu},{"buffer":0,"byteOffset":%zu,"byteLength":%zu}],
"accessors":[{"bufferView":0,"componentType":5126,"count":%u,"type":"VEC3","min":[0,0,0],"max":[%u,0,%u]},
{"bufferView":1,"componentType":5126,"count":%u,"type":"VEC3"},{"bufferView":2,"componentType":5126,"count":%u,"type":"VEC2"},
{"bufferView":3,"componentType":5125,"count":%u,"type":"SCALAR"}],
"meshes":[{"primitives":[{"attributes":{"POSITION":0,"NORMAL":1,"TEXCOORD_0":2},"indices":3}]}],
"nodes":[{"mesh":0}],"scenes":[{"nodes":[0]}],"scene":0})",
                      p + n + t + i, p, p, n, p + n, t, p + n + t, i, vertices, kGrid, kGrid, vertices, vertices,
                      3 * triangles);
        std::string out = directory() + "/grid.gltf";
        // The temporary stream closes at the end of this statement, and bin closes when the lambda
        // returns, so both files are complete before a reader opens them.
        std::ofstream(out) << json;
        return out;
    }();
    return path;
}

const std::string& stl_file() {
    static const std::string path = [] {
        std::string p = directory() + "/soup.stl";
        std::ofstream f(p, std::ios::binary);
        // The 80-byte header of a binary STL. Blanks keep it from starting with "solid", the word
        // that opens a text STL.
        f << std::string(80, ' ');
        f.write(reinterpret_cast<const char*>(&kStlFacets), 4);
        for (uint32_t i = 0; i < kStlFacets; ++i) {
            // The normal, then three corners: facet i is (i, 0, 0), (i + 1, 0, 0), (i, 1, 0),
            // wound to face +z like its normal. Floats hold whole numbers exactly up to 2^24, so
            // the corners stay distinct up to the last facet.
            const float facet[12] = {0, 0, 1, float(i), 0, 0, float(i) + 1, 0, 0, float(i), 1, 0};
            f.write(reinterpret_cast<const char*>(facet), 48);
            // The two-byte attribute field that ends each record and brings it to 50 bytes;
            // without it every later facet would be read out of place.
            f.write("\0\0", 2);
        }
        return p;
    }();
    return path;
}

// The two calls of the asset stages; the mesh is freed afterwards.
template <bool (*Load)(const char*, const char*, DataBuffer*), bool (*Import)(const char*, bool, DataBuffer*)>
uint32_t import_file(const std::string& path) {
    DataBuffer payload;
    const std::string dir = directory();
    // Import runs only if Load succeeded, and works on the payload Load filled. A failure in
    // either returns 0, which the OBJ and glTF benchmarks show as a "triangles" counter of 0.
    if (!Load(path.c_str(), dir.c_str(), &payload) || !Import(dir.c_str(), false, &payload)) return 0;
    MeshAsset* mesh = static_cast<MeshAsset*>(payload.data);
    const uint32_t triangles = mesh->mIndices.size() / 3;
    // The count is taken before this call because the mesh is gone after it. Freeing happens
    // inside the timed loop, as it does for the peers, whose readers are destroyed in each
    // iteration.
    free_import_mesh(mesh);
    return triangles;
}

void set_triangle_rate(benchmark::State& state, uint64_t triangles) {
    // Takes the triangles of one iteration: the flag makes the library multiply by the iteration
    // count and divide by the measured time. 1,002,528 triangles at 100 ms an iteration give about
    // 10 Mtri/s.
    state.counters["Mtri/s"] = benchmark::Counter(double(triangles) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["triangles"] = double(triangles);
}

void BM_obj_engine_load_import(benchmark::State& state) {
    ensure_engine();
    const std::string& path = obj_file();
    uint32_t triangles = 0;
    for (auto _ : state) triangles = import_file<&obj_importer::load, &obj_importer::import>(path);
    set_triangle_rate(state, triangles);
}

void BM_obj_tinyobjloader_parse(benchmark::State& state) {
    const std::string& path = obj_file();
    size_t triangles = 0;
    for (auto _ : state) {
        tinyobj::ObjReader reader;
        reader.ParseFromFile(path);
        // The file has no object or group lines, so all faces land in the first shape.
        // num_face_vertices has one entry per face, and each face is a triangle.
        triangles = reader.GetShapes().empty() ? 0 : reader.GetShapes()[0].mesh.num_face_vertices.size();
        benchmark::DoNotOptimize(triangles);
    }
    set_triangle_rate(state, triangles);
}

void assimp_read(benchmark::State& state, const std::string& path) {
    size_t triangles = 0;
    for (auto _ : state) {
        // The importer owns the scene, so both are freed at the end of the iteration, within the
        // measured time.
        Assimp::Importer importer;
        const aiScene* scene = importer.ReadFile(path, aiProcess_Triangulate | aiProcess_JoinIdenticalVertices);
        triangles = 0;
        // A failed read returns a null scene, which skips the loop and leaves 0 triangles.
        for (unsigned m = 0; scene != nullptr && m < scene->mNumMeshes; ++m) triangles += scene->mMeshes[m]->mNumFaces;
        benchmark::DoNotOptimize(triangles);
    }
    set_triangle_rate(state, triangles);
}

void BM_obj_assimp_read(benchmark::State& state) { assimp_read(state, obj_file()); }

void BM_gltf_engine_load_import(benchmark::State& state) {
    ensure_engine();
    const std::string& path = gltf_file();
    uint32_t triangles = 0;
    for (auto _ : state) triangles = import_file<&gltf_importer::load, &gltf_importer::import>(path);
    set_triangle_rate(state, triangles);
}

void BM_gltf_assimp_read(benchmark::State& state) { assimp_read(state, gltf_file()); }

void set_byte_rate(benchmark::State& state, const std::string& path) {
    // The size of the whole file in units of 10^6 bytes, per iteration. The import and the plain
    // read both use it, so their rates compare directly.
    state.counters["MB/s"] = benchmark::Counter(double(std::filesystem::file_size(path)) * 1e-6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

void BM_stl_engine_load_import(benchmark::State& state) {
    ensure_engine();
    const std::string& path = stl_file();
    for (auto _ : state) benchmark::DoNotOptimize(import_file<&stl_importer::load, &stl_importer::import>(path));
    set_byte_rate(state, path);
}

void BM_stl_plain_read(benchmark::State& state) {
    const std::string& path = stl_file();
    // Allocated once, before the loop, so the baseline measures only open, read and close.
    std::vector<char> bytes(std::filesystem::file_size(path));
    for (auto _ : state) {
        FILE* f = std::fopen(path.c_str(), "rb");
        benchmark::DoNotOptimize(std::fread(bytes.data(), 1, bytes.size(), f));
        std::fclose(f);
    }
    set_byte_rate(state, path);
}

}  // namespace

// Iteration counts are fixed because one pass already covers about a million triangles. Each
// benchmark asks for its own input file, so any of them can be run alone.
BENCHMARK(BM_obj_engine_load_import)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_obj_tinyobjloader_parse)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_obj_assimp_read)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_stl_engine_load_import)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_stl_plain_read)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_gltf_engine_load_import)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_gltf_assimp_read)->Unit(benchmark::kMillisecond)->Iterations(2);
