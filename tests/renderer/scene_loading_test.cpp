// Scene loading through the RenderingServer: the main camera, loads that fail (a missing file keeps
// the old scene; a scene that does not instance or is refused by the GPU leaves none), a load an
// importer's caller interrupts, unloading, and the frame index of frames with a scene.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "asset_system/db/asset_db.h"
#include "asset_system/db/scene_instance.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "gpu/gpu_test.h"
#include "gpu/graphics_api.h"
#include "renderer/rendering_server.h"
#include "support/scene_meshes.h"
#include "support/server_test.h"

namespace qel {
namespace {

constexpr uint32_t kMaxWidth = 320;
constexpr uint32_t kMaxHeight = 200;

class SceneLoadingTest : public test::ServerTest {
protected:
    void SetUp() override {
        test::ServerTest::SetUp();
        mServer = allocator_new<RenderingServer>(heap(), heap());
        ASSERT_TRUE(mServer->startup({kMaxWidth, kMaxHeight, QEL_ASSETS_DIR, 0, 0, 0}));
        mMeshes = std::make_unique<test::SceneMeshes>();
        mMeshes->define("cube.obj", test::SceneMeshes::numbered(24, {64}));
        mLog.take();
    }
    void TearDown() override {
        mMeshes.reset();
        if (mServer != nullptr) {
            mServer->shutdown();
            allocator_delete(heap(), mServer);
        }
        test::ServerTest::TearDown();
    }

    // A scene file of the given instance and camera records (JSON object texts).
    std::string scene(const std::string& file, const std::vector<std::string>& instances,
                      const std::vector<std::string>& cameras = {}) {
        std::string text = "{\"version\": 1, \"asset_root_path\": \"\", \"instance_array\": [";
        for (size_t i = 0; i < instances.size(); ++i) text += (i ? ", " : "") + instances[i];
        text += "], \"camera_array\": [";
        for (size_t i = 0; i < cameras.size(); ++i) text += (i ? ", " : "") + cameras[i];
        text += "]}";
        return mMeshes->write(file, text);
    }
    static std::string mesh(float x, const std::string& file = "cube.obj") {
        return R"({"uuid": 1, "name": "cube", "position": [)" + std::to_string(x) +
               R"(, 0, 0], "rotation": [0, 0, 0, 1], "scale": [1, 1, 1], "instance_type": "mesh", "uri": ")" + file +
               "\"}";
    }
    static std::string dynamic_mesh(uint32_t vertices, uint32_t triangles) {
        return R"({"uuid": 2, "name": "cloth", "instance_type": "dynamic_mesh", "num_vertices": )" +
               std::to_string(vertices) + ", \"num_triangles\": " + std::to_string(triangles) + "}";
    }
    static std::string camera(float x) {
        return R"({"uuid": 10, "position": [)" + std::to_string(x) +
               R"(, 2, 3], "rotation": [0, 0.5, 0, 0.8660254], "resolution": [640, 480], "near_plane": 0.05,
                 "far_plane": 500.0, "spp": 4, "denoise": true, "anti_aliasing": "msaa_4x"})";
    }

    RenderingServer* mServer = nullptr;
    std::unique_ptr<test::SceneMeshes> mMeshes;
};

bool refuse(Renderer*, void*, void*) { return false; }

