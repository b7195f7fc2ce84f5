// The rendering server's scene queries and interop binding without a scene: refused with the
// documented outputs, nothing recorded, the binding reported and left undone.
#include <gtest/gtest.h>

#include <cfloat>
#include <string>
#include <vector>

#include "core/singleton.h"
#include "core/string_cache.h"
#include "gpu/gpu_test.h"
#include "renderer/rendering_server.h"

namespace qel {
namespace {

class RenderingServerQueriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        test::enable_synchronization_validation();
        vk_backend::enable_validation_layer();
        Singleton<StringCache>::create(heap());
    }
    void TearDown() override {
        Singleton<StringCache>::destroy();
        for (const std::string& error : mLog.take_validation_errors()) ADD_FAILURE() << error;
    }
    static Allocator& heap() { return *memory_globals::default_allocator(); }
    std::vector<std::string> problems() {
        std::vector<std::string> out;
        for (const std::string& line : mLog.take())
            if (line.rfind("[INFO]", 0) != 0) out.push_back(line);
        return out;
    }

    test::MemoryScope mMemory;
    test::GpuLogger mLog;
};

// Without a scene: pick_pixel and trace_ray (valid inputs or not) return false with the position
// at FLT_MAX and the empty reference; bind_interop_buffers reports and binds nothing.
TEST_F(RenderingServerQueriesTest, queries_and_binding_without_a_scene_are_refused) {
    RenderingServer* server = allocator_new<RenderingServer>(heap(), heap());
    ASSERT_TRUE(server->startup({32, 32, QEL_ASSETS_DIR, uint8_t(ERenderingServerComponent::Interop), 0, 0}));
    problems();
    float3 position(1, 2, 3);
    SceneReference reference{5, 6};
    EXPECT_FALSE(server->pick_pixel(kMainCameraIndex, uint2(1, 1), position, reference));
    EXPECT_EQ(position.x, FLT_MAX);
    EXPECT_EQ(position.z, FLT_MAX);
    EXPECT_EQ(reference.targetUUID, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(reference.nodeName, 0u);
    reference = {5, 6};
    EXPECT_FALSE(server->trace_ray(float3(0, 1, 0), float3(0, -1, 0), float2(0, 10), position, reference));
    EXPECT_EQ(position.y, FLT_MAX);
    EXPECT_EQ(reference.targetUUID, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_FALSE(server->trace_ray(float3(0, 1, 0), float3(0, 0, 0), float2(0, 10), position, reference));

    Vector<SceneReference> references(heap());
    references.push_back({1, 0});
    BridgeSceneBuffers buffers;
    buffers.numRigidGeom = 1;
    server->bind_interop_buffers(buffers, references);
    EXPECT_EQ(problems(), std::vector<std::string>{"[ERROR][QEL][ASSERT_FAILURE] RenderingServer: The scene instance was nullptr."});
    EXPECT_EQ(server->interop_transform().reference_count(), 0u);
    server->shutdown();
    allocator_delete(heap(), server);
}

}  // namespace
}  // namespace qel
