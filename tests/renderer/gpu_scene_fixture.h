// A GPU scene assembled by hand in the renderer's record layouts ("Vertices", "Meshlets",
// "Instances", "Entities", "Connectivity", face counters), for the tests of the passes that
// work on those buffers without a loaded scene: entities are appended with their vertex blocks
// and meshlets, then the buffers are made and filled in one submission.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "asset_gpu/gpu_asset_test.h"
#include "asset_system/db/mesh_asset.h"
#include "core/math.h"
#include "renderer/deformation_passes.h"

namespace qel::test {

// The 176-byte entity record.
struct EntityRecord {
    float4x4 objectToWorld;
    float4x4 worldToObject;
    float3 scale{1, 1, 1};
    uint32_t dynamicMesh = 0;
    uint32_t vertexCount = 0;  // mesh id low word for a mesh-asset entity
    uint32_t triangleCount = 0;
    uint32_t activeTriangleCount = 0;
    uint32_t reserved = 0;
    uint32_t meshletCount = 0;
    uint32_t firstInstance = 0;
    uint32_t vertexBlockCount = 0;
    uint32_t firstVertexBlock = 0;
};
static_assert(sizeof(EntityRecord) == 176);

struct InstanceRecord {
    uint32_t entityIndex, meshletIndex, materialIndex, flags, reserved;
};
static_assert(sizeof(InstanceRecord) == 20);

struct HandScene {
    std::vector<MeshVertex> vertices;
    std::vector<uint32_t> indices;
    std::vector<InstanceRecord> instances;
    std::vector<EntityRecord> entities;

    // Appends an entity of `vertexCount` vertices (zeroed) and `triangleCount` triangles (padded to
    // whole meshlets with zero indices); returns its index.
    uint32_t add_entity(uint32_t vertexCount, uint32_t triangleCount, bool dynamic, const float4x4& transform,
                        const float3& scale = float3(1, 1, 1)) {
        EntityRecord e;
        e.objectToWorld = transform;
        e.worldToObject = float4x4_inverse(transform);
        e.scale = scale;
        e.dynamicMesh = dynamic ? 1 : 0;
        e.vertexCount = vertexCount;
        e.triangleCount = triangleCount;
        e.activeTriangleCount = triangleCount;
        e.meshletCount = (triangleCount + 63) / 64;
        e.firstInstance = uint32_t(instances.size());
        e.vertexBlockCount = (vertexCount + 127) / 128;
        e.firstVertexBlock = uint32_t(vertices.size() / 128);
        const uint32_t firstMeshlet = uint32_t(indices.size() / 192);
        vertices.resize(vertices.size() + e.vertexBlockCount * 128, MeshVertex{});
        indices.resize(indices.size() + e.meshletCount * 192, 0u);
        const uint32_t index = uint32_t(entities.size());
        for (uint32_t m = 0; m < e.meshletCount; ++m) instances.push_back({index, firstMeshlet + m, 0xFFFFFFFFu, 0, 0});
        entities.push_back(e);
        return index;
    }
    // Writes triangle t of entity e (indices local to the entity).
    void set_triangle(uint32_t e, uint32_t t, uint32_t a, uint32_t b, uint32_t c) {
        const EntityRecord& entity = entities[e];
        const uint32_t meshlet = instances[entity.firstInstance + t / 64].meshletIndex;
        const uint32_t base = entity.firstVertexBlock * 128;
        uint32_t* tri = &indices[meshlet * 192 + (t % 64) * 3];
        tri[0] = base + a;
        tri[1] = base + b;
        tri[2] = base + c;
    }
    MeshVertex& vertex(uint32_t e, uint32_t i) { return vertices[entities[e].firstVertexBlock * 128 + i]; }
};

// The GPU buffers of a HandScene.
struct SceneBuffers {
    GraphicsBuffer* vertices = nullptr;
    GraphicsBuffer* meshlets = nullptr;
    GraphicsBuffer* instances = nullptr;
    GraphicsBuffer* entities = nullptr;
    GraphicsBuffer* connectivity = nullptr;
    GraphicsBuffer* faceCounters = nullptr;

