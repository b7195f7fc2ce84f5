// The GPU bridge and the renderer module's engine state without Python: start-up and shutdown of
// the whole sequence (memory system, StringCache, CUDA device, rendering server) under the
// sanitizers and the validation layer, the refusals that must leave nothing behind, and the
// growth rule of the reference list.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <string>
#include <vector>

#include "core/memory_globals.h"
#include "cuda/cuda_test_support.h"
#include "gpu/gpu_test.h"
#include "python/renderer_module/batch_workers.h"
#include "python/renderer_module/renderer_runtime.h"
#include "renderer/rendering_server.h"
#include "support/run_process.h"

namespace qel {
namespace {

class GPUBridgeTest : public test::ModuleRuntimeTest {
protected:
    static BridgeStartupParams params(uint32_t w = 32, uint32_t h = 16) {
        BridgeStartupParams p;
        p.maxViewportWidth = w;
        p.maxViewportHeight = h;
        p.renderMode = 0;
        return p;
    }
    static BridgeStartupParams with_mode(uint32_t renderMode, uint32_t debugView) {
        BridgeStartupParams p = params();
        p.renderMode = renderMode;
        p.debugView = debugView;
        return p;
    }
    // Error lines.
    std::vector<std::string> errors() {
        std::vector<std::string> out;
        for (const std::string& line : mLog.take())
            if (line.rfind("[ERROR]", 0) == 0) out.push_back(line);
        return out;
    }
};

std::string bridge_line(const std::string& text) { return "[ERROR][GPUBridge] " + text; }

TEST_F(GPUBridgeTest, startup_shutdown_cycles_leave_no_memory_or_driver_object) {
    QEL_REQUIRE_HOST_DRIVER();
    for (int i = 0; i < 2; ++i) {
        GPUBridge bridge;
        renderer_module::startup(bridge, params(), QEL_ASSETS_DIR);
        ASSERT_TRUE(bridge.started());
        EXPECT_TRUE(renderer_module::engine_started());
        EXPECT_TRUE(bridge.set_render_mode(3));
        EXPECT_EQ(bridge.color_output_size(), 0u);
        renderer_module::shutdown(bridge);
        EXPECT_FALSE(bridge.started());
        EXPECT_FALSE(renderer_module::engine_started());
        EXPECT_EQ(errors(), std::vector<std::string>{});
        EXPECT_EQ(hostDriver->now(), QelHostDriverCounts{});
    }
}

// Native callers reach the overdraw view (15, no Python name); Count (16) and beyond are refused
// with their message and leave the renderer's view as it was.
TEST_F(GPUBridgeTest, debug_views_up_to_the_overdraw_view_are_taken_and_the_rest_refused) {
    QEL_REQUIRE_HOST_DRIVER();
    GPUBridge bridge;
    renderer_module::startup(bridge, params(), QEL_ASSETS_DIR);
    ASSERT_TRUE(bridge.started());
    for (uint32_t view = 0; view <= 15; ++view) {
        EXPECT_TRUE(bridge.set_debug_view(view)) << view;
        EXPECT_EQ(bridge.rendering_server()->renderer().debug_view(), view);
    }
    EXPECT_FALSE(bridge.set_debug_view(16));
    EXPECT_FALSE(bridge.set_debug_view(0xFFFFFFFFu));
    EXPECT_EQ(bridge.rendering_server()->renderer().debug_view(), 15u);
    renderer_module::shutdown(bridge);
    EXPECT_EQ(errors(), (std::vector<std::string>{bridge_line("set_debug_view: Invalid debug view 16."),
                                                  bridge_line("set_debug_view: Invalid debug view -1.")}));
}

// Each refusal happens before anything is made, or undoes what was made: the memory system is
// down again (no leak report) and the driver holds nothing.
TEST_F(GPUBridgeTest, refused_startups_leave_the_module_not_started) {
    QEL_REQUIRE_HOST_DRIVER();
    const std::string missing = std::string(QEL_ASSETS_DIR) + "/no_such_folder";
    const struct {
        BridgeStartupParams params;
        std::string directory;
        std::string message;
    } cases[] = {
        {params(), "", "startup: Internal resources path is empty."},
        {params(), missing, "startup: Internal resources path does not exist or is not a directory: " + missing},
        {params(0, 16), QEL_ASSETS_DIR, "startup: Maximum viewport 0 x 16 is outside 1 to 65535 pixels per side."},
        {params(16, 65536), QEL_ASSETS_DIR,
         "startup: Maximum viewport 16 x 65536 is outside 1 to 65535 pixels per side."},
        {params(40000, 40000), QEL_ASSETS_DIR, "startup: Maximum viewport 40000 x 40000 needs 4GB or more per image."},
        {with_mode(4, 0), QEL_ASSETS_DIR, "startup: Invalid render mode 4."},
        {with_mode(3, 16), QEL_ASSETS_DIR, "startup: Invalid debug view 16."},
    };
    for (const auto& c : cases) {
        GPUBridge bridge;
        EXPECT_FALSE(renderer_module::startup(bridge, c.params, c.directory.c_str()));
        EXPECT_EQ(errors(), std::vector<std::string>{bridge_line(c.message)}) << c.message;
        // The reason Python raises with: the logged text after "startup: ".
        EXPECT_EQ("startup: " + std::string(bridge.startup_error()), c.message);
        EXPECT_FALSE(bridge.started());
        EXPECT_FALSE(renderer_module::engine_started());
        EXPECT_EQ(memory_globals::detail::gInitialized, false);
        EXPECT_EQ(hostDriver->now(), QelHostDriverCounts{});
        EXPECT_EQ(bridge.render_frame(0), 0u);
        EXPECT_EQ(errors(), std::vector<std::string>{bridge_line("render_frame: Bridge not started.")});
    }
}

TEST_F(GPUBridgeTest, second_startup_is_refused_and_keeps_the_running_state) {
    QEL_REQUIRE_HOST_DRIVER();
    GPUBridge bridge, other;
    EXPECT_TRUE(renderer_module::startup(bridge, params(), QEL_ASSETS_DIR));
    EXPECT_STREQ(bridge.startup_error(), "");
    const QelHostDriverCounts running = hostDriver->now();
    EXPECT_FALSE(renderer_module::startup(bridge, params(8, 8), QEL_ASSETS_DIR));
    EXPECT_STREQ(bridge.startup_error(), "Bridge already started, call shutdown first.");
    EXPECT_FALSE(renderer_module::startup(other, params(8, 8), QEL_ASSETS_DIR));
    EXPECT_STREQ(other.startup_error(), "a renderer is already running in this process; one renderer per process: "
                                        "call its shutdown first.");
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            bridge_line("startup: Bridge already started, call shutdown first."),
                            bridge_line("startup: a renderer is already running in this process; one renderer per "
                                        "process: call its shutdown first.")}));
    EXPECT_EQ(hostDriver->now(), running);
    renderer_module::shutdown(other);
    EXPECT_EQ(errors(), std::vector<std::string>{bridge_line("shutdown: Bridge not started.")});
    EXPECT_TRUE(bridge.started());
    renderer_module::shutdown(bridge);
    EXPECT_EQ(errors(), std::vector<std::string>{});
    EXPECT_EQ(hostDriver->now(), QelHostDriverCounts{});
}

