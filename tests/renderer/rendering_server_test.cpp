// RenderingServer and Renderer without a scene: start-up refusals, component registration order,
// the three-step frame with its statuses, and the two read-back components (host copy and packed
// RGB8 into a shared buffer) checked byte for byte against a gradient written into "ColorRT".
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/singleton.h"
#include "core/string_cache.h"
#include "gpu/gpu_test.h"
#include "gpu/shader_contract.h"
#include "renderer/rendering_server.h"
#include "support/server_test.h"
#include "support/temp_dir.h"

namespace qel {
namespace {

using Gpu = test::ServerGpu;

class RenderingServerTest : public test::ServerTest {
protected:
    static RenderingServerStartupParams params(uint32_t w, uint32_t h, uint8_t flags, uint32_t sel = 0,
                                               uint32_t index = 0) {
        return {w, h, QEL_ASSETS_DIR, flags, sel, index};
    }

    // A server started with `p` (null, with the failure recorded, when it does not start) and a
    // command buffer of the test's own on its renderer's queue.
    struct Started {
        RenderingServer* server;
        Gpu gpu;
    };
    Started start(const RenderingServerStartupParams& p) {
        RenderingServer* server = allocator_new<RenderingServer>(heap(), heap());
        if (!server->startup(p)) {
            ADD_FAILURE() << "the server did not start";
            server->shutdown();
            allocator_delete(heap(), server);
            return {nullptr, {}};
        }
        return {server, {server->device(), server->renderer().command_queue(),
                         GraphicsAPI::create_command_buffer(server->device(), EQueueType::Graphics)}};
    }
    // Tears both down; nothing is reported on the way, the device's leak report included.
    void stop(Started& s) {
        GraphicsAPI::destroy_command_buffer(s.gpu.cmdb);
        s.server->shutdown();
        const std::vector<std::string> lines = problems();
        EXPECT_TRUE(lines.empty()) << lines[0];
        allocator_delete(heap(), s.server);
    }

};

// The user pointers of a point's callback records, in the order they run.
std::vector<void*> callback_users(const Renderer& renderer, EInjectionPoint point) {
    std::vector<void*> out;
    for (const CallbackRecord& r : renderer.callbacks().list(uint8_t(point))) out.push_back(r.user);
    return out;
}

// The target's memory bytes of pixel (x, y): a 256-level gradient in every channel.
std::vector<uint8_t> gradient(uint32_t w, uint32_t h) {
    std::vector<uint8_t> bytes(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &bytes[(size_t(y) * w + x) * 4];
            p[0] = uint8_t(x);
            p[1] = uint8_t(255 - x);
            p[2] = uint8_t(x * 3 + y * 7);
            p[3] = uint8_t(255 - y);
        }
    return bytes;
}

// R, G, B of a region of the gradient image, as the packing lays them out (row-major).
std::vector<uint8_t> expected_rgb(const std::vector<uint8_t>& image, uint32_t imageW, uint32_t x0, uint32_t y0,
                                  uint32_t w, uint32_t h, bool bgra) {
    std::vector<uint8_t> out;
    for (uint32_t y = y0; y < y0 + h; ++y)
        for (uint32_t x = x0; x < x0 + w; ++x) {
            const uint8_t* p = &image[(size_t(y) * imageW + x) * 4];
            out.push_back(bgra ? p[2] : p[0]);
            out.push_back(p[1]);
            out.push_back(bgra ? p[0] : p[2]);
        }
    return out;
}

// A PostRender callback that writes the gradient into "ColorRT" from an upload buffer.
struct GradientWriter {
    GraphicsBuffer* upload = nullptr;
    uint32_t calls = 0;
    static bool write(Renderer* renderer, void* payload, void* user) {
        GradientWriter* self = static_cast<GradientWriter*>(user);
        ++self->calls;
        GraphicsAPI::cmdb_copy_buffer_to_texture_subresource(static_cast<RenderPayload*>(payload)->commandBuffer,
                                                             self->upload, 0, renderer->color_target(), 0, 0);
        return true;
    }
    void init(GraphicsDevice* device, const std::vector<uint8_t>& image) {
        upload = GraphicsAPI::create_buffer(device, image.size(), 4, EBufferType::Upload, EBufferFlags::None, "grad");
        GraphicsAPI::set_buffer_data(upload, image.data(), image.size(), 0);
    }
    void release() { GraphicsAPI::destroy_buffer(upload); }
};

bool refuse(Renderer*, void*, void* user) {
    ++*static_cast<uint32_t*>(user);
    return false;
}
bool count_call(Renderer*, void*, void* user) {
    ++*static_cast<uint32_t*>(user);
    return true;
}

TEST(FrameTimerTest, ticks_are_whole_microseconds_and_two_quick_ticks_give_zero) {
    FrameTimer timer;
    bool sawZero = false;
    for (int i = 0; i < 1000 && !sawZero; ++i) {
        timer.tick();
        const float dt = timer.tick();
        EXPECT_GE(dt, 0.0f);
        sawZero = dt == 0.0f;
    }
    EXPECT_TRUE(sawZero);
    EXPECT_GE(timer.elapsed(), 0.0f);
}

TEST_F(RenderingServerTest, refused_start_ups_report_the_cause_and_shutdown_tears_down_only_what_exists) {
    const std::string kAssert = "[ERROR][QEL][ASSERT_FAILURE] ";
    struct Case {
        const char* what;
        RenderingServerStartupParams params;
        EGraphicsAPI api;
        bool ok;
        std::vector<std::string> startup;   // the problems start-up logs (each line's start)
        std::vector<std::string> shutdown;  // the problems the first shutdown logs
    };
    const Case cases[] = {
        {"zero width", params(0, 48, 8), EGraphicsAPI::Vulkan, false,
         {"[ERROR][RenderingServer] Maximum viewport 0 x 48"}, {}},
        {"zero height", params(64, 0, 8), EGraphicsAPI::Vulkan, false,
         {"[ERROR][RenderingServer] Maximum viewport 64 x 0"}, {}},
        {"width above 65535", params(65536, 48, 8), EGraphicsAPI::Vulkan, false,
         {"[ERROR][RenderingServer] Maximum viewport 65536 x 48"}, {}},
        {"height above 65535", params(64, 65536, 8), EGraphicsAPI::Vulkan, false,
         {"[ERROR][RenderingServer] Maximum viewport 64 x 65536"}, {}},
        // The refused backend keeps the table's arena until unset_backend, which says the table
        // was never set and gives the arena back (the leak check sees it go).
        {"backend refused", params(64, 48, 8), EGraphicsAPI::Unset, false,
         {"[ERROR][Graphics API] Unknown graphics API.", kAssert + "Failed to setup Vulkan API"},
         {kAssert + "GraphicsAPI: The backend has not been set.", "[ERROR][Graphics API] Unknown graphics API."}},
        {"no device at that index", params(64, 48, 8, 2, 99), EGraphicsAPI::Vulkan, false,
         {kAssert + "Failed to create graphics device"}, {}},
        {"no components", params(16, 8, 0), EGraphicsAPI::Vulkan, true, {}, {}},
    };
    auto starts_with = [](const std::vector<std::string>& lines, const std::vector<std::string>& starts) {
        if (lines.size() != starts.size()) return false;
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind(starts[i], 0) != 0) return false;
        return true;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vk_backend::enable_validation_layer();
        RenderingServer* server = allocator_new<RenderingServer>(heap(), heap());
        server->set_graphics_api(c.api);
        EXPECT_EQ(server->startup(c.params), c.ok);
        const std::vector<std::string> startup = problems();
        EXPECT_TRUE(starts_with(startup, c.startup)) << (startup.empty() ? "no problem" : startup[0]);
        if (c.ok) {
            EXPECT_EQ(server->run_frame(), uint32_t(ERenderStatus::NoScene));
        }
        server->shutdown();
        EXPECT_EQ(problems(), c.shutdown);
        server->shutdown();  // a second shutdown finds nothing to tear down
        EXPECT_TRUE(problems().empty());
        EXPECT_EQ(server->max_viewport_width(), 0u);
        EXPECT_FALSE(Singleton<ShaderLibrary>::exists());
        EXPECT_EQ(GraphicsAPI::table().mState, EGraphicsAPI::Unset);
        EXPECT_EQ(GraphicsAPI::get_arena_allocator(), nullptr);
        allocator_delete(heap(), server);
    }
}

// Renderer::init without a device, without its queue or without a command buffer (the table's
// operations replaced by failing ones) reports the cause, returns false and makes nothing: the
// renderer then refuses to render, and the device's leak report at shutdown stays silent.
TEST_F(RenderingServerTest, renderer_init_without_device_queue_or_command_buffer_makes_nothing) {
    Started s = start(params(16, 8, 0));
    ASSERT_NE(s.server, nullptr);
    GraphicsApiOps& ops = GraphicsAPI::gTable.mOps;
    const GraphicsApiOps real = ops;
    struct Case {
        const char* what;
        bool withDevice;
        void (*fail)(GraphicsApiOps&);
        const char* message;
    };
    const Case cases[] = {
        {"no device", false, [](GraphicsApiOps&) {}, "Renderer: Null device fed to the renderer."},
        {"no queue", true,
         [](GraphicsApiOps& o) { o.get_command_queue = [](GraphicsDevice*, EQueueType, uint32_t) -> CommandQueue* { return nullptr; }; },
         "Renderer: Failed to request_shader command queue 0."},
        {"no command buffer", true,
         [](GraphicsApiOps& o) { o.create_command_buffer = [](GraphicsDevice*, EQueueType) -> CommandBuffer* { return nullptr; }; },
         "Renderer: Failed to create command buffer."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Renderer renderer(heap());
        c.fail(ops);
        const bool ok = renderer.init({c.withDevice ? s.server->device() : nullptr, 4, 4,
                                       uint32_t(ETextureFormat::RGBA8_SRGB)}, QEL_ASSETS_DIR);
        ops = real;
        EXPECT_FALSE(ok);
        EXPECT_EQ(problems(), std::vector<std::string>{std::string("[ERROR][QEL][ASSERT_FAILURE] ") + c.message});
        EXPECT_EQ(renderer.device(), nullptr);
        EXPECT_EQ(renderer.command_queue(), nullptr);
        EXPECT_EQ(renderer.color_target(), nullptr);
        EXPECT_EQ(renderer.render(kMainCameraIndex), uint32_t(ERenderStatus::PipelineRefused));
        EXPECT_EQ(problems(),
                  std::vector<std::string>{"[ERROR][Renderer] render called on a renderer that is not initialised."});
    }
    stop(s);
}

TEST_F(RenderingServerTest, frames_without_a_scene_read_back_black_and_the_packed_forms_match_the_stored_bytes) {
    constexpr uint32_t kW = 1920, kH = 1080;
    // Every component but the window (which renders into BGRA8; its headless start-up has a test of
    // its own below).
    Started s = start(params(kW, kH, 0xFF & ~uint8_t(ERenderingServerComponent::Window)));
    ASSERT_NE(s.server, nullptr);
    EXPECT_TRUE(problems().empty());
    RenderingServer* server = s.server;
    Gpu& gpu = s.gpu;
    Renderer& renderer = server->renderer();
    ReadbackComponent* readback = server->readback();
    ASSERT_NE(readback, nullptr);
    InteropReadbackComponent& interop = server->interop_readback();

    // Registration order after the sort, by the records' user pointers.
    void* transform = &server->interop_transform();
    void* state = &server->scene_update_state();
    auto users = [&](EInjectionPoint point) { return callback_users(renderer, point); };
    EXPECT_EQ(users(EInjectionPoint::Startup), (std::vector<void*>{transform, readback, &interop}));
    EXPECT_EQ(users(EInjectionPoint::Shutdown), (std::vector<void*>{transform, readback, &interop}));
    EXPECT_EQ(users(EInjectionPoint::Resize), (std::vector<void*>{readback}));
    EXPECT_EQ(users(EInjectionPoint::Update), (std::vector<void*>{state}));
    EXPECT_EQ(users(EInjectionPoint::PreRender), (std::vector<void*>{transform, state}));
    EXPECT_EQ(users(EInjectionPoint::PostRender), (std::vector<void*>{readback, &interop}));

    // No scene: status 1, black with alpha 255 everywhere, frame index unchanged. Without a bound
    // colour buffer the interop pass refuses (status 4) and writes nothing, so it is disabled here.
    interop.set_enabled(false);
    uint32_t postCalls = 0;
    renderer.register_callback(uint8_t(EInjectionPoint::PostRender), count_call, 255, &postCalls);
    renderer.sort_callbacks();
    EXPECT_EQ(server->run_frame(), uint32_t(ERenderStatus::CallbackFailed));  // the disabled interop says false
    interop.set_enabled(true);
    const uint64_t full = uint64_t(kW) * kH * 4;
    mLog.take();
    EXPECT_EQ(renderer.render(kMainCameraIndex), uint32_t(ERenderStatus::CallbackFailed));
    EXPECT_TRUE(problems() == std::vector<std::string>{
                                  "[ERROR][QEL][ASSERT_FAILURE] InteropReadbackComponent: No color buffer bound."});
    {
        const std::vector<uint8_t> bytes = gpu.map(readback->readback_buffer(), full);
        bool black = true;
        for (size_t i = 0; i < bytes.size() && black; ++i) black = bytes[i] == ((i % 4 == 3) ? 255 : 0);
        EXPECT_TRUE(black);
    }
    EXPECT_EQ(renderer.main_camera().frame_index(), 0u);
    EXPECT_EQ(postCalls, 2u);

    // A camera index that is neither the main camera nor a scene camera: 2, nothing recorded.
    EXPECT_EQ(renderer.render(0), uint32_t(ERenderStatus::PipelineRefused));
    EXPECT_EQ(postCalls, 2u);
    EXPECT_EQ(problems().size(), 1u);

    // The shared colour buffer, guard bytes 0xAB around every image.
    constexpr uint64_t kColorBytes = 60;
    GraphicsBuffer* color =
        GraphicsAPI::create_buffer(gpu.device, 8 << 20, 4, EBufferType::GPU, EBufferFlags::None, "PackedColor");
    GraphicsBuffer* guard = GraphicsAPI::create_buffer(gpu.device, 8 << 20, 4, EBufferType::Upload, EBufferFlags::None, "guard");
    gpu.fill(guard, 0xAB, 8 << 20);
    auto reset_color = [&] { gpu.run([&](CommandBuffer* c) { GraphicsAPI::cmdb_copy_buffer(c, guard, 0, color, 0, 8 << 20); }); };

    // The gradient written at PostRender priority 255, before the read-backs.
    const std::vector<uint8_t> image = gradient(kW, kH);
    GradientWriter writer;
    writer.init(gpu.device, image);
    renderer.register_callback(uint8_t(EInjectionPoint::PostRender), GradientWriter::write, 255, &writer);
    renderer.sort_callbacks();

    // Interop images: (camera w, h, offset) -> the image's bytes at the offset, guards intact.
    struct InteropCase {
        uint32_t w, h;
        uint64_t offset;
    };
    const InteropCase interopCases[] = {{3, 1, 12}, {3, 1, 36}, {1, 1, 0}, {5, 3, 8}};
    for (const InteropCase& c : interopCases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " at " + std::to_string(c.offset));
        reset_color();
        interop.bind_color_buffer(color, kColorBytes);
        interop.set_output_offset(c.offset);
        renderer.main_camera().set_resolution(c.w, c.h);
        EXPECT_EQ(renderer.render(kMainCameraIndex), uint32_t(ERenderStatus::NoScene));
        EXPECT_TRUE(problems().empty());
        const std::vector<uint8_t> bytes = gpu.read_gpu(color, kColorBytes);
        const uint64_t imageBytes = packed_rgb8_groups(c.w, c.h) * 12;
        const std::vector<uint8_t> rgb = expected_rgb(image, kW, 0, 0, c.w, c.h, false);
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + c.offset, bytes.begin() + c.offset + rgb.size()), rgb);
        for (uint64_t i = 0; i < kColorBytes; ++i)
            if (i < c.offset || i >= c.offset + imageBytes) {
                ASSERT_EQ(bytes[i], 0xAB) << "guard byte " << i;
            }
        EXPECT_EQ(interop.last_dispatch_groups(), 1u);  // under 33 groups of four pixels: one dispatch group
    }

    // Refusals: nothing written, status 4 (or 1 for a camera the target cannot hold), the reason told.
    struct BadCase {
        const char* what;
        uint32_t w, h;
        uint64_t offset, size;
        bool bound;
        uint32_t status;
        const char* message;
    };
    const BadCase bad[] = {
        {"offset 6", 1, 1, 6, kColorBytes, true, 4,
         "[ERROR][QEL][ASSERT_FAILURE] InteropReadbackComponent: Output offset must be a multiple of 4 bytes."},
        {"one byte short", 3, 1, 48, 59, true, 4,
         "[ERROR][QEL][ASSERT_FAILURE] InteropReadbackComponent: Color buffer is smaller than the required size."},
        {"offset past the end", 1, 1, 64, kColorBytes, true, 4,
         "[ERROR][QEL][ASSERT_FAILURE] InteropReadbackComponent: Color buffer is smaller than the required size."},
        {"no buffer", 1, 1, 0, 0, false, 4, "[ERROR][QEL][ASSERT_FAILURE] InteropReadbackComponent: No color buffer bound."},
        {"camera wider than ColorRT", kW + 1, 1, 0, 8 << 20, true, 1,
         "[ERROR][InteropReadbackComponent] Camera of 1921 x 1 exceeds the 1920 x 1080 colour target; nothing packed."},
    };
    for (const BadCase& c : bad) {
        SCOPED_TRACE(c.what);
        reset_color();
        interop.bind_color_buffer(c.bound ? color : nullptr, c.size);
        interop.set_output_offset(c.offset);
        renderer.main_camera().set_resolution(c.w, c.h);
        EXPECT_EQ(renderer.render(kMainCameraIndex), c.status);
        EXPECT_EQ(problems(), std::vector<std::string>{c.message});
        EXPECT_EQ(interop.last_dispatch_groups(), 0u);
        const std::vector<uint8_t> bytes = gpu.read_gpu(color, kColorBytes);
        EXPECT_EQ(bytes, std::vector<uint8_t>(kColorBytes, 0xAB));
    }

    // A full-HD camera: 518400 groups of four pixels in 16200 dispatch groups, the whole image packed.
    {
        interop.bind_color_buffer(color, 8 << 20);
        interop.set_output_offset(0);
        renderer.main_camera().set_resolution(kW, kH);
        EXPECT_EQ(renderer.render(kMainCameraIndex), uint32_t(ERenderStatus::NoScene));
        EXPECT_EQ(interop.last_dispatch_groups(), 16200u);
        const std::vector<uint8_t> bytes = gpu.read_gpu(color, uint64_t(kW) * kH * 3);
        EXPECT_TRUE(bytes == expected_rgb(image, kW, 0, 0, kW, kH, false));
    }
    interop.set_enabled(false);
    renderer.main_camera().set_resolution(kW, kH);

    // Readback modes: FullTexture is the stored bytes; a Region of the whole target equals it;
    // PackedRGB8 is R, G, B of FullTexture; a 3 x 1 packed region fills 12 bytes.
    auto frame = [&] {
        // The disabled interop fails the frame; the read-back before it still ran.
        EXPECT_EQ(renderer.render(kMainCameraIndex), uint32_t(ERenderStatus::CallbackFailed));
    };
    frame();
    EXPECT_TRUE(gpu.map(readback->readback_buffer(), full) == image);
    readback->set_mode(uint8_t(EReadbackMode::Region));
    readback->set_region(0, 0, kW, kH);
    frame();
    EXPECT_TRUE(gpu.map(readback->readback_buffer(), full) == image);
    readback->set_region(5, 7, 300, 2);
    frame();
    {
        const std::vector<uint8_t> bytes = gpu.map(readback->readback_buffer(), 300 * 2 * 4);
        EXPECT_EQ(std::memcmp(bytes.data(), &image[(7 * kW + 5) * 4], 1200), 0);
        EXPECT_EQ(std::memcmp(bytes.data() + 1200, &image[(8 * kW + 5) * 4], 1200), 0);
    }
    readback->set_mode(uint8_t(EReadbackMode::PackedRGB8));
    readback->set_region(0, 0, kW, kH);
    frame();
    EXPECT_TRUE(gpu.map(readback->readback_buffer(), uint64_t(kW) * kH * 3) == expected_rgb(image, kW, 0, 0, kW, kH, false));
    readback->set_region(10, 4, 3, 1);
    gpu.fill(readback->readback_buffer(), 0xCD, 16);
    frame();
    {
        // 9 pixel bytes and 3 zero bytes of the group; the bytes after it are not copied.
        std::vector<uint8_t> expected = expected_rgb(image, kW, 10, 4, 3, 1, false);
        expected.resize(12, 0);
        expected.resize(16, 0xCD);
        EXPECT_EQ(gpu.map(readback->readback_buffer(), 16), expected);
    }
    // Bad read-back settings copy nothing: a region one pixel past the edge (reported), mode 3.
    struct ReadbackBad {
        uint8_t mode;
        uint32_t x, y, w, h;
        bool reported;
    };
    const ReadbackBad readbackBad[] = {{1, 1, 0, kW, 1, true}, {2, 0, kH - 1, 1, 2, true}, {3, 0, 0, 1, 1, false}};
    for (const ReadbackBad& c : readbackBad) {
        SCOPED_TRACE(int(c.mode));
        readback->set_mode(c.mode);
        readback->set_region(c.x, c.y, c.w, c.h);
        gpu.fill(readback->readback_buffer(), 0xCD, full);
        frame();
        const std::vector<std::string> lines = problems();
        if (c.reported)
            EXPECT_TRUE(lines == std::vector<std::string>{
                                     "[ERROR][QEL][ASSERT_FAILURE] Readback component: Readback region exceeds viewport size."});
        else
            EXPECT_TRUE(lines.empty());
        EXPECT_TRUE(gpu.map(readback->readback_buffer(), full) == std::vector<uint8_t>(full, 0xCD));
    }

    // A PreRender false: status 4, PostRender skipped, "ColorRT" keeps the gradient.
    uint32_t refusals = 0;
    const uint32_t writerCalls = writer.calls;
    renderer.register_callback(uint8_t(EInjectionPoint::PreRender), refuse, 0, &refusals);
    EXPECT_EQ(server->run_frame(), uint32_t(ERenderStatus::CallbackFailed));
    EXPECT_EQ(refusals, 1u);
    EXPECT_EQ(writer.calls, writerCalls);
    {
        GraphicsBuffer* rb = GraphicsAPI::create_buffer(gpu.device, full, 4, EBufferType::Readback, EBufferFlags::None, "rb");
        gpu.run([&](CommandBuffer* c) { GraphicsAPI::cmdb_copy_texture_to_buffer(c, renderer.color_target(), 0, rb, 0); });
        EXPECT_TRUE(gpu.map(rb, full) == image);
        GraphicsAPI::destroy_buffer(rb);
    }
    EXPECT_EQ(renderer.main_camera().frame_index(), 0u);

    // A renderer with a BGRA8 sRGB target: black is still (0, 0, 0, 255); FullTexture holds the
    // memory order B, G, R, A and PackedRGB8 gives R, G, B.
    {
        constexpr uint32_t kBW = 300, kBH = 20;
        Renderer bgra(heap());
        ReadbackComponent component;
        component.register_callbacks(bgra, 127);
        bgra.sort_callbacks();
        ASSERT_TRUE(bgra.init({gpu.device, kBW, kBH, uint32_t(ETextureFormat::BGRA8_SRGB)}, QEL_ASSETS_DIR));
        EXPECT_EQ(bgra.render(kMainCameraIndex), uint32_t(ERenderStatus::NoScene));
        const uint64_t bytes = uint64_t(kBW) * kBH * 4;
        std::vector<uint8_t> black(bytes);
        for (size_t i = 3; i < black.size(); i += 4) black[i] = 255;
        EXPECT_TRUE(gpu.map(component.readback_buffer(), bytes) == black);
        const std::vector<uint8_t> bgraImage = gradient(kBW, kBH);
        GradientWriter bgraWriter;
        bgraWriter.init(gpu.device, bgraImage);
        bgra.register_callback(uint8_t(EInjectionPoint::PostRender), GradientWriter::write, 255, &bgraWriter);
        bgra.sort_callbacks();
        EXPECT_EQ(bgra.render(kMainCameraIndex), uint32_t(ERenderStatus::NoScene));
        EXPECT_TRUE(gpu.map(component.readback_buffer(), bytes) == bgraImage);
        component.set_mode(uint8_t(EReadbackMode::PackedRGB8));
        component.set_region(0, 0, kBW, kBH);
        EXPECT_EQ(bgra.render(kMainCameraIndex), uint32_t(ERenderStatus::NoScene));
        EXPECT_TRUE(gpu.map(component.readback_buffer(), uint64_t(kBW) * kBH * 3) ==
                    expected_rgb(bgraImage, kBW, 0, 0, kBW, kBH, true));
        bgra.shutdown();
        bgraWriter.release();
        { const auto lines = problems(); EXPECT_TRUE(lines.empty()) << lines[0]; }
    }

    writer.release();
    GraphicsAPI::destroy_buffer(guard);
    GraphicsAPI::destroy_buffer(color);
    stop(s);
}