TEST_F(SceneLoadingTest, the_main_camera_is_the_first_camera_at_the_maximum_viewport_else_the_default) {
    struct Case {
        const char* what;
        std::vector<std::string> cameras;
        float3 position;
        float nearPlane;
        uint32_t spp;
    };
    const Case cases[] = {
        {"two cameras: a copy of the first", {camera(1), camera(7)}, float3(1, 2, 3), 0.05f, 4},
        {"no camera: the default at (0, 1, -5)", {}, float3(0, 1, -5), 0.1f, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(mServer->load_scene(scene("camera.json", {mesh(0)}, c.cameras).c_str()));
        const GPUCamera& main = mServer->renderer().main_camera();
        EXPECT_EQ(main.resolution().x, kMaxWidth);
        EXPECT_EQ(main.resolution().y, kMaxHeight);
        EXPECT_EQ(main.position.x, c.position.x);
        EXPECT_EQ(main.position.y, c.position.y);
        EXPECT_EQ(main.position.z, c.position.z);
        EXPECT_EQ(main.samples_per_pixel(), c.spp);
        EXPECT_EQ(main.frame_index(), 0u);
        // Byte for byte the record of that camera asset with the viewport as its resolution.
        CameraAsset expected;
        expected.uuid = ~uint64_t(0);
        if (c.cameras.empty()) {
            expected.position = float3(0, 1, -5);
        } else {
            expected = mServer->scene_instance()->cameras[0]->camera;
        }
        EXPECT_EQ(expected.nearPlane, c.nearPlane);
        expected.resolution = uint2{kMaxWidth, kMaxHeight};
        GPUCamera packed{};
        RenderingScene& rs = mServer->renderer().rendering_scene();
        rs.resources().camera_set().pack_camera(expected, rs.resources().texture_manager(), packed);
        EXPECT_EQ(std::memcmp(&packed, &main, sizeof packed), 0);
        EXPECT_TRUE(mServer->unload_scene());
        EXPECT_TRUE(problems().empty());
    }
}

TEST_F(SceneLoadingTest, failed_loads_keep_or_drop_the_scene_and_unloading_twice_reports) {
    ASSERT_TRUE(mServer->load_scene(scene("good.json", {mesh(0), mesh(3)}).c_str()));
    SceneInstance* loaded = mServer->scene_instance();

    // A missing file is refused before anything is touched: the old scene stays and renders.
    const std::string missing = mMeshes->folder() + "/missing.json";
    EXPECT_FALSE(mServer->load_scene(missing.c_str()));
    EXPECT_EQ(problems(), std::vector<std::string>{"[ERROR][Rendering Server] Scene file does not exist: " + missing});
    EXPECT_EQ(mServer->scene_instance(), loaded);
    EXPECT_EQ(mServer->renderer().rendering_scene().geometry().entity_count(), 2u);
    EXPECT_NE(mServer->run_frame(), uint32_t(ERenderStatus::NoScene));

    struct Case {
        const char* what;
        std::string file;
        std::string problem;  // a line logged before the last one, when not empty
    };
    const uint64_t limit = mServer->renderer().rendering_scene().geometry().storage_buffer_limit();
    const uint32_t tooMany = uint32_t(limit / 48 + 1);
    const std::string empty = mMeshes->write("empty.json", "");
    const Case cases[] = {
        {"a file that is not a scene", mMeshes->write("broken.json", "{ not json"), ""},
        {"an empty file", empty, "[ERROR][ASSETDB] Failed to read the scene file " + empty + ": the file is empty."},
        {"a scene whose vertices pass the device's limit",
         scene("huge.json", {mesh(0), dynamic_mesh(tooMany, 64)}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(mServer->load_scene(scene("again.json", {mesh(0)}).c_str()));
        EXPECT_FALSE(mServer->load_scene(c.file.c_str()));
        const std::vector<std::string> lines = problems();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "[ERROR][Rendering Server] Failed to load scene: " + c.file);
        if (!c.problem.empty()) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.problem), lines.end());
        }
        // Nothing is left half-built, and the renderer does not hold the destroyed instance.
        EXPECT_EQ(mServer->scene_instance(), nullptr);
        EXPECT_EQ(mServer->renderer().scene(), nullptr);
        EXPECT_EQ(mServer->renderer().rendering_scene().geometry().vertex_buffer(), nullptr);
        EXPECT_EQ(mServer->renderer().rendering_scene().geometry().tlas(), nullptr);
        EXPECT_EQ(mServer->run_frame(), uint32_t(ERenderStatus::NoScene));
    }

    // Unloading without a scene reports and destroys nothing.
    ASSERT_TRUE(mServer->load_scene(scene("last.json", {mesh(0)}).c_str()));
    EXPECT_TRUE(mServer->unload_scene());
    EXPECT_EQ(mServer->renderer().rendering_scene().geometry().entity_count(), 0u);
    EXPECT_FALSE(mServer->unload_scene());
    EXPECT_EQ(problems(), std::vector<std::string>{test::assert_line(
                              "Rendering Server: Unload scene called without any prior scene loading.")});
}