// Every refusal is one error line that names the call refused and why, never another call's name,
// and none reports success: without a scene, and once the bridge is shut down.
TEST_F(GPUBridgeTest, refusals_without_a_scene_and_after_shutdown_name_their_call) {
    QEL_REQUIRE_HOST_DRIVER();
    GPUBridge bridge;
    const struct {
        const char* call;
        std::function<bool()> refused;
    } calls[] = {
        {"load_scene_from_file", [&] { return !bridge.load_scene_from_file("scene.json"); }},
        {"unload_scene", [&] { return !bridge.unload_scene(); }},
        {"update", [&] { return !bridge.update(); }},
        {"update_scene", [&] { return !bridge.update_scene(); }},
        {"update_scene_buffers", [&] { return !bridge.update_scene_buffers(BridgeUpdateData{}); }},
        {"set_env_map", [&] { return !bridge.set_env_map(0); }},
        {"shutdown", [&] { return !bridge.shutdown(); }},
    };
    ASSERT_TRUE(renderer_module::startup(bridge, params(), QEL_ASSETS_DIR));
    mLog.take();
    // Started, no scene (a load of a missing file is the loader's refusal, and shutdown succeeds).
    for (const auto& c : calls) {
        const std::string call = c.call;
        if (call == "load_scene_from_file" || call == "shutdown") continue;
        EXPECT_TRUE(c.refused()) << call;
        EXPECT_EQ(errors(), std::vector<std::string>{bridge_line(call + ": No scene loaded.")});
    }
    renderer_module::shutdown(bridge);
    EXPECT_EQ(errors(), std::vector<std::string>{});
    EXPECT_EQ(bridge.color_output_size(), 0u);
    for (const auto& c : calls) {
        EXPECT_TRUE(c.refused()) << c.call;
        EXPECT_EQ(errors(), std::vector<std::string>{bridge_line(std::string(c.call) + ": Bridge not started.")});
    }
    EXPECT_EQ(hostDriver->now(), QelHostDriverCounts{});
}

