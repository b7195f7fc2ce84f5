// Loading a scene onto the GPU: RenderingServer::load_scene up to the end of the first frame, for
// two scenes of 1,000 mesh instances: one 20,000-triangle mesh placed 1,000 times, and 1,000
// distinct 1,000-triangle meshes. The peer does the same uploads and builds written directly
// against the backend (the GraphicsAPI table, no rendering scene): the same vertex blocks and
// meshlet indices, instance and entity records through one staging buffer in one submission,
// one BLAS per mesh, a TLAS of 1,000 instances, then the frame's three submit-and-waits with
// the TLAS rebuild. Both run on the server's device in the same program.
//
// The engine is measured warm (mesh assets already loaded and held, so that both sides start
// from packed meshes in memory) and cold (the OBJ files imported by the load). Counters: GPU
// buffer bytes per mesh instance after the load.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "asset_system/db/asset_db.h"
#include "asset_system/db/asset_import_ops.h"
#include "asset_system/db/mesh_asset.h"
#include "core/math.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "gpu/graphics_api.h"
#include "importers/stages/mesh_asset_stages.h"
#include "renderer/rendering_server.h"
#include "support/gpu_bench_main.h"

using namespace qel;

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kInstances = 1000;

Allocator& heap() { return *memory_globals::default_allocator(); }

// A w x h grid of quads as an OBJ file (2 w h triangles).
void write_grid_obj(const std::string& path, uint32_t w, uint32_t h) {
    std::ofstream out(path);
    for (uint32_t y = 0; y <= h; ++y)
        for (uint32_t x = 0; x <= w; ++x) out << "v " << x << ' ' << y << " 0\n";
    const uint32_t row = w + 1;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t a = y * row + x + 1;  // OBJ indices start at 1
            out << "f " << a << ' ' << a + 1 << ' ' << a + row + 1 << '\n';
            out << "f " << a << ' ' << a + row + 1 << ' ' << a + row << '\n';
        }
}

// The scene files and meshes of one shape, written once into a temporary folder.
struct SceneFiles {
    std::string folder;
    std::string scene;
    std::vector<std::string> meshes;  // full paths, one per distinct mesh

    SceneFiles(const char* name, uint32_t distinct, uint32_t w, uint32_t h) {
        folder = (std::filesystem::temp_directory_path() / ("qel-bench-" + std::string(name))).string();
        std::filesystem::create_directories(folder);
        for (uint32_t m = 0; m < distinct; ++m) {
            meshes.push_back(folder + "/mesh" + std::to_string(m) + ".obj");
            if (!std::filesystem::exists(meshes.back())) write_grid_obj(meshes.back(), w, h);
        }
        scene = folder + "/scene.json";
        std::ofstream out(scene);
        out << "{\"version\": 1, \"asset_root_path\": \"\", \"instance_array\": [";
        for (uint32_t i = 0; i < kInstances; ++i) {
            out << (i ? ", " : "") << "{\"uuid\": " << i + 1 << ", \"position\": [" << float(i % 40) * 3.0f << ", 0, "
                << float(i / 40) * 3.0f << "], \"instance_type\": \"mesh\", \"uri\": \"mesh" << i % distinct
                << ".obj\"}";
        }
        out << "], \"camera_array\": []}";
    }
};

SceneFiles& files(int shape) {
    static SceneFiles shared("shared", 1, 100, 100);      // 20,000 triangles
    static SceneFiles distinct("distinct", kInstances, 25, 20);  // 1,000 triangles each
    return shape == 0 ? shared : distinct;
}

struct Server {
    RenderingServer* server = nullptr;
    Server() {
        Singleton<StringCache>::create(heap());
        server = allocator_new<RenderingServer>(heap(), heap());
        server->startup({640, 480, QEL_ASSETS_DIR, 0, 0, 0});
        fill_import_ops(asset_import_ops());  // the importers, as a module hands them over
    }
    ~Server() {
        server->shutdown();
        allocator_delete(heap(), server);
        Singleton<StringCache>::destroy();
    }
    // Loads the meshes of a shape and holds them (warm runs); returns their ids.
    std::vector<AssetId> hold(const SceneFiles& f) {
        std::vector<AssetId> ids;
        DataBuffer empty{};
        for (const std::string& path : f.meshes)
            ids.push_back(Singleton<AssetDB>::get()->create_asset(path.c_str(), EAssetType::Mesh, &empty, 0, true));
        return ids;
    }
    void release(const std::vector<AssetId>& ids) {
        for (AssetId id : ids) Singleton<AssetDB>::get()->release_asset(id, /* destroy= */ true);
    }
};

