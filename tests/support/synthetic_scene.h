// Small scenes given directly as the rendering scene's GPU records, for the render pipeline's
// tests and benchmarks: 48-byte vertices, 64-triangle meshlets (padded with degenerate triangles),
// the 20-byte instance, 176-byte entity, 64-byte material and 64-byte light records, one BLAS per
// mesh and one TLAS instance per entity, all in host-visible buffers, handed over as SceneBindings.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "asset_system/db/mesh_asset.h"
#include "core/math.h"
#include "gpu/graphics_api.h"
#include "renderer/passes/scene_bindings.h"
#include "renderer/scene_materials.h"

namespace qel::test {

// Turns lists of meshes, materials, entities and lights into the packed GPU records and
// acceleration structures that the render passes read. A test fills the public vectors of
// SyntheticScene, with the mesh helpers or by hand, then calls build, which flattens them into
// word arrays, uploads these and records the BLAS and TLAS builds through the caller's `run`.
// Entities refer to meshes and materials by index, and these indices carry through to the records.
// The returned bindings hold plain pointers to objects the scene owns, so the scene must outlive
// their use.
inline constexpr uint32_t kNone = 0xFFFFFFFFu;

// ---- Meshes as the scene stores them: 48-byte vertices, 64-triangle meshlets ----

struct Vertex {
    float3 position, normal;
    float2 uv;
    float3 tangent;
    uint32_t color = 0xFFFFFFFFu;
};
// build uses this size as the BLAS vertex stride and reads the same memory as MeshVertex for the
// meshlet bounds, so size and field order must both stay in step with that type.
static_assert(sizeof(Vertex) == 48);

struct Mesh {
    std::vector<Vertex> vertices;
    // Indices are local to this mesh; build rebases them onto the shared vertex buffer.
    std::vector<uint32_t> triangles;  // 3 per triangle, counter-clockwise seen from outside
};

// A square of side 2 in the xz-plane facing +y.
inline Mesh plane_mesh() {
    Mesh m;
    for (float z : {-1.0f, 1.0f})
        for (float x : {-1.0f, 1.0f})
            m.vertices.push_back({float3(x, 0, z), float3(0, 1, 0), float2((x + 1) / 2, (z + 1) / 2), float3(1, 0, 0)});
    // Vertices run x first, then z, so 0, 2, 1 has edges (0, 0, 2) and (2, 0, 0), whose cross
    // product (0, 4, 0) points to +y.
    m.triangles = {0, 2, 1, 1, 2, 3};
    return m;
}

// Builds a unit sphere from a latitude and longitude grid; both counts must be at least 1, as they
// are divisors. 8 segments and 4 rings give 45 vertices and 64 triangles, exactly one meshlet.
inline Mesh sphere_mesh(uint32_t segments, uint32_t rings) {
    Mesh m;
    // Both loops include their end value: the last column repeats the positions of the first with
    // u = 1 instead of 0, so the texture does not run backwards across the seam.
    for (uint32_t r = 0; r <= rings; ++r)
        for (uint32_t s = 0; s <= segments; ++s) {
            const float theta = kPi * float(r) / float(rings), phi = 2.0f * kPi * float(s) / float(segments);
            const float3 n(std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi));
            m.vertices.push_back({n, n, float2(float(s) / segments, float(r) / rings), float3(-std::sin(phi), 0, std::cos(phi))});
        }
    for (uint32_t r = 0; r < rings; ++r)
        for (uint32_t s = 0; s < segments; ++s) {
            // `a` is the grid vertex and `b` the one below it on the next ring; a row holds
            // segments + 1 vertices. At the poles one triangle of each quad collapses to almost no
            // area, but it still counts.
            const uint32_t a = r * (segments + 1) + s, b = a + segments + 1;
            m.triangles.insert(m.triangles.end(), {a, a + 1, b, a + 1, b + 1, b});
        }
    return m;
}