// The packed layout a batch over several devices makes: every view is rendered by one device,
// each device's buffer holds exactly its share (its views back to back, camera after camera, device
// 0 the last share, ending on the last environment), and the copies of every device's slots cover
// the layout the caller sees once, each view at its slot (camera c's environments in order after
// all of the cameras before it).
TEST(BatchShares, each_device_holds_its_share_and_the_copies_fill_the_packed_layout_once) {
    struct Case {
        uint32_t envs;
        std::vector<uint64_t> imageSizes;
        uint32_t devices;
    };
    const Case cases[] = {
        {5, {12, 12}, 2}, {5, {12, 12}, 3},  {2, {12, 12}, 4},   {3, {12, 24}, 4}, {16, {96, 96}, 8},
        {4, {48, 12}, 8}, {256, {60}, 8},    {1, {12, 36}, 2},   {7, {12, 24, 36}, 5},
        {4, {12, 24}, 1},  // one device: its share is the whole layout, in place
        {3, {12}, 5},  // more devices than views: the last devices get empty shares
    };
    for (const Case& c : cases) {
        const uint32_t n = uint32_t(c.imageSizes.size());
        SCOPED_TRACE(testing::Message() << c.envs << " environments x " << n << " cameras over " << c.devices);
        // The caller's layout.
        std::vector<uint64_t> slotOffset(n);
        uint64_t total = 0;
        for (uint32_t k = 0; k < n; ++k) {
            slotOffset[k] = total;
            total += c.envs * c.imageSizes[k];
        }
        // Who writes each byte of the packed layout: every device through the copies of its slots.
        std::vector<int> writer(total, -1);
        auto mark = [&](uint64_t at, uint64_t bytes, int device) {
            ASSERT_LE(at + bytes, total);
            for (uint64_t b = at; b < at + bytes; ++b) {
                EXPECT_EQ(writer[b], -1) << "byte " << b << " written by devices " << writer[b] << " and " << device;
                writer[b] = device;
            }
        };
        const uint32_t views = c.envs * n;
        const uint32_t shares = std::min(c.devices, views);
        uint64_t sharedViews = 0;
        for (uint32_t d = 0; d < c.devices; ++d) {
            std::vector<BatchShareSlot> own(n);
            const uint64_t bytes = batch_share_slots(d, shares, c.envs, n, c.imageSizes.data(), own.data());
            uint64_t offset = 0;
            for (uint32_t k = 0; k < n; ++k) {
                EXPECT_EQ(own[k].offset, offset) << "device " << d << " camera " << k;  // back to back
                const uint64_t slice = own[k].envs * c.imageSizes[k];
                if (own[k].envs > 0) mark(slotOffset[k] + own[k].firstEnv * c.imageSizes[k], slice, int(d));
                offset += slice;
                sharedViews += own[k].envs;
            }
            EXPECT_EQ(bytes, offset);
            if (d >= shares) {
                EXPECT_EQ(bytes, 0u);
            }
            if (shares == 1 && d == 0) {
                EXPECT_EQ(bytes, total);
            }
        }
        EXPECT_EQ(sharedViews, views);
        // Device 0's share is the last views, environment-major: it ends on the last environment.
        EXPECT_EQ(writer[slotOffset[n - 1] + (c.envs - 1) * c.imageSizes[n - 1]], 0);
        for (uint64_t b = 0; b < total; ++b) ASSERT_NE(writer[b], -1) << "byte " << b << " written by no device";
    }
}