// With a scene the pipeline refuses every frame for now (status 2): PostRender still runs, so the
// interop image of a camera that fits "ColorRT" is packed and the camera's frame index advances;
// a camera larger than "ColorRT" is reported, nothing is packed and the status stays 2.
TEST_F(RenderingServerTest, a_refused_frame_still_packs_what_fits_and_keeps_status_2) {
    constexpr uint32_t kW = 64, kH = 48;
    Started s = start(params(kW, kH, uint8_t(ERenderingServerComponent::Interop)));
    ASSERT_NE(s.server, nullptr);
    test::TempDir folder;
    const std::string path = folder.write(
        "empty.json", R"({"version": 1, "asset_root_path": "", "instance_array": [], "camera_array": []})");
    ASSERT_TRUE(s.server->load_scene(path.c_str()));
    Renderer& renderer = s.server->renderer();
    InteropReadbackComponent& interop = s.server->interop_readback();
    const std::vector<uint8_t> image = gradient(kW, kH);
    GradientWriter writer;
    writer.init(s.gpu.device, image);
    renderer.register_callback(uint8_t(EInjectionPoint::PostRender), GradientWriter::write, 255, &writer);
    renderer.sort_callbacks();
    const uint64_t bytes = packed_rgb8_groups(kW, kH) * 12;
    GraphicsBuffer* color =
        GraphicsAPI::create_buffer(s.gpu.device, bytes, 4, EBufferType::GPU, EBufferFlags::None, "PackedColor");
    GraphicsBuffer* guard = GraphicsAPI::create_buffer(s.gpu.device, bytes, 4, EBufferType::Upload, EBufferFlags::None, "guard");
    s.gpu.fill(guard, 0xAB, bytes);
    interop.bind_color_buffer(color, bytes);
    EXPECT_TRUE(problems().empty());

    // A camera that fits is refused when the transient pool has no colour target to give.
    struct Case {
        uint32_t w, h;
        bool exhaustPool;
        bool packed;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {kW, kH, true, true,
         {"[ERROR][TransientPool] Pool is out of render texture of a given type.",
          "[ERROR][QEL][ASSERT_FAILURE] RenderPipeline: The transient pool could not supply a target; the frame is "
          "refused."}},
        {kW + 1, 1, false, false,
         {"[ERROR][InteropReadbackComponent] Camera of 65 x 1 exceeds the 64 x 48 colour target; nothing packed."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        s.gpu.run([&](CommandBuffer* cmdb) { GraphicsAPI::cmdb_copy_buffer(cmdb, guard, 0, color, 0, bytes); });
        GPUCamera& camera = renderer.main_camera();
        camera.set_resolution(c.w, c.h);
        const uint32_t frame = camera.frame_index();
        std::vector<TransientHandle> held;
        for (uint32_t i = 0; c.exhaustPool && i < kTransientSlots; ++i)
            held.push_back(renderer.transient_pool().acquire_render_texture(ETextureType::Tex2D, ESampleCount::X1, true,
                                                                            ETextureFormat::RG11B10_Float, 1));
        EXPECT_EQ(renderer.render(kMainCameraIndex), uint32_t(ERenderStatus::PipelineRefused));
        for (TransientHandle& handle : held) renderer.transient_pool().release(handle);
        EXPECT_EQ(camera.frame_index(), frame + 1);
        EXPECT_EQ(problems(), c.messages);
        const std::vector<uint8_t> expected =
            c.packed ? expected_rgb(image, kW, 0, 0, kW, kH, false) : std::vector<uint8_t>(bytes, 0xAB);
        EXPECT_TRUE(s.gpu.read_gpu(color, bytes) == expected);
    }

    writer.release();
    GraphicsAPI::destroy_buffer(guard);
    GraphicsAPI::destroy_buffer(color);
    stop(s);
}

// Several images in one call are checked before anything is recorded: a camera that does not
// exist, or the main camera twice (its record has one staging slot), refuses every image.
TEST_F(RenderingServerTest, render_images_refuses_the_whole_call_before_recording) {
    Started s = start(params(64, 48, uint8_t(ERenderingServerComponent::Readback)));
    ASSERT_NE(s.server, nullptr);
    Renderer& renderer = s.server->renderer();
    uint32_t postCalls = 0;
    renderer.register_callback(uint8_t(EInjectionPoint::PostRender), count_call, 255, &postCalls);
    renderer.sort_callbacks();
    mLog.take();
    const struct {
        std::vector<uint32_t> cameras;
        uint32_t status;  // of every image
        uint32_t posts;   // PostRender calls
        const char* line;
    } cases[] = {
        {{kMainCameraIndex}, uint32_t(ERenderStatus::NoScene), 1, nullptr},
        {{kMainCameraIndex, kMainCameraIndex}, uint32_t(ERenderStatus::PipelineRefused), 0,
         "[ERROR][Renderer] render_images: the main camera twice in one call."},
        {{kMainCameraIndex, 3}, uint32_t(ERenderStatus::PipelineRefused), 0,
         "[ERROR][Renderer] Camera index 3 is out of range (0 cameras)."},
    };
    for (const auto& c : cases) {
        postCalls = 0;
        std::vector<uint32_t> statuses(c.cameras.size(), 99u);
        EXPECT_FALSE(renderer.render_images(uint32_t(c.cameras.size()), c.cameras.data(), nullptr, nullptr,
                                            statuses.data()));
        EXPECT_EQ(statuses, std::vector<uint32_t>(c.cameras.size(), c.status)) << c.cameras.size();
        EXPECT_EQ(postCalls, c.posts);
        EXPECT_EQ(mLog.take(), c.line != nullptr ? std::vector<std::string>{c.line} : std::vector<std::string>{});
    }
    stop(s);
}

// Renderer::resize: "ColorRT" and the readback buffers take the new size, smaller or larger than
// the start-up size, and FullTexture and PackedRGB8 give the new image. Targets of 1, 2 and 5
// pixels, whose last group of four reaches past 4 bytes per pixel, still give every pixel byte.
// The Resize point's result is resize's.
TEST_F(RenderingServerTest, resize_rebuilds_the_target_and_the_readback_buffers_at_the_new_size) {
    Started s = start(params(64, 48, uint8_t(ERenderingServerComponent::Readback)));
    ASSERT_NE(s.server, nullptr);
    Renderer& renderer = s.server->renderer();
    ReadbackComponent* readback = s.server->readback();
    Gpu& gpu = s.gpu;
    GradientWriter writer;
    writer.init(gpu.device, gradient(64, 48));
    renderer.register_callback(uint8_t(EInjectionPoint::PostRender), GradientWriter::write, 255, &writer);
    renderer.sort_callbacks();

    struct Size {
        uint32_t w, h;
    };
    for (const Size& size : {Size{32, 16}, Size{80, 60}, Size{1, 1}, Size{2, 1}, Size{5, 1}, Size{3, 1}}) {
        SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h));
        EXPECT_TRUE(renderer.resize(size.w, size.h));
        EXPECT_EQ(renderer.width(), size.w);
        EXPECT_EQ(renderer.height(), size.h);
        uint32_t w = 0, h = 0, layers = 0;
        GraphicsAPI::get_render_texture_size(renderer.color_target(), &w, &h, &layers);
        EXPECT_EQ(w, size.w);
        EXPECT_EQ(h, size.h);
        const std::vector<uint8_t> image = gradient(size.w, size.h);
        writer.release();
        writer.init(gpu.device, image);

        readback->set_mode(uint8_t(EReadbackMode::FullTexture));
        EXPECT_EQ(renderer.render(kMainCameraIndex), uint32_t(ERenderStatus::NoScene));
        const uint64_t full = uint64_t(size.w) * size.h * 4;
        EXPECT_TRUE(gpu.map(readback->readback_buffer(), full) == image);

        // The packed bytes the readback buffer holds: every pixel's R, G, B, then the zeros of
        // the last group up to the buffer's end or the group's.
        readback->set_mode(uint8_t(EReadbackMode::PackedRGB8));
        readback->set_region(0, 0, size.w, size.h);
        gpu.fill(readback->readback_buffer(), 0xCD, full);
        EXPECT_EQ(renderer.render(kMainCameraIndex), uint32_t(ERenderStatus::NoScene));
        std::vector<uint8_t> expected = expected_rgb(image, size.w, 0, 0, size.w, size.h, false);
        const uint64_t packed = packed_rgb8_groups(size.w, size.h) * 12;
        expected.resize(packed < full ? packed : full, 0);
        expected.resize(full, 0xCD);
        EXPECT_EQ(gpu.map(readback->readback_buffer(), full), expected);
        const std::vector<std::string> lines = problems();
        EXPECT_TRUE(lines.empty()) << lines[0];
    }

    uint32_t refusals = 0;
    renderer.register_callback(uint8_t(EInjectionPoint::Resize), refuse, 0, &refusals);
    EXPECT_FALSE(renderer.resize(16, 16));
    EXPECT_EQ(refusals, 1u);
    EXPECT_EQ(renderer.width(), 16u);

    writer.release();
    stop(s);
}