// The cube [-1, 1]^3.
inline Mesh box_mesh() {
    Mesh m;
    const float3 axes[3] = {float3(1, 0, 0), float3(0, 1, 0), float3(0, 0, 1)};
    for (int a = 0; a < 3; ++a)
        for (float sign : {-1.0f, 1.0f}) {
            // The cyclic choice of axes gives u x v = +axis for each face. Faces do not share
            // corners, since each needs its own normal: 24 vertices in all.
            const float3 n = axes[a] * sign, u = axes[(a + 1) % 3], v = axes[(a + 2) % 3];
            const uint32_t base = uint32_t(m.vertices.size());
            for (float j : {-1.0f, 1.0f})
                for (float i : {-1.0f, 1.0f}) m.vertices.push_back({n + u * i + v * j, n, float2(), u});
            // Counter-clockwise seen from outside: u x v = n for sign +1.
            if (sign > 0) m.triangles.insert(m.triangles.end(), {base, base + 1, base + 2, base + 1, base + 3, base + 2});
            else m.triangles.insert(m.triangles.end(), {base, base + 2, base + 1, base + 1, base + 2, base + 3});
        }
    return m;
}

// ---- Records ----

struct Material {
    float3 albedo{1, 1, 1};
    float3 emission{0, 0, 0};
    float roughness = 1.0f, metalness = 0.0f;
    bool doubleSided = false;
    bool clip = false;
    // Stored as a byte, like roughness and metalness, so values outside 0 to 1 are clamped.
    float cutoff = 0.0f;
    // In the bindings' 2D table.
    uint32_t albedoTexture = 0xFFFFFFFFu, normalTexture = 0xFFFFFFFFu, armTexture = 0xFFFFFFFFu,
             emissionTexture = 0xFFFFFFFFu;
    uint32_t sampler = 0;
};

struct Entity {
    uint32_t mesh;
    // Must be invertible: build stores its inverse in the entity record too.
    float4x4 transform;
    uint32_t material;  // kNone: the default material
};

struct Light {
    // Used as a bit position in lightTypes and combined with the shadow bit 8 in the record, so it
    // must stay below 8.
    uint32_t type;
    bool shadow;
    float3 color, direction, position;
    float range = 0.0f, inner = 0.0f, outer = 0.0f;
};

// Copies the bits instead of casting a pointer, which would break the aliasing rules; 1.0f becomes
// 0x3F800000.
inline uint32_t float_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
// Clamps, then truncates rather than rounds: 0.5 gives 127. A NaN becomes 0, because fmax returns
// its other argument.
inline uint32_t unorm_byte(float v) { return uint32_t(std::fmin(std::fmax(v, 0.0f), 1.0f) * 255.0f); }

// The scene's buffers, acceleration structures and bindings.
class SyntheticScene {
public:
    SyntheticScene(GraphicsDevice* device) : mDevice(device) {}
    // Releases in reverse order of creation: the TLAS refers to the BLASes, which were built from
    // the buffers. The GPU must be done with them and the device still alive. The camera buffer is
    // not among them and stays the caller's.
    ~SyntheticScene() {
        if (mTlas != nullptr) GraphicsAPI::destroy_tlas(mTlas);
        for (BLAS* blas : mBlases) GraphicsAPI::destroy_blas(blas);
        for (GraphicsBuffer* buffer : mBuffers) GraphicsAPI::destroy_buffer(buffer);
    }

    std::vector<Mesh> meshes;
    std::vector<Material> materials;
    std::vector<Entity> entities;
    std::vector<Light> lights;
    bool cull = true;  // false: every meshlet's bounds say "never culled"