    DeformationBuffers deformation(const HandScene& scene) const {
        DeformationBuffers b;
        b.vertices = vertices;
        b.meshlets = meshlets;
        b.instances = instances;
        b.entities = entities;
        b.connectivity = connectivity;
        b.faceCounters = faceCounters;
        b.vertexCount = uint32_t(scene.vertices.size());
        b.instanceCount = uint32_t(scene.instances.size());
        b.entityCount = uint32_t(scene.entities.size());
        return b;
    }
};

// GpuAssetTest (device, shipped shader library singleton, asset system) with buffers that go
// with the test.
class GpuSceneTest : public GpuAssetTest {
protected:
    void TearDown() override {
        for (GraphicsBuffer* b : mOwned) GraphicsAPI::destroy_buffer(b);
        GpuAssetTest::TearDown();
    }

    // A GPU buffer holding `size` bytes of `data` (zeros when null), with the given flags.
    GraphicsBuffer* gpu_buffer(const void* data, uint64_t size, uint32_t stride, const char* name,
                               EBufferFlags flags = EBufferFlags::None) {
        GraphicsBuffer* buffer = GraphicsAPI::create_buffer(mDevice, size, stride, EBufferType::GPU, flags, name);
        mOwned.push_back(buffer);
        GraphicsBuffer* upload = GraphicsAPI::create_buffer(mDevice, size, 4, EBufferType::Upload, EBufferFlags::None, "upload");
        std::vector<uint8_t> zeros;
        if (data == nullptr) {
            zeros.assign(size, 0);
            data = zeros.data();
        }
        GraphicsAPI::set_buffer_data(upload, data, size, 0);
        run([&](CommandBuffer* cmdb) { GraphicsAPI::cmdb_copy_buffer(cmdb, upload, 0, buffer, 0, size); });
        GraphicsAPI::destroy_buffer(upload);
        return buffer;
    }
    template <typename T>
    GraphicsBuffer* gpu_array(const std::vector<T>& values, const char* name, EBufferFlags flags = EBufferFlags::None) {
        return gpu_buffer(values.data(), values.size() * sizeof(T), sizeof(T), name, flags);
    }
    template <typename T>
    std::vector<T> read_array(GraphicsBuffer* buffer, size_t count) {
        std::vector<uint8_t> bytes = read_gpu_buffer(buffer, count * sizeof(T));
        std::vector<T> out(count);
        std::memcpy(out.data(), bytes.data(), bytes.size());
        return out;
    }

    SceneBuffers upload_scene(const HandScene& scene) {
        SceneBuffers b;
        b.vertices = gpu_array(scene.vertices, "Vertices", EBufferFlags::Vertex | EBufferFlags::AccelerationBuildInput);
        b.meshlets = gpu_array(scene.indices, "Meshlets", EBufferFlags::Index | EBufferFlags::AccelerationBuildInput);
        b.instances = gpu_array(scene.instances, "Instances");
        b.entities = gpu_array(scene.entities, "Entities");
        b.connectivity = gpu_buffer(nullptr, scene.vertices.size() * kConnectivityRecordBytes, 32, "Connectivity");
        b.faceCounters = gpu_buffer(nullptr, scene.vertices.size() * 4, 4, "face counters");
        return b;
    }

    void expect_clean_log() { EXPECT_EQ(problems(), std::vector<std::string>{}); }

    // Lowers the test device's group count along x to `count`, as a device that launches fewer
    // groups would report it: the rows the passes dispatch narrow to it, and a dispatch past it is
    // refused. Shows at a few hundred elements what a larger device meets past 65,535 groups.
    void stand_in_group_count(uint32_t count) { mDevice->mDeviceLimits.mGroupCount[0] = count; }

    std::vector<GraphicsBuffer*> mOwned;
};

}  // namespace qel::test