// The batch workers: every share of a start runs once, each on the worker of its number (the same
// thread from start to start until stop), none beyond the start's shares and none for share 0
// (the caller's); stopped workers are made again by the next start.
TEST(BatchWorkers, every_share_runs_once_on_its_own_worker) {
    test::MemoryScope memory;
    struct Runs {
        std::atomic<uint32_t> count[BatchWorkers::kMaxWorkers + 1];
        std::thread::id thread[BatchWorkers::kMaxWorkers + 1];
    } runs;
    const auto job = [](void* user, uint32_t share) {
        Runs& r = *static_cast<Runs*>(user);
        r.count[share].fetch_add(1);
        r.thread[share] = std::this_thread::get_id();
    };
    BatchWorkers workers;
    std::thread::id first[BatchWorkers::kMaxWorkers + 1];
    for (const uint32_t shares : {4u, 2u, 8u, 1u, 8u, 0u, 16u, 3u}) {
        for (auto& c : runs.count) c = 0;
        workers.start(shares, job, &runs);
        workers.wait();
        for (uint32_t s = 0; s <= BatchWorkers::kMaxWorkers; ++s) {
            EXPECT_EQ(runs.count[s].load(), s >= 1 && s < shares ? 1u : 0u) << shares << " shares, share " << s;
            if (s >= 1 && s < shares) {
                if (first[s] == std::thread::id{}) first[s] = runs.thread[s];
                EXPECT_EQ(runs.thread[s], first[s]) << s;
                EXPECT_NE(runs.thread[s], std::this_thread::get_id());
            }
        }
    }
    EXPECT_EQ(workers.worker_count(), BatchWorkers::kMaxWorkers);
    workers.stop();
    EXPECT_EQ(workers.worker_count(), 0u);
    for (auto& c : runs.count) c = 0;
    workers.start(3, job, &runs);
    workers.wait();
    EXPECT_EQ(runs.count[1].load() + runs.count[2].load(), 2u);
    EXPECT_EQ(workers.worker_count(), 2u);
}

// A forked child's copy of the workers names threads that run in the parent alone: stopping it (as
// the bridge's destructor does when a child frees the renderer it inherited) returns at once,
// joining nothing, and the parent's workers go on.
TEST(BatchWorkers, a_forked_child_forgets_the_parents_workers_unjoined) {
    test::MemoryScope memory;
    std::atomic<uint32_t> runs{0};
    const auto job = [](void* user, uint32_t) { static_cast<std::atomic<uint32_t>*>(user)->fetch_add(1); };
    BatchWorkers workers;
    workers.start(4, job, &runs);
    workers.wait();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        workers.stop();
        _exit(workers.worker_count() == 0 ? 0 : 1);
    }
    EXPECT_EQ(test::wait_for_child(child, 30), 0);
    EXPECT_EQ(workers.worker_count(), 3u);
    workers.start(4, job, &runs);
    workers.wait();
    EXPECT_EQ(runs.load(), 6u);
}