// An importer that meets its caller's interrupt (the USD importer's Ctrl-C) interrupts the asset
// database: the load stops at once (the mesh after it is never read), reports nothing, leaves no
// scene and no asset of its own, and clears the interrupt; the next load reads everything.
TEST_F(SceneLoadingTest, an_interrupted_load_stops_at_once_and_leaves_nothing) {
    AssetDB& database = *Singleton<AssetDB>::get();
    uint32_t built = 0;
    bool interrupt = true;
    const test::SceneMeshes::Builder cube = test::SceneMeshes::numbered(24, {64});
    mMeshes->define("first.obj", [&](MeshAsset& out) {
        ++built;
        if (interrupt) database.interrupt();
        cube(out);
    });
    mMeshes->define("second.obj", [&](MeshAsset& out) {
        ++built;
        cube(out);
    });
    const std::string file = scene("two.json", {mesh(0, "first.obj"), mesh(3, "second.obj")});
    const uint32_t entries = database.entry_count();

    EXPECT_FALSE(mServer->load_scene(file.c_str()));
    EXPECT_EQ(built, 1u);
    EXPECT_TRUE(problems().empty());
    EXPECT_FALSE(database.interrupted());
    EXPECT_EQ(database.entry_count(), entries);
    EXPECT_EQ(mServer->scene_instance(), nullptr);
    EXPECT_EQ(mServer->renderer().scene(), nullptr);
    EXPECT_EQ(mServer->run_frame(), uint32_t(ERenderStatus::NoScene));

    interrupt = false;
    ASSERT_TRUE(mServer->load_scene(file.c_str()));
    EXPECT_EQ(built, 3u);
    EXPECT_EQ(mServer->renderer().rendering_scene().geometry().entity_count(), 2u);
    EXPECT_NE(mServer->run_frame(), uint32_t(ERenderStatus::NoScene));
    EXPECT_TRUE(problems().empty());
}

// With a scene (a mesh and a dynamic mesh, so that the per-frame deformation passes and the
// dynamic rebuilds run), the main camera counts frames in 16 bits and holds on a refused frame.
TEST_F(SceneLoadingTest, the_frame_index_counts_rendered_frames_wraps_and_holds_on_status_4) {
    ASSERT_TRUE(mServer->load_scene(scene("frames.json", {mesh(0), dynamic_mesh(300, 100), mesh(2)}).c_str()));
    ASSERT_TRUE(mServer->renderer().rendering_scene().geometry().has_dynamic_geometry());
    GPUCamera& main = mServer->renderer().main_camera();
    for (uint32_t expected = 1; expected <= 2; ++expected) {
        EXPECT_NE(mServer->run_frame(), uint32_t(ERenderStatus::CallbackFailed));
        EXPECT_EQ(main.frame_index(), expected);
    }
    main.set_frame_index(65535);
    mServer->run_frame();
    EXPECT_EQ(main.frame_index(), 0u);
    mServer->renderer().register_callback(uint8_t(EInjectionPoint::PreRender), refuse, 0, nullptr);
    EXPECT_EQ(mServer->run_frame(), uint32_t(ERenderStatus::CallbackFailed));
    EXPECT_EQ(main.frame_index(), 0u);
    EXPECT_TRUE(problems().empty());
}