// A shared colour buffer larger than one storage-buffer binding may cover (128 MiB on lavapipe):
// images before, across and past that limit, up to the buffer's last byte, land at their
// offsets with the bytes around them intact and no validation error.
TEST_F(RenderingServerTest, interop_images_past_one_binding_range_land_at_their_offsets) {
    constexpr uint32_t kW = 320, kH = 240;
    Started s = start(params(kW, kH, uint8_t(ERenderingServerComponent::Interop)));
    ASSERT_NE(s.server, nullptr);
    Renderer& renderer = s.server->renderer();
    InteropReadbackComponent& interop = s.server->interop_readback();
    Gpu& gpu = s.gpu;
    const ComputeLimits limits = GraphicsAPI::get_compute_limits(gpu.device);
    ASSERT_GT(limits.mMaxStorageRange, 0u);
    ASSERT_GT(limits.mStorageOffsetAlignment, 0u);
    const uint64_t imageBytes = packed_rgb8_groups(kW, kH) * 12;
    const uint64_t size = limits.mMaxStorageRange + (1u << 20);
    GraphicsBuffer* color = GraphicsAPI::create_buffer(gpu.device, size, 4, EBufferType::GPU, EBufferFlags::None, "PackedColor");
    const std::vector<std::string> made = problems();
    if (!made.empty()) {
        GraphicsAPI::destroy_buffer(color);
        stop(s);
        GTEST_SKIP() << "the device cannot make a buffer of " << size << " bytes: " << made[0];
    }

    const std::vector<uint8_t> image = gradient(kW, kH);
    GradientWriter writer;
    writer.init(gpu.device, image);
    renderer.register_callback(uint8_t(EInjectionPoint::PostRender), GradientWriter::write, 255, &writer);
    renderer.sort_callbacks();
    renderer.main_camera().set_resolution(kW, kH);
    interop.bind_color_buffer(color, size);
    const std::vector<uint8_t> rgb = expected_rgb(image, kW, 0, 0, kW, kH, false);

    constexpr uint64_t kGuard = 256;
    const uint64_t span = kGuard + imageBytes + kGuard;
    GraphicsBuffer* guard = GraphicsAPI::create_buffer(gpu.device, span, 4, EBufferType::Upload, EBufferFlags::None, "guard");
    gpu.fill(guard, 0xAB, span);
    const uint64_t offsets[] = {
        limits.mMaxStorageRange - imageBytes / 2,  // across the limit
        limits.mMaxStorageRange + 36,              // past it, not on the binding alignment
        size - imageBytes,                  // ending on the buffer's last byte
    };
    for (uint64_t offset : offsets) {
        SCOPED_TRACE(offset);
        const uint64_t from = offset - kGuard;
        const uint64_t length = offset + imageBytes + kGuard <= size ? span : size - from;
        gpu.run([&](CommandBuffer* c) { GraphicsAPI::cmdb_copy_buffer(c, guard, 0, color, from, length); });
        interop.set_output_offset(offset);
        EXPECT_EQ(renderer.render(kMainCameraIndex), uint32_t(ERenderStatus::NoScene));
        const std::vector<std::string> lines = problems();
        EXPECT_TRUE(lines.empty()) << lines[0];

        GraphicsBuffer* rb = GraphicsAPI::create_buffer(gpu.device, length, 4, EBufferType::Readback, EBufferFlags::None, "rb");
        gpu.run([&](CommandBuffer* c) { GraphicsAPI::cmdb_copy_buffer(c, color, from, rb, 0, length); });
        const std::vector<uint8_t> bytes = gpu.map(rb, length);
        GraphicsAPI::destroy_buffer(rb);
        EXPECT_TRUE(std::vector<uint8_t>(bytes.begin() + kGuard, bytes.begin() + kGuard + rgb.size()) == rgb);
        for (uint64_t i = 0; i < length; ++i)
            if (i < kGuard || i >= kGuard + imageBytes) {
                ASSERT_EQ(bytes[i], 0xAB) << "guard byte " << i;
            }
    }

    writer.release();
    GraphicsAPI::destroy_buffer(guard);
    GraphicsAPI::destroy_buffer(color);
    stop(s);
}

