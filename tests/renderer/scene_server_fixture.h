// A RenderingServer with its full-texture readback and the test's own meshes, rendering scene
// files the test writes (instances placed by path, optionally with a material override), seen by
// the default main camera; and a ray caster of the analytic sphere and box those meshes
// approximate, to predict which pixels each covers.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "renderer/render_pipeline_fixture.h"
#include "renderer/rendering_server.h"
#include "support/scene_meshes.h"
#include "support/server_test.h"
#include "support/synthetic_scene.h"

namespace qel::test {

inline constexpr uint32_t kW = 96, kH = 64;

class SceneServerTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        mServer = allocator_new<RenderingServer>(heap(), heap());
        ASSERT_TRUE(mServer->startup({kW, kH, QEL_ASSETS_DIR, uint8_t(ERenderingServerComponent::Readback), 0, 0}));
        mServer->readback()->set_mode(uint8_t(EReadbackMode::FullTexture));
        mMeshes = std::make_unique<SceneMeshes>();
        mBox = mMeshes->define("box.obj", asset_of(box_mesh()));
        mSphere = mMeshes->define("sphere.obj", asset_of(sphere_mesh(64, 32)));
        mLog.take();
    }
    void TearDown() override {
        mMeshes.reset();
        if (mServer != nullptr) {
            mServer->shutdown();
            allocator_delete(heap(), mServer);
        }
        ServerTest::TearDown();
    }

    // Loads a scene file of the given instance records (JSON object texts), without cameras.
    void load(const std::vector<std::string>& instances) {
        std::string text = "{\"version\": 1, \"asset_root_path\": \"\", \"instance_array\": [";
        for (size_t i = 0; i < instances.size(); ++i) text += (i ? ", " : "") + instances[i];
        text += "], \"camera_array\": []}";
        ASSERT_TRUE(mServer->load_scene(mMeshes->write("scene.json", text).c_str()));
    }
    // A mesh instance of one of the test's meshes; without a material override (a JSON object
    // text), the mesh's default material.
    static std::string mesh(const std::string& path, uint32_t uuid, const float3& p, const quaternion& q, float s,
                            const std::string& material = "") {
        char text[1024];
        std::snprintf(text, sizeof text,
                      R"({"uuid": %u, "name": "m%u", "instance_type": "mesh", "uri": "%s", )"
                      R"("position": [%.6f, %.6f, %.6f], "rotation": [%.6f, %.6f, %.6f, %.6f], "scale": [%.6f, %.6f, %.6f])",
                      uuid, uuid, path.c_str(), p.x, p.y, p.z, q.x, q.y, q.z, q.w, s, s, s);
        std::string out = text;
        if (!material.empty()) out += ", \"material_override\": " + material;
        return out + "}";
    }
    // The mesh as an asset: one submesh of the given material (0: none) padded with degenerate
    // triangles to whole meshlets.
    static SceneMeshes::Builder asset_of(const Mesh& m, AssetId material = 0) {
        return [m, material](MeshAsset& mesh) {
            mesh.mVertices.resize(uint32_t(m.vertices.size()));
            for (size_t i = 0; i < m.vertices.size(); ++i) {
                mesh.mVertices[i].set_position(m.vertices[i].position);
                mesh.mVertices[i].set_normal(m.vertices[i].normal);
                mesh.mVertices[i].set_uv(m.vertices[i].uv);
                mesh.mVertices[i].set_tangent(m.vertices[i].tangent);
                mesh.mVertices[i].mColor = m.vertices[i].color;
            }
            const uint32_t triangles = (uint32_t(m.triangles.size() / 3) + 63) / 64 * 64;
            for (uint32_t i = 0; i < triangles * 3; ++i) mesh.mIndices.push_back(i < m.triangles.size() ? m.triangles[i] : 0u);
            mesh.mSubmeshes.push_back(SubmeshRange{0, triangles, triangles});
            mesh.mMaterials.push_back(material);
        };
    }
    // One frame of the main camera and its full read-back (RGBA8 rows of kW pixels).
    std::vector<uint8_t> frame(uint32_t expectedStatus = 0) {
        EXPECT_EQ(mServer->renderer().render(kMainCameraIndex), expectedStatus);
        return read_host_buffer(mServer->readback()->readback_buffer(), uint64_t(kW) * kH * 4);
    }

    RenderingServer* mServer = nullptr;
    std::unique_ptr<SceneMeshes> mMeshes;
    std::string mBox, mSphere;
};

// The ray from the camera through pixel (x, y), and hits with the primitives.
inline Vec3 origin(const GPUCamera& c) { return {c.position.x, c.position.y, c.position.z}; }
inline double dot3(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
// The distance along the ray to the sphere of centre c and radius r; negative for a miss.
inline double sphere_hit(const GPUCamera& cam, double x, double y, const Vec3& c, double r) {
    const Vec3 d = camera_ray(cam, x, y), o = origin(cam);
    const Vec3 oc{o.x - c.x, o.y - c.y, o.z - c.z};
    const double b = dot3(oc, d), q = dot3(oc, oc) - r * r;
    if (b * b - q < 0) return -1;
    const double t = -b - std::sqrt(b * b - q);
    return t > 0 ? t : -b + std::sqrt(b * b - q);
}
inline bool hits_sphere(const GPUCamera& cam, uint32_t x, uint32_t y, const Vec3& c, double r) {
    return sphere_hit(cam, x, y, c, r) > 0;
}
// The cube [-1, 1]^3 placed by `m` (object to world, row-vector convention).
inline bool hits_box(const GPUCamera& cam, uint32_t x, uint32_t y, const float4x4& m) {
    const Vec3 d = camera_ray(cam, x, y), o = origin(cam);
    const float4x4 inv = float4x4_inverse(m);
    const float4 lo = float4_mul_float4x4(float4(float(o.x), float(o.y), float(o.z), 1.0f), inv);
    const float4 ld = float4_mul_float4x4(float4(float(d.x), float(d.y), float(d.z), 0.0f), inv);
    double t0 = 0, t1 = 1e30;
    const double os[3] = {lo.x, lo.y, lo.z}, ds[3] = {ld.x, ld.y, ld.z};
    for (int a = 0; a < 3; ++a) {
        double ta = (-1 - os[a]) / ds[a], tb = (1 - os[a]) / ds[a];
        if (ta > tb) std::swap(ta, tb);
        t0 = std::max(t0, ta);
        t1 = std::min(t1, tb);
    }
    return t0 <= t1;
}

}  // namespace qel::test