// Arguments: shape (0 one shared mesh, 1 distinct meshes), warm (1) or cold (0).
void BM_LoadSceneToFirstFrame_Engine(benchmark::State& state) {
    const SceneFiles& f = files(int(state.range(0)));
    const bool warm = state.range(1) != 0;
    Server s;
    std::vector<AssetId> held = warm ? s.hold(f) : std::vector<AssetId>{};
    GraphicsDevice* device = s.server->device();
    double bytesPerInstance = 0.0;
    for (auto _ : state) {
        const uint64_t before = GraphicsAPI::get_allocated_buffer_memory(device);
        const auto start = Clock::now();
        if (!s.server->load_scene(f.scene.c_str())) state.SkipWithError("load_scene failed");
        s.server->run_frame();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        bytesPerInstance = double(GraphicsAPI::get_allocated_buffer_memory(device) - before) / kInstances;
        s.server->unload_scene();
    }
    state.counters["gpu_bytes_per_instance"] = bytesPerInstance;
    s.release(held);
}

// The peer: the same arrays and structures made with the backend's operations alone, from the
// same packed meshes.
void BM_LoadSceneToFirstFrame_Backend(benchmark::State& state) {
    const SceneFiles& f = files(int(state.range(0)));
    Server s;
    std::vector<AssetId> held = s.hold(f);
    GraphicsDevice* device = s.server->device();
    CommandQueue* queue = s.server->renderer().command_queue();
    CommandBuffer* cmdb = GraphicsAPI::create_command_buffer(device, EQueueType::Graphics);
    const auto submit = [&] {
        GraphicsAPI::close_command_buffer(cmdb);
        GraphicsAPI::submit_command_buffer(queue, cmdb);
        GraphicsAPI::wait_command_queue(queue);
    };
    std::vector<const MeshAsset*> meshes;
    for (AssetId id : held) meshes.push_back(static_cast<const MeshAsset*>(Singleton<AssetDB>::get()->get_entry(id)->data.data));

    double bytesPerInstance = 0.0;
    for (auto _ : state) {
        const uint64_t before = GraphicsAPI::get_allocated_buffer_memory(device);
        const auto start = Clock::now();
        // Scene arrays: each mesh once, vertices in blocks of 128, indices moved onto its base.
        std::vector<MeshVertex> vertices;
        std::vector<uint32_t> indices;
        std::vector<uint32_t> firstVertex, firstIndex, triangles;
        for (const MeshAsset* m : meshes) {
            const uint32_t base = uint32_t(vertices.size());
            firstVertex.push_back(base);
            firstIndex.push_back(uint32_t(indices.size()));
            vertices.resize(base + (m->mVertices.size() + 127) / 128 * 128);
            std::memcpy(vertices.data() + base, m->mVertices.data(), m->mVertices.size() * sizeof(MeshVertex));
            for (uint32_t index : m->mIndices) indices.push_back(index + base);
            triangles.push_back(m->mIndices.size() / 3);
        }
        // One record per meshlet of every instance (20 bytes) and per instance (176 bytes).
        std::vector<uint32_t> instanceRecords;
        std::vector<uint8_t> entityRecords(size_t(kInstances) * 176);
        std::vector<float4x4> transforms(kInstances);
        for (uint32_t i = 0; i < kInstances; ++i) {
            const uint32_t m = i % uint32_t(meshes.size());
            transforms[i] = float4x4_from_trs(float3(float(i % 40) * 3.0f, 0, float(i / 40) * 3.0f),
                                              quaternion(0, 0, 0, 1), float3(1, 1, 1));
            const float4x4 inverse = float4x4_inverse(transforms[i]);
            std::memcpy(&entityRecords[size_t(i) * 176], &transforms[i], 64);
            std::memcpy(&entityRecords[size_t(i) * 176 + 64], &inverse, 64);
            for (uint32_t k = 0; k < triangles[m] / 64; ++k) {
                const uint32_t record[5] = {i, firstIndex[m] / 192 + k, 0xFFFFFFFFu, 0, 0};
                instanceRecords.insert(instanceRecords.end(), record, record + 5);
            }
        }
        const uint64_t vb = vertices.size() * sizeof(MeshVertex), ib = indices.size() * 4,
                       nb = instanceRecords.size() * 4, eb = entityRecords.size();
        GraphicsBuffer* staging = GraphicsAPI::create_buffer(device, vb + ib + nb + eb, 4, EBufferType::Upload,
                                                             EBufferFlags::None, "staging");
        GraphicsBuffer* vbuf = GraphicsAPI::create_buffer(
            device, vb, 48, EBufferType::GPU, EBufferFlags::Vertex | EBufferFlags::AccelerationBuildInput, "v");
        GraphicsBuffer* ibuf = GraphicsAPI::create_buffer(
            device, ib, 4, EBufferType::GPU, EBufferFlags::Index | EBufferFlags::AccelerationBuildInput, "i");
        GraphicsBuffer* nbuf = GraphicsAPI::create_buffer(device, nb, 20, EBufferType::GPU, EBufferFlags::None, "n");
        GraphicsBuffer* ebuf = GraphicsAPI::create_buffer(device, eb, 176, EBufferType::GPU, EBufferFlags::None, "e");
        uint8_t* mapped = static_cast<uint8_t*>(GraphicsAPI::map_buffer(staging));
        std::memcpy(mapped, vertices.data(), vb);
        std::memcpy(mapped + vb, indices.data(), ib);
        std::memcpy(mapped + vb + ib, instanceRecords.data(), nb);
        std::memcpy(mapped + vb + ib + nb, entityRecords.data(), eb);
        GraphicsAPI::unmap_buffer(staging);
        GraphicsAPI::reset_command_buffer(cmdb);
        GraphicsAPI::cmdb_copy_buffer(cmdb, staging, 0, vbuf, 0, vb);
        GraphicsAPI::cmdb_copy_buffer(cmdb, staging, vb, ibuf, 0, ib);
        GraphicsAPI::cmdb_copy_buffer(cmdb, staging, vb + ib, nbuf, 0, nb);
        GraphicsAPI::cmdb_copy_buffer(cmdb, staging, vb + ib + nb, ebuf, 0, eb);
        submit();
        // One BLAS per mesh, a TLAS of every instance, one build submission.
        std::vector<BLAS*> blases;
        for (size_t m = 0; m < meshes.size(); ++m)
            blases.push_back(GraphicsAPI::create_blas(device, vbuf, firstVertex[m] + meshes[m]->mVertices.size(), 0, ibuf,
                                                      triangles[m], firstIndex[m] * 4, 48));
        TLAS* tlas = GraphicsAPI::create_tlas(device, kInstances);
        for (uint32_t i = 0; i < kInstances; ++i) {
            GraphicsAPI::set_tlas_instance_blas(tlas, i, blases[i % blases.size()]);
            GraphicsAPI::set_tlas_instance_transform(tlas, i, &transforms[i]);
        }
        GraphicsAPI::upload_tlas_instances(tlas);
        GraphicsAPI::reset_command_buffer(cmdb);
        GraphicsAPI::cmdb_build_blases(cmdb, blases.data(), uint32_t(blases.size()));
        GraphicsAPI::cmdb_build_tlases(cmdb, &tlas, 1);
        submit();
        // The first frame's skeleton: the TLAS rebuild, three submit-and-waits.
        for (int step = 0; step < 3; ++step) {
            GraphicsAPI::reset_command_buffer(cmdb);
            if (step == 0) GraphicsAPI::cmdb_build_tlases(cmdb, &tlas, 1);
            submit();
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        bytesPerInstance = double(GraphicsAPI::get_allocated_buffer_memory(device) - before) / kInstances;

        GraphicsAPI::destroy_tlas(tlas);
        for (BLAS* blas : blases) GraphicsAPI::destroy_blas(blas);
        for (GraphicsBuffer* buffer : {staging, vbuf, ibuf, nbuf, ebuf}) GraphicsAPI::destroy_buffer(buffer);
    }
    state.counters["gpu_bytes_per_instance"] = bytesPerInstance;
    GraphicsAPI::destroy_command_buffer(cmdb);
    s.release(held);
}

}  // namespace

BENCHMARK(BM_LoadSceneToFirstFrame_Engine)
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->ArgNames({"distinct", "warm"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_LoadSceneToFirstFrame_Backend)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"distinct"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

int main(int argc, char** argv) { return qel::bench::run_gpu_benchmarks(argc, argv); }