// The packing in bands of rows when one window or one dispatch of the device's limits cannot
// hold the image: with the binding range or the dispatch cut down to a few rows, every band lands
// where the whole image would have, for widths of every remainder modulo 4; limits that hold no
// band pack nothing and say so.
TEST_F(RenderingServerTest, packing_in_bands_of_rows_gives_the_bytes_of_one_dispatch) {
    constexpr uint32_t kW = 64, kH = 48;
    Started s = start(params(kW, kH, 0));
    ASSERT_NE(s.server, nullptr);
    Renderer& renderer = s.server->renderer();
    Gpu& gpu = s.gpu;
    ComputeShader* pack = create_pack_rgb8_pipeline(gpu.device, "test");
    ASSERT_NE(pack, nullptr);
    const std::vector<uint8_t> image = gradient(kW, kH);
    GradientWriter writer;
    writer.init(gpu.device, image);
    gpu.run([&](CommandBuffer* c) {
        GraphicsAPI::cmdb_copy_buffer_to_texture_subresource(c, writer.upload, 0, renderer.color_target(), 0, 0);
    });
    const ComputeLimits device = GraphicsAPI::get_compute_limits(gpu.device);

    constexpr uint64_t kOutputBytes = 16384;
    GraphicsBuffer* output = GraphicsAPI::create_buffer(gpu.device, kOutputBytes, 4, EBufferType::GPU, EBufferFlags::None, "out");
    GraphicsBuffer* guard = GraphicsAPI::create_buffer(gpu.device, kOutputBytes, 4, EBufferType::Upload, EBufferFlags::None, "guard");
    gpu.fill(guard, 0xAB, kOutputBytes);
    struct Case {
        uint32_t x, y, w, h;
        uint64_t offset;
        uint64_t range;       // the binding range the packing is told
        uint32_t dispatches;  // the groups one dispatch may launch, as the packing is told
        uint32_t groups;      // the groups it dispatches in all; 0 for any count above 0
    };
    const uint32_t kAny = device.mMaxDispatchGroups;
    constexpr uint64_t kNoRow = 200;  // a window smaller than one row of 64 pixels
    const Case cases[] = {
        {3, 2, 37, 23, 36, 1024, kAny, 0},  // odd width: bands of 8 rows
        {1, 5, 6, 5, 8, 96, kAny, 0},       // width 2 mod 4: bands of 2 rows
        {0, 1, 7, 9, 4, 150, kAny, 0},      // width 3 mod 4: bands of 4 rows, the last of one
        {2, 0, 60, 9, 12, 800, kAny, 0},    // width 0 mod 4: bands of 4 rows, the last of one
        {0, 0, kW, kH, 0, device.mMaxStorageRange, kAny, 24},  // one band: 768 groups of four pixels
        {0, 0, kW, kH, 0, device.mMaxStorageRange, 1, 48},     // bands of one row, one dispatch group each
        {3, 2, 37, 23, 36, device.mMaxStorageRange, 2, 0},     // bands of 4 rows in 2 groups
        {0, 0, kW, kH, 0, kNoRow, kAny, 0},  // not even one row fits the window: nothing packed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " in " + std::to_string(c.range) + " and " +
                     std::to_string(c.dispatches));
        gpu.run([&](CommandBuffer* cmdb) { GraphicsAPI::cmdb_copy_buffer(cmdb, guard, 0, output, 0, kOutputBytes); });
        uint32_t groups = 0;
        gpu.run([&](CommandBuffer* cmdb) {
            groups = record_pack_rgb8(cmdb, pack, renderer.color_target(), output, c.x, c.y, c.w, c.h, c.offset,
                                      {device.mStorageOffsetAlignment, c.range, c.dispatches});
        });
        std::vector<uint8_t> expected(kOutputBytes, 0xAB);
        if (c.range != kNoRow) {
            std::vector<uint8_t> rgb = expected_rgb(image, kW, c.x, c.y, c.w, c.h, false);
            rgb.resize(packed_rgb8_groups(c.w, c.h) * 12, 0);
            std::copy(rgb.begin(), rgb.end(), expected.begin() + c.offset);
            if (c.groups != 0) {
                EXPECT_EQ(groups, c.groups);
            }
            EXPECT_GT(groups, 0u);
            EXPECT_TRUE(problems().empty());
        } else {
            EXPECT_EQ(groups, 0u);
            EXPECT_EQ(problems(), std::vector<std::string>{
                                      "[ERROR][QEL][ASSERT_FAILURE] RGB8 packing: rows of 64 pixels do not fit one "
                                      "storage-buffer binding of 200 bytes and one dispatch of " +
                                      std::to_string(kAny) + " groups."});
        }
        EXPECT_EQ(gpu.read_gpu(output, kOutputBytes), expected);
    }

    release_compute_pipeline(pack);
    writer.release();
    GraphicsAPI::destroy_buffer(guard);
    GraphicsAPI::destroy_buffer(output);
    stop(s);
}