    // Call once per scene, after filling the vectors: entities index mBlases from zero, and later
    // changes to the vectors do not reach the buffers. `run` receives a callable taking a command
    // buffer and must execute what it records before the bindings are used for tracing.
    template <typename Run>
    SceneBindings build(GraphicsBuffer* cameras, Run&& run) {
        std::vector<Vertex> vertices;
        std::vector<uint32_t> indices;
        std::vector<uint32_t> firstMeshlet, meshletCount;
        for (const Mesh& mesh : meshes) {
            // All meshes share one vertex buffer, so each index is shifted by the vertices before
            // it: after a plane (4 vertices), a box's index 0 becomes 4.
            const uint32_t base = uint32_t(vertices.size());
            vertices.insert(vertices.end(), mesh.vertices.begin(), mesh.vertices.end());
            firstMeshlet.push_back(uint32_t(indices.size() / 192));
            const uint32_t triangles = uint32_t(mesh.triangles.size() / 3);
            // Rounds up to whole meshlets of 192 indices: 2 triangles make 1 meshlet, 65 make 2.
            // The padding below repeats the mesh's first vertex, giving triangles without area.
            const uint32_t meshlets = (triangles + 63) / 64;
            meshletCount.push_back(meshlets);
            for (uint32_t i = 0; i < meshlets * 192; ++i)
                indices.push_back(base + (i < mesh.triangles.size() ? mesh.triangles[i] : 0u));
        }
        std::vector<uint32_t> instances, entityWords, materialWords, lightWords;
        uint32_t batchInstances[kMeshletDrawBatches] = {};
        for (uint32_t e = 0; e < entities.size(); ++e) {
            const Entity& entity = entities[e];
            // These bits also select the draw batch: 0 plain, 1 double-sided, 2 clipped, 3 both.
            // The material record further down uses a different layout, with double-sided as 4.
            uint32_t flags = 0;
            if (entity.material != kNone && materials[entity.material].doubleSided) flags |= 1u;
            if (entity.material != kNone && materials[entity.material].clip) flags |= 2u;
            // Five words make one instance record, and an entity's records are contiguous, so this
            // index and the meshlet count describe its whole range.
            const uint32_t firstInstance = uint32_t(instances.size() / 5);
            for (uint32_t m = 0; m < meshletCount[entity.mesh]; ++m)
                instances.insert(instances.end(), {e, firstMeshlet[entity.mesh] + m, entity.material, flags, 0u});
            batchInstances[flags] += meshletCount[entity.mesh];
            // Two matrices of 16 words and 12 further words make the 44 words (176 bytes) of an
            // entity; the count and first instance land in words 40 and 41.
            const float4x4 inverse = float4x4_inverse(entity.transform);
            for (const float4x4* matrix : {&entity.transform, &inverse})
                for (int r = 0; r < 4; ++r)
                    for (float v : {matrix->rows[r].x, matrix->rows[r].y, matrix->rows[r].z, matrix->rows[r].w})
                        entityWords.push_back(float_bits(v));
            // Scale (1, 1, 1), then zeros up to the meshlet count and first instance record.
            for (int i = 0; i < 12; ++i) entityWords.push_back(i < 3 ? float_bits(1.0f) : 0u);
            entityWords[entityWords.size() - 4] = meshletCount[entity.mesh];
            entityWords[entityWords.size() - 3] = firstInstance;
        }
        for (const Material& m : materials) {
            // Red takes the lowest byte and alpha is fixed at 255: albedo (1, 0.5, 0) packs to
            // 0xFF007FFF.
            const uint32_t albedo = unorm_byte(m.albedo.x) | unorm_byte(m.albedo.y) << 8 | unorm_byte(m.albedo.z) << 16 | 255u << 24;
            // Sixteen words per material. The texture order here is albedo, arm, normal, emission,
            // which differs from the order of the struct's fields.
            materialWords.insert(materialWords.end(),
                                 {(m.doubleSided ? 4u : 0u) | (m.clip ? 2u : 0u), albedo, float_bits(m.emission.x),
                                  float_bits(m.emission.y), float_bits(m.emission.z),
                                  unorm_byte(m.roughness) | unorm_byte(m.metalness) << 8 | unorm_byte(m.cutoff) << 16, 0u,
                                  m.albedoTexture, m.armTexture, m.normalTexture, m.emissionTexture, m.sampler,
                                  float_bits(1.0f),
                                  float_bits(1.0f), 0u, 0u});
        }
        for (const Light& l : lights) {
            lightWords.insert(lightWords.end(),
                              {l.type | (l.shadow ? 8u : 0u), float_bits(l.color.x), float_bits(l.color.y),
                               float_bits(l.color.z), float_bits(l.direction.x), float_bits(l.direction.y),
                               float_bits(l.direction.z), float_bits(l.position.x), float_bits(l.position.y),
                               float_bits(l.position.z), float_bits(l.range), float_bits(l.inner), float_bits(l.outer),
                               0u, 0u, 0u});
        }
        SceneBindings b;
        b.instanceCount = uint32_t(instances.size() / 5);
        b.entityCount = uint32_t(entities.size());
        b.lightCount = uint32_t(lights.size());
        b.lightTypes = 0;
        b.shadowLights = false;
        for (const Light& l : lights) {
            // One bit per light type present: types 0 and 2 together give 5.
            b.lightTypes |= 1u << l.type;
            b.shadowLights = b.shadowLights || l.shadow;
        }
        b.cameras = cameras;
        for (uint32_t k = 0; k < kMeshletDrawBatches; ++k) b.batchInstances[k] = batchInstances[k];
        b.vertices = buffer(vertices.data(), vertices.size() * sizeof(Vertex),
                            EBufferFlags::AccelerationBuildInput | EBufferFlags::Vertex);
        b.meshlets = buffer(indices.data(), indices.size() * 4, EBufferFlags::AccelerationBuildInput | EBufferFlags::Index);
        std::vector<scene_gpu::MeshletBounds> bounds(indices.size() / 192);
        for (size_t m = 0; m < bounds.size(); ++m) {
            // The indices are already global, so the bounds are computed against the whole vertex
            // array, not the mesh's own part.
            bounds[m] = cull ? meshlet_bounds(reinterpret_cast<const MeshVertex*>(vertices.data()), indices.data() + m * 192)
                             : scene_gpu::MeshletBounds{};
        }
        b.meshletBounds = buffer(bounds.data(), bounds.size() * sizeof(scene_gpu::MeshletBounds), EBufferFlags::None);
        b.instances = buffer(instances.data(), instances.size() * 4, EBufferFlags::None);
        b.entities = buffer(entityWords.data(), entityWords.size() * 4, EBufferFlags::None);
        // Made and flagged as the scene's own material table is (scene_bindings).
        b.materials = materialWords.empty() ? nullptr
                                            : buffer(materialWords.data(), materialWords.size() * 4, EBufferFlags::Uniform);
        b.uniformMaterials = b.materials != nullptr && fits_uniform_material_block(materials.size());
        b.lights = lightWords.empty() ? nullptr : buffer(lightWords.data(), lightWords.size() * 4, EBufferFlags::None);

        // One BLAS per mesh, in mesh order, so that entity.mesh indexes mBlases. The highest
        // vertex index is that of the whole scene, the triangle count includes padding, and a
        // meshlet takes 768 bytes (192 indices of 4 bytes).
        for (uint32_t i = 0; i < meshes.size(); ++i)
            mBlases.push_back(GraphicsAPI::create_blas(mDevice, b.vertices, uint32_t(vertices.size() - 1), 0, b.meshlets,
                                                       meshletCount[i] * 64, firstMeshlet[i] * 768, sizeof(Vertex)));
        mTlas = GraphicsAPI::create_tlas(mDevice, uint32_t(entities.size()));
        for (uint32_t e = 0; e < entities.size(); ++e) {
            GraphicsAPI::set_tlas_instance_blas(mTlas, e, mBlases[entities[e].mesh]);
            GraphicsAPI::set_tlas_instance_transform(mTlas, e, &entities[e].transform);
        }
        // The instances must be complete and uploaded before the TLAS build reads them; within the
        // command buffer the BLASes come first, as the TLAS is built over them.
        GraphicsAPI::upload_tlas_instances(mTlas);
        run([&](CommandBuffer* cmdb) {
            GraphicsAPI::cmdb_build_blases(cmdb, mBlases.data(), uint32_t(mBlases.size()));
            GraphicsAPI::cmdb_build_tlas(cmdb, mTlas);
        });
        b.tlas = mTlas;
        return b;
    }

private:
    // Creates an upload buffer of at least 64 bytes, so an empty array still gets a buffer of
    // nonzero size, and records it for the destructor.
    GraphicsBuffer* buffer(const void* data, uint64_t size, EBufferFlags flags) {
        GraphicsBuffer* buffer =
            GraphicsAPI::create_buffer(mDevice, std::max<uint64_t>(size, 64), 4, EBufferType::Upload, flags, "scene");
        GraphicsAPI::set_buffer_data(buffer, data, size, 0);
        mBuffers.push_back(buffer);
        return buffer;
    }

    GraphicsDevice* mDevice;
    std::vector<GraphicsBuffer*> mBuffers;
    std::vector<BLAS*> mBlases;
    TLAS* mTlas = nullptr;
};

inline float4x4 trs(const float3& t, const quaternion& r, const float3& s) { return float4x4_from_trs(t, r, s); }

}  // namespace qel::test
