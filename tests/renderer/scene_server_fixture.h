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
        mServer = start_readback_server(heap(), kW, kH);
        if (HasFailure()) return;
        mMeshes = std::make_unique<SceneMeshes>();
        mBox = mMeshes->define("box.obj", padded_mesh_asset(box_mesh()));
        mSphere = mMeshes->define("sphere.obj", padded_mesh_asset(sphere_mesh(64, 32)));
        mLog.take();
    }
    void TearDown() override {
        mMeshes.reset();
        stop_server(heap(), mServer);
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
    // One frame of the main camera and its full read-back (RGBA8 rows of kW pixels).
    std::vector<uint8_t> frame(uint32_t expectedStatus = 0) {
        EXPECT_EQ(mServer->renderer().render(kMainCameraIndex), expectedStatus);
        return read_host_buffer(mServer->readback()->readback_buffer(), uint64_t(kW) * kH * 4);
    }

    RenderingServer* mServer = nullptr;
    std::unique_ptr<SceneMeshes> mMeshes;
    std::string mBox, mSphere;
};

}  // namespace qel::test