// A frame's two halves alone: pre_render raises PreRender (camera -1) and runs the scene steps,
// post_render raises PostRender with the camera index, each in a recording of its own that has
// run when it returns (a callback's copy is in the host's buffer), and each returns its point's
// result; neither counts a frame, nor runs the other half or the image. An unknown camera is
// refused before anything is recorded.
TEST_F(SceneLoadingTest, pre_render_and_post_render_run_their_halves_alone_and_count_no_frame) {
    ASSERT_TRUE(mServer->load_scene(scene("halves.json", {mesh(0), dynamic_mesh(300, 100)}, {camera(1)}).c_str()));
    Renderer& renderer = mServer->renderer();
    GraphicsDevice* device = renderer.device();
    struct Point {
        GraphicsBuffer* source;
        GraphicsBuffer* target;
        uint32_t calls = 0;
        int32_t camera = 0;
        bool result = true;
    };
    const uint32_t words[2] = {0x12345678u, 0x9ABCDEF0u};
    Point pre, post;
    for (Point* p : {&pre, &post}) {
        p->source = GraphicsAPI::create_buffer(device, 8, 4, EBufferType::Upload, EBufferFlags::None, "half source");
        p->target = GraphicsAPI::create_buffer(device, 8, 4, EBufferType::Readback, EBufferFlags::None, "half target");
    }
    GraphicsAPI::set_buffer_data(pre.source, &words[0], 4, 0);
    GraphicsAPI::set_buffer_data(post.source, &words[1], 4, 0);
    // Records a copy of its source into its target and answers as told.
    const InjectionCallback record = [](Renderer*, void* payload, void* user) {
        Point& p = *static_cast<Point*>(user);
        const RenderPayload& frame = *static_cast<RenderPayload*>(payload);
        ++p.calls;
        p.camera = frame.cameraIndex;
        GraphicsAPI::cmdb_copy_buffer(frame.commandBuffer, p.source, 0, p.target, 0, 4);
        return p.result;
    };
    renderer.register_callback(uint8_t(EInjectionPoint::PreRender), record, 0, &pre);
    renderer.register_callback(uint8_t(EInjectionPoint::PostRender), record, 0, &post);
    mLog.take();
    GPUCamera& main = renderer.main_camera();
    GPUCamera& first = renderer.camera_set().camera(0);
    const uint32_t mainFrame = main.frame_index(), firstFrame = first.frame_index();
    for (bool result : {true, false}) {
        SCOPED_TRACE(result);
        pre.result = post.result = result;
        const uint32_t zero[2] = {};
        GraphicsAPI::set_buffer_data(pre.target, zero, 8, 0);
        EXPECT_EQ(renderer.pre_render(kMainCameraIndex), result);
        EXPECT_EQ(pre.calls, 1u);
        EXPECT_EQ(pre.camera, -1);
        EXPECT_EQ(post.calls, 0u);
        EXPECT_EQ(test::read_host_buffer(pre.target, 4), test::read_host_buffer(pre.source, 4));
        for (uint32_t cameraIndex : {kMainCameraIndex, 0u}) {
            GraphicsAPI::set_buffer_data(post.target, zero, 8, 0);
            EXPECT_EQ(renderer.post_render(cameraIndex), result);
            EXPECT_EQ(post.calls, 1u);
            EXPECT_EQ(post.camera, int32_t(cameraIndex));
            EXPECT_EQ(test::read_host_buffer(post.target, 4), test::read_host_buffer(post.source, 4));
            post.calls = 0;
        }
        EXPECT_EQ(pre.calls, 1u);
        pre.calls = 0;
    }
    EXPECT_EQ(main.frame_index(), mainFrame);
    EXPECT_EQ(first.frame_index(), firstFrame);
    EXPECT_TRUE(problems().empty());
    // An unknown camera: refused, reported, nothing raised.
    EXPECT_FALSE(renderer.pre_render(1));
    EXPECT_FALSE(renderer.post_render(1));
    EXPECT_EQ(pre.calls + post.calls, 0u);
    EXPECT_EQ(mLog.take(), std::vector<std::string>(2, "[ERROR][Renderer] Camera index 1 is out of range (1 cameras)."));
    for (Point* p : {&pre, &post}) {
        GraphicsAPI::destroy_buffer(p->source);
        GraphicsAPI::destroy_buffer(p->target);
    }
}

