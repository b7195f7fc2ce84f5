// A server started as a further device of the engine another server brought up: it shares the
// first server's scene instance, renders on its own thread at the same time as the first and
// gives the same bytes; unloading it leaves the first server's scene, a new scene reaches it
// through share_scene, and it shuts down before the first without leaving anything behind.
#include <thread>

#include "renderer/scene_server_fixture.h"

namespace qel {
namespace {

using namespace test;

class FurtherDeviceServerTest : public test::SceneServerTest {
protected:
    void SetUp() override {
        SceneServerTest::SetUp();
        if (HasFatalFailure()) return;
        mFurther = allocator_new<RenderingServer>(heap(), heap());
        RenderingServerStartupParams params{kW, kH, QEL_ASSETS_DIR, uint8_t(ERenderingServerComponent::Readback), 0, 0};
        params.furtherDevice = true;
        ASSERT_TRUE(mFurther->startup(params));
        mFurther->readback()->set_mode(uint8_t(EReadbackMode::FullTexture));
        ASSERT_NE(mFurther->device(), mServer->device());
    }
    void TearDown() override {
        stop_server(heap(), mFurther);  // before the first server: it uses that server's engine
        SceneServerTest::TearDown();
    }
    // An emissive box turned about two axes and a smaller sphere up and to one side: no mirror or
    // flip of the image leaves it unchanged.
    void load_scene(const float3& boxColour, const float3& boxAt = float3(0, 0, 0)) {
        const quaternion turn = quaternion_mul(quaternion_rotation_y(0.6f), quaternion_rotation_x(0.4f));
        load({mesh(mBox, 1, boxAt, turn, float3(0.6f, 0.6f, 0.6f), material(boxColour, boxColour, 1, 0, false)),
              mesh(mSphere, 2, float3(1.6f, 2.0f, 1.0f), quaternion_identity(), float3(0.6f, 0.6f, 0.6f),
                   material(float3(0.1f, 0.2f, 0.9f), float3(0.1f, 0.2f, 0.9f), 1, 0, false))});
    }
    // One frame of the main camera on each server, the two rendered on two threads at once.
    void both_frames(std::vector<uint8_t>& first, std::vector<uint8_t>& further) {
        uint32_t furtherStatus = ~0u;
        std::thread worker([&] {
            memory_globals::register_thread();
            furtherStatus = mFurther->renderer().render(kMainCameraIndex);
            memory_globals::unregister_thread();
        });
        const uint32_t status = mServer->renderer().render(kMainCameraIndex);
        worker.join();
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(furtherStatus, 0u);
        first = read_host_buffer(mServer->readback()->readback_buffer(), uint64_t(kW) * kH * 4);
        further = read_host_buffer(mFurther->readback()->readback_buffer(), uint64_t(kW) * kH * 4);
    }
    static size_t pixels_differing(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
        size_t n = 0;
        for (size_t i = 0; i + 3 < a.size() && i + 3 < b.size(); i += 4)
            n += a[i] != b[i] || a[i + 1] != b[i + 1] || a[i + 2] != b[i + 2];
        return n;
    }

    RenderingServer* mFurther = nullptr;
};

TEST_F(FurtherDeviceServerTest, a_shared_scene_renders_the_same_bytes_on_both_devices_at_once) {
    load_scene(float3(0.9f, 0.3f, 0.1f));
    ASSERT_TRUE(mFurther->share_scene(mServer->scene_instance()));
    std::vector<uint8_t> first, further;
    for (int frame = 0; frame < 2; ++frame) {
        both_frames(first, further);
        ASSERT_EQ(first.size(), size_t(kW) * kH * 4);
        EXPECT_EQ(first, further) << frame;
    }
    // Not an empty image: the box covers some pixels the sky does not.
    std::vector<uint8_t> sky;
    {
        load({});
        std::vector<uint8_t> unused;
        ASSERT_TRUE(mFurther->share_scene(mServer->scene_instance()));
        both_frames(sky, unused);
        EXPECT_EQ(sky, unused);
    }
    EXPECT_GT(pixels_differing(first, sky), size_t(kW) * kH / 50);
    EXPECT_EQ(problems(), std::vector<std::string>{});
}

TEST_F(FurtherDeviceServerTest, unloading_keeps_the_first_servers_scene_and_a_reload_reaches_the_further_device) {
    load_scene(float3(0.9f, 0.3f, 0.1f));
    ASSERT_TRUE(mFurther->share_scene(mServer->scene_instance()));
    std::vector<uint8_t> orange, orangeFurther;
    both_frames(orange, orangeFurther);

    // The further server lets go of the scene without destroying it: the first still renders it.
    ASSERT_TRUE(mFurther->unload_scene());
    EXPECT_EQ(mFurther->scene_instance(), nullptr);
    ASSERT_NE(mServer->scene_instance(), nullptr);
    EXPECT_EQ(mServer->renderer().render(kMainCameraIndex), 0u);
    EXPECT_EQ(read_host_buffer(mServer->readback()->readback_buffer(), uint64_t(kW) * kH * 4), orange);

    // A new scene on the first server, shared again: both show the box moved.
    ASSERT_TRUE(mServer->unload_scene());
    load_scene(float3(0.1f, 0.8f, 0.2f), float3(-1.0f, 0.5f, 0.0f));
    ASSERT_TRUE(mFurther->share_scene(mServer->scene_instance()));
    std::vector<uint8_t> moved, movedFurther;
    both_frames(moved, movedFurther);
    EXPECT_EQ(moved, movedFurther);
    EXPECT_GT(pixels_differing(moved, orange), size_t(kW) * kH / 50);
    EXPECT_EQ(problems(), std::vector<std::string>{});
}

// A splat file the scene leaves out is said once, by the first device: the further device that
// builds the same scene leaves it out too, without a second line.
TEST_F(FurtherDeviceServerTest, a_splat_file_left_out_is_said_by_the_first_device_only) {
    const std::string text =
        R"({"version": 1, "asset_root_path": "", "instance_array": [], "light_array": [], "camera_array": [], )"
        R"("light_field_array": [{"uuid": 5, "type": "gaussian_field", "uri": "gone.ply", "position": [0, 0, 0], )"
        R"("scale": [1, 1, 1], "tint": [1, 1, 1]}]})";
    ASSERT_TRUE(mServer->load_scene(mMeshes->write("splats.json", text).c_str()));
    const std::vector<std::string> lines = problems();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("gone.ply) is left out: the file does not exist or cannot be opened."), std::string::npos)
        << lines[0];
    ASSERT_TRUE(mFurther->share_scene(mServer->scene_instance()));
    EXPECT_TRUE(problems().empty());
    EXPECT_EQ(mFurther->renderer().rendering_scene().resources().gaussian_splats().splat_count(), 0u);
}

}  // namespace
}  // namespace qel
