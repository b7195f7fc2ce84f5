// Scene picking: trace_ray queries per second against a TLAS of 64 boxes (one BLAS), each query
// one dispatch, submission, wait and 16-byte read-back, as the rendering server runs them.
#include <benchmark/benchmark.h>

#include <vector>

#include "asset_system/db/mesh_asset.h"
#include "core/math.h"
#include "renderer/rendering_scene_records.h"
#include "renderer/scene_picking.h"
#include "support/gpu_asset_engine.h"

using namespace qel;

namespace {

Allocator& heap() { return *memory_globals::default_allocator(); }

void BM_TraceRayQuery(benchmark::State& state) {
    bench::GpuAssetEngine engine;
    engine.open();
    {
        // A unit box: 8 vertices, 12 triangles padded to one meshlet of 64 (degenerate rest).
        std::vector<MeshVertex> vertices(128, MeshVertex{});
        for (uint32_t i = 0; i < 8; ++i) {
            vertices[i].mPosition = float3(i & 1 ? 0.5f : -0.5f, i & 2 ? 0.5f : -0.5f, i & 4 ? 0.5f : -0.5f);
        }
        std::vector<uint32_t> indices(192, 0);
        // Each face's corners a, b, c, d with a b c and b d c counter-clockwise about its outward
        // normal, as the engine's meshes (a query passes through the backs of single-sided faces).
        const uint32_t faces[6][4] = {{0, 2, 1, 3}, {4, 5, 6, 7}, {0, 1, 4, 5}, {2, 6, 3, 7}, {0, 4, 2, 6}, {1, 3, 5, 7}};
        for (uint32_t f = 0; f < 6; ++f) {
            const uint32_t tri[6] = {faces[f][0], faces[f][1], faces[f][2], faces[f][1], faces[f][3], faces[f][2]};
            for (uint32_t k = 0; k < 6; ++k) indices[f * 6 + k] = tri[k];
        }
        auto gpu = [&](const void* data, uint64_t size, EBufferFlags flags) {
            GraphicsBuffer* upload = GraphicsAPI::create_buffer(engine.mDevice, size, 4, EBufferType::Upload, EBufferFlags::None, "up");
            GraphicsAPI::set_buffer_data(upload, data, size, 0);
            GraphicsBuffer* buffer = GraphicsAPI::create_buffer(engine.mDevice, size, 4, EBufferType::GPU, flags, "scene");
            GraphicsAPI::reset_command_buffer(engine.mCmdb);
            GraphicsAPI::cmdb_copy_buffer(engine.mCmdb, upload, 0, buffer, 0, size);
            GraphicsAPI::close_command_buffer(engine.mCmdb);
            GraphicsAPI::submit_command_buffer(engine.mQueue, engine.mCmdb);
            GraphicsAPI::wait_command_queue(engine.mQueue);
            GraphicsAPI::destroy_buffer(upload);
            return buffer;
        };
        GraphicsBuffer* vb = gpu(vertices.data(), vertices.size() * sizeof(MeshVertex),
                                 EBufferFlags::Vertex | EBufferFlags::AccelerationBuildInput);
        GraphicsBuffer* ib = gpu(indices.data(), indices.size() * 4, EBufferFlags::Index | EBufferFlags::AccelerationBuildInput);
        BLAS* blas = GraphicsAPI::create_blas(engine.mDevice, vb, 8, 0, ib, 64, 0, 48);
        TLAS* tlas = GraphicsAPI::create_tlas(engine.mDevice, 64);
        for (uint32_t i = 0; i < 64; ++i) {
            const float4x4 m = float4x4_from_trs(float3(float(i % 8) * 2.0f, 0.0f, float(i / 8) * 2.0f),
                                                 quaternion_identity(), float3(1, 1, 1));
            GraphicsAPI::set_tlas_instance_blas(tlas, i, blas);
            GraphicsAPI::set_tlas_instance_transform(tlas, i, &m);
        }
        GraphicsAPI::upload_tlas_instances(tlas);
        GraphicsAPI::reset_command_buffer(engine.mCmdb);
        GraphicsAPI::cmdb_build_blas(engine.mCmdb, blas);
        GraphicsAPI::cmdb_build_tlas(engine.mCmdb, tlas);
        GraphicsAPI::close_command_buffer(engine.mCmdb);
        GraphicsAPI::submit_command_buffer(engine.mQueue, engine.mCmdb);
        GraphicsAPI::wait_command_queue(engine.mQueue);

        // The records a query reads a hit's triangle from: every box entity (its transform a
        // translation, which leaves the faces' sides as they are) names instance record 0, the
        // one meshlet, single-sided.
        const float4x4 identity = float4x4_from_trs(float3(0, 0, 0), quaternion_identity(), float3(1, 1, 1));
        std::vector<scene_gpu::EntityData> entities(64);
        for (scene_gpu::EntityData& e : entities) {
            e.objectToWorld = identity;
            e.worldToObject = identity;
            e.firstInstance = 0;
        }
        const scene_gpu::InstanceData instance{0, 0, scene_gpu::kNoMaterial, 0, 0};
        GraphicsBuffer* entityBuffer = gpu(entities.data(), entities.size() * sizeof entities[0], EBufferFlags::None);
        GraphicsBuffer* instanceBuffer = gpu(&instance, sizeof instance, EBufferFlags::None);

        ScenePicking picking(heap());
        picking.init(engine.mDevice);
        PickingQuery query;
        query.queue = engine.mQueue;
        query.cmdb = engine.mCmdb;
        query.tlas = tlas;
        query.vertices = vb;
        query.meshlets = ib;
        query.instances = instanceBuffer;
        query.entities = entityBuffer;
        query.direction = float3(0, -1, 0);
        query.range = float2(0, 100);
        uint32_t i = 0, hits = 0;
        for (auto _ : state) {
            query.origin = float3(float(i % 8) * 2.0f, 10.0f, float((i / 8) % 8) * 2.0f);
            RayCastResult result;
            picking.trace_ray(query, result);
            hits += result.entityIndex != kNoEntityIndex;
            ++i;
        }
        state.counters["queries/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
        state.counters["hit share"] = double(hits) / double(state.iterations());
        picking.release();
        GraphicsAPI::destroy_tlas(tlas);
        GraphicsAPI::destroy_blas(blas);
        GraphicsAPI::destroy_buffer(vb);
        GraphicsAPI::destroy_buffer(ib);
        GraphicsAPI::destroy_buffer(entityBuffer);
        GraphicsAPI::destroy_buffer(instanceBuffer);
    }
    engine.close();
}

}  // namespace

BENCHMARK(BM_TraceRayQuery)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