// The scene-update component: at Update the moved entity's record is recomputed, at PreRender
// the records go to "Entities"; with transform updates off nothing moves.
TEST_F(SceneLoadingTest, the_scene_update_component_moves_entities_on_the_gpu) {
    mServer->register_components(uint8_t(ERenderingServerComponent::SceneUpdate));
    mServer->renderer().sort_callbacks();
    ASSERT_TRUE(mServer->load_scene(scene("moving.json", {mesh(0), mesh(1)}).c_str()));
    RenderingScene& rs = mServer->renderer().rendering_scene();
    GraphicsDevice* device = mServer->device();
    CommandBuffer* cmdb = GraphicsAPI::create_command_buffer(device, EQueueType::Graphics);
    GraphicsBuffer* readback =
        GraphicsAPI::create_buffer(device, 2 * 176, 4, EBufferType::Readback, EBufferFlags::None, "entities");
    const auto gpu_x = [&](uint32_t entity) {
        test::run_on(mServer->renderer().command_queue(), cmdb, [&](CommandBuffer* c) {
            GraphicsAPI::cmdb_copy_buffer(c, rs.geometry().entity_buffer(), 0, readback, 0, 2 * 176);
        });
        std::vector<uint8_t> bytes = test::read_host_buffer(readback, 2 * 176);
        scene_gpu::EntityData record;
        std::memcpy(static_cast<void*>(&record), bytes.data() + entity * 176, sizeof record);
        return record.objectToWorld.rows[3].x;
    };
    struct Case {
        bool updateTransforms;
        float moveTo;
        float expected;
    };
    const Case cases[] = {{true, 4.0f, 4.0f}, {false, 9.0f, 4.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.updateTransforms);
        mServer->scene_update_state().updateTransforms = c.updateTransforms;
        mServer->scene_instance()->meshInstances[1]->position = float3(c.moveTo, 0, 0);
        mServer->run_frame();
        EXPECT_EQ(gpu_x(1), c.expected);
        EXPECT_EQ(gpu_x(0), 0.0f);
    }
    GraphicsAPI::destroy_buffer(readback);
    GraphicsAPI::destroy_command_buffer(cmdb);
    EXPECT_TRUE(problems().empty());
}

TEST_F(SceneLoadingTest, a_scene_without_mesh_instances_renders) {
    ASSERT_TRUE(mServer->load_scene(scene("empty.json", {}, {camera(0)}).c_str()));
    EXPECT_EQ(mServer->renderer().rendering_scene().geometry().tlas(), nullptr);
    EXPECT_NE(mServer->renderer().rendering_scene().resources().camera_set().gpu_buffer(), nullptr);
    for (int i = 0; i < 2; ++i) EXPECT_NE(mServer->run_frame(), uint32_t(ERenderStatus::NoScene));
    EXPECT_NE(mServer->renderer().render(0), uint32_t(ERenderStatus::NoScene));
    EXPECT_TRUE(problems().empty());
}

// A renderer that was never initialised takes no scene (and records nothing).
TEST(RendererSceneTest, a_renderer_without_init_refuses_a_scene) {
    test::MemoryScope memory;
    test::GpuLogger log;
    Renderer renderer(*memory_globals::default_allocator());
    SceneInstance scene(*memory_globals::default_allocator());
    EXPECT_FALSE(renderer.set_scene(&scene));
    EXPECT_EQ(renderer.scene(), nullptr);
    EXPECT_EQ(log.take(), std::vector<std::string>{
                              "[ERROR][Renderer] set_scene called on a renderer that is not initialised."});
}

}  // namespace
}  // namespace qel