// Several whole images packed by one dispatch: images of different sizes (every width modulo 4,
// one pixel, a full target), at offsets out of order and apart, each land at their own offset
// with the bytes around them intact; limits one window or one dispatch row cannot meet pack
// nothing and leave the choice to the caller.
TEST_F(RenderingServerTest, packing_several_images_in_one_dispatch_lands_each_at_its_offset) {
    Started s = start(params(64, 48, 0));
    ASSERT_NE(s.server, nullptr);
    Gpu& gpu = s.gpu;
    ComputeShader* pack = create_pack_rgb8_pipeline(gpu.device, "test", kPackRGB8ImagesShaderIndex);
    ASSERT_NE(pack, nullptr);
    const ComputeLimits device = GraphicsAPI::get_compute_limits(gpu.device);
    struct Image {
        uint32_t w, h;
        uint64_t offset;
    };
    const Image images[] = {{37, 23, 6000}, {6, 5, 0}, {1, 1, 2600}, {64, 48, 12000}, {7, 9, 2612}, {60, 9, 4000}};
    constexpr uint32_t kCount = uint32_t(std::size(images));
    static_assert(kCount <= kPackRGB8MaxImages);
    constexpr uint64_t kOutputBytes = 24576;
    std::vector<RenderTexture*> textures;
    std::vector<PackedImage> packed;
    std::vector<uint8_t> expected(kOutputBytes, 0xAB);
    for (const Image& image : images) {
        RenderTexture* texture =
            GraphicsAPI::create_render_texture(gpu.device, ETextureType::Tex2D, image.w, image.h, 1, 1,
                                               ESampleCount::X1, false, ETextureFormat::RGBA8_SRGB, nullptr, "image");
        ASSERT_NE(texture, nullptr);
        // Each image its own content: the gradient shifted by its size.
        std::vector<uint8_t> bytes = gradient(image.w, image.h);
        for (uint8_t& b : bytes) b = uint8_t(b + image.w + 3 * image.h);
        GradientWriter writer;
        writer.init(gpu.device, bytes);
        gpu.run([&](CommandBuffer* c) {
            GraphicsAPI::cmdb_copy_buffer_to_texture_subresource(c, writer.upload, 0, texture, 0, 0);
        });
        writer.release();
        std::vector<uint8_t> rgb = expected_rgb(bytes, image.w, 0, 0, image.w, image.h, false);
        rgb.resize(packed_rgb8_groups(image.w, image.h) * 12, 0);
        ASSERT_LE(image.offset + rgb.size(), kOutputBytes);
        std::copy(rgb.begin(), rgb.end(), expected.begin() + image.offset);
        textures.push_back(texture);
        packed.push_back(PackedImage{texture, image.w, image.h, image.offset});
    }
    GraphicsBuffer* output =
        GraphicsAPI::create_buffer(gpu.device, kOutputBytes, 4, EBufferType::GPU, EBufferFlags::None, "out");
    GraphicsBuffer* guard =
        GraphicsAPI::create_buffer(gpu.device, kOutputBytes, 4, EBufferType::Upload, EBufferFlags::None, "guard");
    gpu.fill(guard, 0xAB, kOutputBytes);

    struct Case {
        const char* name;
        ComputeLimits limits;
        uint32_t groups;  // 0: nothing packed
    };
    // The widest image has 768 groups of four pixels: 24 workgroups per row of the grid.
    const uint64_t span = 12000 + 768 * 12;  // from the first image's byte to the last one's end
    const Case cases[] = {
        {"the device's limits", device, 24 * kCount},
        {"a window just large enough", {device.mStorageOffsetAlignment, span, device.mMaxDispatchGroups}, 24 * kCount},
        {"a window one word too small", {device.mStorageOffsetAlignment, span - 4, device.mMaxDispatchGroups}, 0},
        {"a row of the grid too short", {device.mStorageOffsetAlignment, device.mMaxStorageRange, 23}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gpu.run([&](CommandBuffer* cmdb) { GraphicsAPI::cmdb_copy_buffer(cmdb, guard, 0, output, 0, kOutputBytes); });
        uint32_t groups = ~0u;
        gpu.run([&](CommandBuffer* cmdb) {
            groups = record_pack_rgb8_images(cmdb, pack, packed.data(), kCount, output, c.limits);
        });
        EXPECT_EQ(groups, c.groups);
        const std::vector<uint8_t> untouched(kOutputBytes, 0xAB);
        EXPECT_EQ(gpu.read_gpu(output, kOutputBytes), c.groups != 0 ? expected : untouched);
        EXPECT_TRUE(problems().empty());
    }

    release_compute_pipeline(pack);
    for (RenderTexture* texture : textures) GraphicsAPI::destroy_render_texture(texture);
    GraphicsAPI::destroy_buffer(guard);
    GraphicsAPI::destroy_buffer(output);
    stop(s);
}

// Without a display the Window bit still makes the component: its start-up says that no window
// could be made, and the frames render and read back as without it, in the window's BGRA8 format.
TEST_F(RenderingServerTest, headless_window_component_logs_its_start_up_and_rendering_goes_on) {
    constexpr uint32_t kW = 64, kH = 16;
    const std::string kNoWindow = "[ERROR][WindowComponent] startup: Failed to create a window.";
    RenderingServer* server = allocator_new<RenderingServer>(heap(), heap());
    ASSERT_TRUE(server->startup(params(kW, kH, 0xFF)));
    EXPECT_EQ(problems(), std::vector<std::string>{kNoWindow});
    ASSERT_TRUE(server->has_window());
    WindowComponent* window = server->window_component();
    EXPECT_TRUE(window->running());
    EXPECT_EQ(window->window(), nullptr);
    EXPECT_EQ(window->swap_chain(), nullptr);
    EXPECT_EQ(window->imgui(), nullptr);
    Renderer& renderer = server->renderer();
    EXPECT_EQ(renderer.render_target_format(), uint32_t(ETextureFormat::BGRA8_SRGB));

    // With every bit, the window runs between the interop transform and the read-backs.
    ReadbackComponent* readback = server->readback();
    void* transform = &server->interop_transform();
    void* interop = &server->interop_readback();
    void* state = &server->scene_update_state();
    auto users = [&](EInjectionPoint point) { return callback_users(renderer, point); };
    EXPECT_EQ(users(EInjectionPoint::Startup), (std::vector<void*>{transform, window, readback, interop}));
    EXPECT_EQ(users(EInjectionPoint::Shutdown), (std::vector<void*>{transform, window, readback, interop}));
    EXPECT_EQ(users(EInjectionPoint::Resize), (std::vector<void*>{window, readback}));
    EXPECT_EQ(users(EInjectionPoint::Update), (std::vector<void*>{state, window}));
    EXPECT_EQ(users(EInjectionPoint::PostRender), (std::vector<void*>{window, readback, interop}));

    // Frames: update (nothing to poll), the gradient written at PostRender, read back as stored.
    server->interop_readback().set_enabled(false);
    Gpu gpu{server->device(), renderer.command_queue(),
            GraphicsAPI::create_command_buffer(server->device(), EQueueType::Graphics)};
    const std::vector<uint8_t> image = gradient(kW, kH);
    GradientWriter writer;
    writer.init(gpu.device, image);
    renderer.register_callback(uint8_t(EInjectionPoint::PostRender), GradientWriter::write, 255, &writer);
    renderer.sort_callbacks();
    for (int frame = 0; frame < 2; ++frame) {
        EXPECT_TRUE(server->update());
        EXPECT_EQ(renderer.render(kMainCameraIndex), uint32_t(ERenderStatus::CallbackFailed));  // the disabled interop
        EXPECT_TRUE(gpu.map(readback->readback_buffer(), uint64_t(kW) * kH * 4) == image);
    }
    readback->set_mode(uint8_t(EReadbackMode::PackedRGB8));
    readback->set_region(0, 0, kW, kH);
    renderer.render(kMainCameraIndex);
    EXPECT_TRUE(gpu.map(readback->readback_buffer(), uint64_t(kW) * kH * 3) == expected_rgb(image, kW, 0, 0, kW, kH, true));
    EXPECT_TRUE(problems().empty());
    EXPECT_TRUE(window->running());

    // A resize tries the window again (and says so), and still sets the main camera's size.
    renderer.resize(32, 8);
    EXPECT_EQ(problems(), std::vector<std::string>{kNoWindow});
    EXPECT_EQ(renderer.main_camera().resolution().x, 32u);
    EXPECT_EQ(renderer.main_camera().resolution().y, 8u);

    writer.release();
    GraphicsAPI::destroy_command_buffer(gpu.cmdb);
    server->shutdown();
    EXPECT_TRUE(problems().empty());
    allocator_delete(heap(), server);
}

}  // namespace
}  // namespace qel