// A description still holding its list at shutdown: the leak report names it, and the list stays
// readable and growable, then is freed, through the allocator the memory system keeps for it (the
// ASan build catches any read of freed memory in this order of calls).
TEST_F(GPUBridgeTest, a_description_alive_at_shutdown_is_named_and_stays_readable) {
    QEL_REQUIRE_HOST_DRIVER();
    GPUBridge bridge;
    renderer_module::startup(bridge, params(), QEL_ASSETS_DIR);
    ASSERT_TRUE(bridge.started());
    auto held = std::make_unique<BridgeUpdateDesc>();
    ASSERT_TRUE(held->reference_resize(2));
    held->set_reference(1, SceneReference{77, 0});
    EXPECT_EQ(BridgeUpdateDesc::lists_held(), 1u);
    renderer_module::shutdown(bridge);
    const std::vector<std::string> lines = errors();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "[ERROR][QEL][ASSERT_FAILURE] QelRendererImplPy: Memory leak detected. Still held: 1 "
                        "BridgeUpdateDesc reference list (delete it before shutdown; node names read from it "
                        "afterwards are '').");
    EXPECT_EQ(held->get_reference(1).targetUUID, 77u);
    ASSERT_TRUE(held->reference_resize(40));
    EXPECT_EQ(held->get_reference(1).targetUUID, 77u);
    held.reset();
    EXPECT_EQ(BridgeUpdateDesc::lists_held(), 0u);
    EXPECT_EQ(hostDriver->now(), QelHostDriverCounts{});
}

TEST(BridgeUpdateDesc, reference_list_grows_by_the_vector_rule_and_keeps_capacity_on_shrink) {
    test::MemoryScope memory;
    BridgeUpdateDesc desc;
    const struct {
        uint32_t size, capacity;
    } steps[] = {{3, 10}, {10, 10}, {11, 30}, {2, 30}, {100, 100}, {0, 100}};
    for (const auto& s : steps) {
        ASSERT_TRUE(desc.reference_resize(s.size));
        EXPECT_EQ(desc.reference_size(), s.size);
        EXPECT_EQ(desc.reference_capacity(), s.capacity);
    }
    ASSERT_TRUE(desc.reference_resize(2));
    EXPECT_EQ(desc.get_reference(1).targetUUID, kNoTargetUUID);
    EXPECT_THROW(desc.get_reference(2), std::out_of_range);
    // A copy holds exactly the count, from the source's allocator.
    desc.set_reference(1, SceneReference{9, 0});
    BridgeUpdateDesc copy(desc);
    EXPECT_EQ(copy.reference_capacity(), 2u);
    EXPECT_EQ(copy.get_reference(1).targetUUID, 9u);
}

// A QEL_RENDER_DEVICES that is not a whole number caps nothing, and start-up says so once with the
// devices batches may then use; a number, 0 and an empty value are taken without a word.
TEST_F(GPUBridgeTest, a_device_variable_not_understood_is_named_once_at_startup) {
    QEL_REQUIRE_HOST_DRIVER();
    const struct {
        const char* text;
        bool warns;
    } cases[] = {{"abc", true}, {"2x", true}, {"-1", true}, {"3", false}, {"0", false}, {"", false}};
    for (const auto& c : cases) {
        setenv("QEL_RENDER_DEVICES", c.text, 1);
        GPUBridge bridge;
        ASSERT_TRUE(renderer_module::startup(bridge, params(), QEL_ASSETS_DIR)) << c.text;
        unsetenv("QEL_RENDER_DEVICES");
        std::vector<std::string> warnings;
        for (const std::string& line : mLog.take())
            if (line.find("[GPUBridge]") != std::string::npos && line.rfind("[INFO]", 0) != 0) warnings.push_back(line);
        const std::string expected = "[WARNING][GPUBridge] startup: QEL_RENDER_DEVICES=\"" + std::string(c.text) +
                                     "\" is not a whole number of devices and caps nothing; batches use up to " +
                                     std::to_string(bridge.batch_device_limit()) + " devices.";
        EXPECT_EQ(warnings, c.warns ? std::vector<std::string>{expected} : std::vector<std::string>{}) << c.text;
        renderer_module::shutdown(bridge);
        EXPECT_EQ(errors(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace qel
