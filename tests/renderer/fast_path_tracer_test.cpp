// FastPathTracer frames through the RenderingServer with its readback, from scene files the test
// writes: the closed diffuse box and the white furnace against the estimator written in
// render/fast_path_tracer.md, the trace schedule as recorded, the tile list, and the edge cases
// (1 x 1 camera, no lights, a smaller camera, MSAA, no instances).
#include <cmath>
#include <array>
#include <map>

#include "asset_system/db/image_codecs.h"
#include "renderer/render_pipeline_fixture.h"
#include "renderer/rendering_server.h"
#include "support/scene_meshes.h"
#include "support/server_test.h"
#include "support/synthetic_scene.h"

namespace qel {
namespace {

using namespace test;

constexpr uint32_t kW = 64, kH = 48;
constexpr uint32_t kBounces = 3;  // fast_path_tracer.md, "Estimator"

// What the trace records, seen through the operation table: indirect dispatches and the push
// constants set before them.
struct Recorded {
    ComputeShader* shader;
    GraphicsBuffer* args;
    uint64_t offset;
    bool nextSet;
    uint32_t words[6];  // the constants last set on the shader
    GraphicsBuffer* written;  // the arguments buffer bound for writing ("_IndirectDispatchArgsRW")
};

struct DispatchLog {
    static DispatchLog*& current() {
        static DispatchLog* log = nullptr;
        return log;
    }
    static void dispatch_indirect(CommandBuffer* cmdb, ComputeShader* shader, GraphicsBuffer* args, uint64_t offset,
                                  bool nextSet) {
        DispatchLog* log = current();
        Recorded r{shader, args, offset, nextSet, {}, log->bound[{shader, "_IndirectDispatchArgsRW"}]};
        std::memcpy(r.words, log->constants[shader].data(), sizeof r.words);
        log->dispatches.push_back(r);
        log->savedDispatch(cmdb, shader, args, offset, nextSet);
    }
    static void set_buffer(CommandBuffer* cmdb, ComputeShader* shader, const char* name, GraphicsBuffer* buffer) {
        DispatchLog* log = current();
        log->bound[{shader, std::string(name)}] = buffer;
        log->savedBuffer(cmdb, shader, name, buffer);
    }
    static GraphicsBuffer* create_buffer(GraphicsDevice* device, uint64_t size, uint32_t stride, EBufferType type,
                                         EBufferFlags flags, const char* name) {
        DispatchLog* log = current();
        log->created.push_back({size, stride});
        return log->savedCreate(device, size, stride, type, flags, name);
    }
    static void set_constants(CommandBuffer* cmdb, ComputeShader* shader, const void* data) {
        DispatchLog* log = current();
        std::array<uint32_t, 16> words;
        std::memcpy(words.data(), data, 64);
        log->constants[shader] = words;
        log->savedConstants(cmdb, shader, data);
    }

    DispatchLog() {
        current() = this;
        savedDispatch = GraphicsAPI::gTable.mOps.cmdb_dispatch_indirect;
        savedConstants = GraphicsAPI::gTable.mOps.cmdb_set_compute_shader_constants;
        savedBuffer = GraphicsAPI::gTable.mOps.cmdb_set_compute_shader_buffer;
        savedCreate = GraphicsAPI::gTable.mOps.create_buffer;
        GraphicsAPI::gTable.mOps.cmdb_dispatch_indirect = &dispatch_indirect;
        GraphicsAPI::gTable.mOps.cmdb_set_compute_shader_constants = &set_constants;
        GraphicsAPI::gTable.mOps.cmdb_set_compute_shader_buffer = &set_buffer;
        GraphicsAPI::gTable.mOps.create_buffer = &create_buffer;
    }
    ~DispatchLog() {
        GraphicsAPI::gTable.mOps.cmdb_dispatch_indirect = savedDispatch;
        GraphicsAPI::gTable.mOps.cmdb_set_compute_shader_constants = savedConstants;
        GraphicsAPI::gTable.mOps.cmdb_set_compute_shader_buffer = savedBuffer;
        GraphicsAPI::gTable.mOps.create_buffer = savedCreate;
        current() = nullptr;
    }

    decltype(GraphicsApiOps::cmdb_dispatch_indirect) savedDispatch;
    decltype(GraphicsApiOps::cmdb_set_compute_shader_constants) savedConstants;
    decltype(GraphicsApiOps::cmdb_set_compute_shader_buffer) savedBuffer;
    decltype(GraphicsApiOps::create_buffer) savedCreate;
    std::map<ComputeShader*, std::array<uint32_t, 16>> constants;
    std::map<std::pair<ComputeShader*, std::string>, GraphicsBuffer*> bound;
    std::vector<Recorded> dispatches;
    std::vector<std::pair<uint64_t, uint32_t>> created;  // size, stride
};

class FastPathTracerTest : public test::ServerTest {
protected:
    void SetUp() override {
        test::ServerTest::SetUp();
        mServer = start_readback_server(heap(), mTargetWidth, mTargetHeight);
        if (HasFailure()) return;
        mServer->renderer().set_render_mode(uint32_t(ERenderMode::FastPathTracer));
        mMeshes = std::make_unique<test::SceneMeshes>();
        // The meshes' one material: the instances' overrides apply to it.
        MaterialAsset material;
        const DataBuffer data{uint32_t(sizeof material), &material};
        mMaterial = Singleton<AssetDB>::get()->create_asset("mem:fast_path_tracer_material", EAssetType::Material,
                                                            &data, 0, /* loadNow= */ true);
        mBox = mMeshes->define("box.obj", padded_mesh_asset(box_mesh(), mMaterial));
        mSphere = mMeshes->define("sphere.obj", padded_mesh_asset(sphere_mesh(48, 24), mMaterial));
        mLog.take();
    }
    void TearDown() override {
        mMeshes.reset();
        if (mServer != nullptr && mMaterial != 0 && Singleton<AssetDB>::exists())
            Singleton<AssetDB>::get()->release_asset(mMaterial, /* destroy= */ true);
        stop_server(heap(), mServer);
        test::ServerTest::TearDown();
    }

    // Loads a scene file of the given instance and light records (JSON object texts).
    void load(const std::vector<std::string>& instances, const std::vector<std::string>& lights = {},
              const std::string& environments = "") {
        std::string text = "{\"version\": 1, \"asset_root_path\": \"\", \"instance_array\": [";
        for (size_t i = 0; i < instances.size(); ++i) text += (i ? ", " : "") + instances[i];
        text += "], \"light_array\": [";
        for (size_t i = 0; i < lights.size(); ++i) text += (i ? ", " : "") + lights[i];
        text += "], \"environment_map_array\": [" + environments + "], \"camera_array\": []}";
        ASSERT_TRUE(mServer->load_scene(mMeshes->write("scene.json", text).c_str()));
    }
    // A mesh instance with a material of its own: albedo, emission, double-sided or not.
    static std::string mesh(const std::string& path, uint32_t uuid, const float3& p, float s, float albedo,
                            float emission, bool doubleSided = false) {
        return instance(path, uuid, p, float3(s, s, s), float3(albedo, albedo, albedo), emission, doubleSided);
    }
    static std::string instance(const std::string& path, uint32_t uuid, const float3& p, const float3& s,
                                const float3& a, float emission, bool doubleSided) {
        char text[1024];
        std::snprintf(text, sizeof text,
                      R"({"uuid": %u, "name": "m%u", "instance_type": "mesh", "uri": "%s", )"
                      R"("position": [%.6f, %.6f, %.6f], "rotation": [0, 0, 0, 1], "scale": [%.6f, %.6f, %.6f], )"
                      R"("material_override": {"albedo_color": [%.6f, %.6f, %.6f], "emission": [%.6f, %.6f, %.6f], )"
                      R"("double_sided": %s}})",
                      uuid, uuid, path.c_str(), p.x, p.y, p.z, s.x, s.y, s.z, a.x, a.y, a.z, emission, emission, emission,
                      doubleSided ? "true" : "false");
        return text;
    }
    GPUCamera& camera() { return mServer->renderer().main_camera(); }
    void set_camera(uint32_t w, uint32_t h, uint32_t spp, const float3& position = float3(0, 1, -5)) {
        camera().set_resolution(w, h);
        camera().set_samples_per_pixel(spp);
        camera().position = position;
        camera().update_matrices();
    }
    // One frame of the main camera and its full read-back (RGBA8 rows of kW pixels).
    std::vector<uint8_t> frame(uint32_t expectedStatus = 0) {
        EXPECT_EQ(mServer->renderer().render(kMainCameraIndex), expectedStatus);
        return read_host_buffer(mServer->readback()->readback_buffer(), uint64_t(kW) * kH * 4);
    }

    const FastPathTracerPass& pass() { return mServer->renderer().render_pipeline().fast_path_tracer_pass(); }
    // A GPU buffer's first bytes, through a readback copy on the renderer's queue.
    std::vector<uint8_t> read_gpu(GraphicsBuffer* buffer, uint64_t size) {
        Renderer& r = mServer->renderer();
        CommandBuffer* cmdb = GraphicsAPI::create_command_buffer(r.device(), EQueueType::Graphics);
        ServerGpu gpu{r.device(), r.command_queue(), cmdb};
        std::vector<uint8_t> bytes = gpu.read_gpu(buffer, size);
        GraphicsAPI::destroy_command_buffer(cmdb);
        return bytes;
    }
    // The box scene most tests use: a closed double-sided box of albedo 0.5 and emission 0.2 around
    // the main camera (position (0, 1, -5)), optionally with more instances and lights.
    void load_box(const std::vector<std::string>& more = {}, const std::vector<std::string>& lights = {}) {
        std::vector<std::string> instances{mesh(mBox, 1, float3(0, 0, 0), 10.0f, 0.502f, 0.2f, true)};
        instances.insert(instances.end(), more.begin(), more.end());
        load(instances, lights);
    }

    uint32_t mTargetWidth = kW, mTargetHeight = kH;  // the server's colour target
    RenderingServer* mServer = nullptr;
    std::unique_ptr<test::SceneMeshes> mMeshes;
    std::string mBox, mSphere;
    AssetId mMaterial = 0;
    int mLitless = 0;
};

void dump(const std::vector<uint8_t>& bytes, const char* name) {
    if (std::getenv("QEL_DUMP") == nullptr) return;
    FILE* f = std::fopen((std::string("/tmp/i40-") + name + ".ppm").c_str(), "wb");
    std::fprintf(f, "P6 %u %u 255\n", kW, kH);
    for (uint32_t i = 0; i < kW * kH; ++i) std::fwrite(&bytes[i * 4], 1, 3, f);
    std::fclose(f);
}

// The albedo a colour value keeps in the material record (truncated to a byte).
double stored_albedo(double v) { return std::floor(v * 255.0) / 255.0; }

// sRGB bytes back to linear, and the exposed, twice B10G11R11-stored byte range of a radiance.
double linear_of(int byte) {
    const double c = byte / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
std::pair<int, int> byte_range(double radiance, double exposureValue, int mantissaBits) {
    int lo = 255, hi = 0;
    for (bool first : {false, true})
        for (bool second : {false, true}) {
            const int b = srgb_byte(quantised(quantised(radiance, mantissaBits, first) * exposureValue, mantissaBits, second));
            lo = std::min(lo, b);
            hi = std::max(hi, b);
        }
    return {lo, hi};
}

TEST_F(FastPathTracerTest, a_closed_diffuse_box_returns_the_emission_summed_over_the_documented_bounces) {
    // Camera inside a box of albedo rho and emission E, seen from inside (double-sided): every
    // path meets the box k times, so each pixel is E (1 - rho^(k+1)) / (1 - rho).
    set_camera(kW, kH, 4);
    const double e = exposure(camera());
    const double rho = stored_albedo(0.502);
    const double emission = 0.2 / e;
    load({mesh(mBox, 1, float3(0, 0, 0), 10.0f, 0.502f, float(emission), /* doubleSided= */ true)});
    set_camera(kW, kH, 4);  // loading packs the scene's main camera again
    const std::vector<uint8_t> bytes = frame();
    dump(bytes, "box");
    const double expected = emission * (1.0 - std::pow(rho, kBounces + 1)) / (1.0 - rho);
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        double sum = 0, sum2 = 0;
        for (uint32_t i = 0; i < kW * kH; ++i) {
            const double v = linear_of(bytes[i * 4 + c]);
            sum += v;
            sum2 += v * v;
        }
        const double n = kW * kH, mean = sum / n;
        const double se = std::sqrt(std::max(sum2 / n - mean * mean, 0.0) / n);
        // The image mean within 3 standard errors of the prediction, widened by the storage and
        // sRGB quantisation of the prediction itself.
        const auto [lo, hi] = byte_range(expected, e, c == 2 ? 5 : 6);
        EXPECT_GE(mean, linear_of(lo) - 3 * se) << expected * e;
        EXPECT_LE(mean, linear_of(hi) + 3 * se) << expected * e;
    }
    for (const std::string& line : problems()) ADD_FAILURE() << line;
}


TEST_F(FastPathTracerTest, a_white_sphere_in_a_uniform_emitter_vanishes) {
    // White furnace: an albedo-1 sphere inside a box that only emits L. Every path from the
    // sphere reaches the box at its first hit, so the sphere returns L, as the box behind it.
    set_camera(kW, kH, 4);
    const double e = exposure(camera());
    const float emission = float(0.4 / e);
    load({mesh(mBox, 1, float3(0, 0, 0), 10.0f, 0.0f, emission, true),
          mesh(mSphere, 2, float3(0.3f, 1.2f, 0.0f), 1.5f, 1.0f, 0.0f)});
    set_camera(kW, kH, 4);
    const std::vector<uint8_t> bytes = frame();
    const GPUCamera& cam = camera();
    double background[3] = {}, count = 0;
    std::vector<uint32_t> inside;
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            // Away from the silhouette, where the tessellated sphere and the ray caster agree.
            if (hits_sphere(cam, x, y, {0.3, 1.2, 0.0}, 1.5 * 0.97)) {
                inside.push_back(y * kW + x);
            } else if (!hits_sphere(cam, x, y, {0.3, 1.2, 0.0}, 1.5 * 1.03)) {
                for (int c = 0; c < 3; ++c) background[c] += linear_of(bytes[(y * kW + x) * 4 + c]);
                ++count;
            }
        }
    ASSERT_GT(inside.size(), 200u);
    ASSERT_GT(count, 200);
    for (int c = 0; c < 3; ++c) {
        const double bg = background[c] / count;
        EXPECT_GT(bg, 0.3);
        double worst = 0;
        for (uint32_t i : inside) worst = std::max(worst, std::abs(linear_of(bytes[i * 4 + c]) - bg) / bg);
        EXPECT_LE(worst, 0.02) << "channel " << c;
    }
    for (const std::string& line : problems()) ADD_FAILURE() << line;
}

TEST_F(FastPathTracerTest, samples_spread_over_at_most_four_indirect_passes_alternating_the_argument_buffers) {
    load_box();
    const struct {
        uint32_t spp, passes, perPass;
    } cases[] = {{0, 1, 1}, {1, 1, 1}, {3, 3, 1}, {5, 4, 2}, {16, 4, 4}, {17, 4, 5}};
    const uint32_t tilesX = (kW + 7) / 8, tileCount = tilesX * ((kH + 7) / 8);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.spp << " spp");
        EXPECT_EQ(trace_schedule(c.spp).passCount, c.passes);
        EXPECT_EQ(trace_schedule(c.spp).samplesPerPass, c.perPass);
        set_camera(kW, kH, c.spp);
        DispatchLog log;
        frame();
        ComputeShader* tracer = pass().trace_pipeline(0, /* lights= */ false, /* environment= */ false);
        ComputeShader* signal = pass().signal_pipeline();
        // The distribution reads record 0 of buffer 0; then trace and signal steps alternate.
        std::vector<Recorded> steps;
        GraphicsBuffer* buffer0 = nullptr;
        for (const Recorded& r : log.dispatches) {
            if (r.shader == pass().tile_cdf_pipeline(0)) buffer0 = r.args;
            if (r.shader == tracer || r.shader == signal) steps.push_back(r);
        }
        ASSERT_NE(buffer0, nullptr);
        ASSERT_EQ(steps.size(), 2 * c.passes - 1);
        GraphicsBuffer* buffer1 = nullptr;
        for (uint32_t i = 0; i < c.passes; ++i) {
            const Recorded& t = steps[2 * i];
            EXPECT_EQ(t.shader, tracer);
            EXPECT_EQ(t.offset, 12u * i);
            // The descriptor ring does not advance between passes; the last pass moves it on, so
            // that a further image in the same recording binds a set of its own.
            EXPECT_EQ(t.nextSet, i + 1 == c.passes);
            if (i % 2 == 0) {
                EXPECT_EQ(t.args, buffer0);
            } else {
                if (buffer1 == nullptr) buffer1 = t.args;
                EXPECT_EQ(t.args, buffer1);
                EXPECT_NE(t.args, buffer0);
            }
            // The halves of the list follow its head of counts.
            const uint32_t read = kTileListHeadWords + (i % 2 == 0 ? 0 : tileCount);
            const uint32_t write = kTileListHeadWords + (i % 2 == 0 ? tileCount : 0);
            const uint32_t expected[6] = {i, read, tilesX, c.perPass, write, 1};
            for (int w = 0; w < 6; ++w) EXPECT_EQ(t.words[w], expected[w]) << "pass " << i << " word " << w;
            if (i + 1 < c.passes) {
                const Recorded& s = steps[2 * i + 1];
                EXPECT_EQ(s.shader, signal);
                EXPECT_EQ(s.args, t.args);  // reads record i of the current buffer
                EXPECT_EQ(s.offset, 12u * i);
                EXPECT_NE(s.written, t.args);  // writes record i + 1 of the other one
                EXPECT_NE(s.written, nullptr);
                for (int w = 0; w < 6; ++w) EXPECT_EQ(s.words[w], expected[w]);
            }
        }
    }
    for (const std::string& line : problems()) ADD_FAILURE() << line;
}

TEST_F(FastPathTracerTest, only_tiles_with_geometry_are_listed_and_traced) {
    // A slab whose top face is level with the camera fills the lower half; the sky the upper one.
    load({mesh(mBox, 1, float3(0, -20.0f, 40.0f), 20.0f, 0.5f, 0.3f)});
    set_camera(kW, kH, 16);
    DispatchLog log;
    frame();
    GraphicsBuffer* buffer0 = nullptr;
    for (const Recorded& r : log.dispatches)
        if (r.shader == pass().tile_cdf_pipeline(0)) buffer0 = r.args;
    ASSERT_NE(buffer0, nullptr);
    const std::vector<uint8_t> bytes = read_gpu(buffer0, kTraceArgumentsBytes);
    uint32_t records[12];
    std::memcpy(records, bytes.data(), sizeof records);
    // The tiles the ray caster sees the slab in, counted from pixel centres; the raster may add or
    // lose a tile only along the slab's outline.
    const float4x4 slab = float4x4_from_trs(float3(0, -20.0f, 40.0f), quaternion_identity(), float3(20, 20, 20));
    uint32_t expected = 0, total = 0;
    for (uint32_t ty = 0; ty < (kH + 7) / 8; ++ty)
        for (uint32_t tx = 0; tx < (kW + 7) / 8; ++tx, ++total) {
            bool any = false;
            for (uint32_t y = ty * 8; y < ty * 8 + 8 && y < kH; ++y)
                for (uint32_t x = tx * 8; x < tx * 8 + 8 && x < kW; ++x) any = any || hits_box(camera(), x, y, slab);
            expected += any;
        }
    ASSERT_GT(expected, total / 4);
    ASSERT_LT(expected, total * 3 / 4);
    EXPECT_NEAR(double(records[0]), double(expected), (kW + 7) / 8);
    EXPECT_EQ(records[1], 1u);
    EXPECT_EQ(records[2], 1u);
    // Record 2 was written by the second signal step, into buffer 0: every listed tile goes on.
    EXPECT_EQ(records[6], records[0]);

    // The depth is the Forward road's: the sky covers the same pixels, with the same bytes.
    const std::vector<uint8_t> traced = frame();
    mServer->renderer().set_render_mode(uint32_t(ERenderMode::Forward));
    const std::vector<uint8_t> forward = frame();
    uint32_t sky = 0;
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            const bool covered = hits_box(camera(), x, y, slab);
            const bool differs = std::memcmp(&traced[(y * kW + x) * 4], &forward[(y * kW + x) * 4], 3) != 0;
            if (!covered) {
                EXPECT_FALSE(differs) << x << ", " << y;
                ++sky;
            }
        }
    EXPECT_GT(sky, kW * kH / 4);
    for (const std::string& line : problems()) ADD_FAILURE() << line;
}

TEST_F(FastPathTracerTest, a_one_pixel_camera_has_one_tile_a_list_of_two_entries_and_a_144_byte_distribution) {
    load_box();
    set_camera(1, 1, 2);
    DispatchLog log;
    const std::vector<uint8_t> bytes = frame();
    bool list = false, distribution = false;
    for (const auto& [size, stride] : log.created) {
        list |= size == (kTileListHeadWords + 2) * 4 && stride == 4;  // four counts, one entry a half
        distribution |= size == 144 && stride == 2;
    }
    EXPECT_TRUE(list);
    EXPECT_TRUE(distribution);
    // The one pixel shows the box as every pixel of a full camera does.
    const double e = exposure(camera());
    const double rho = stored_albedo(0.502);
    const auto [lo, hi] = byte_range(0.2 * (1.0 - std::pow(rho, kBounces + 1)) / (1.0 - rho), e, 6);
    EXPECT_GE(bytes[1], lo - kTolerance);
    EXPECT_LE(bytes[1], hi + kTolerance);
    for (const std::string& line : problems()) ADD_FAILURE() << line;
}

// A camera of more tiles than a dispatch may launch along x (65,535 on many devices): the tile
// lists run as rows. 2048 x 2056 pixels are 256 x 257 = 65,792 tiles, all showing the box.
class WideFastPathTracerTest : public FastPathTracerTest {
protected:
    static constexpr uint32_t kWideW = 2048, kWideH = 2056;
    WideFastPathTracerTest() {
        mTargetWidth = kWideW;
        mTargetHeight = kWideH;
    }
};

TEST_F(WideFastPathTracerTest, a_tile_list_past_the_group_count_runs_as_rows_and_every_tile_is_traced) {
    load_box();
    set_camera(kWideW, kWideH, 2);  // two passes: the classification and the signal step write a list
    DispatchLog log;
    ASSERT_EQ(mServer->renderer().render(kMainCameraIndex), 0u);
    const std::vector<uint8_t> bytes =
        read_host_buffer(mServer->readback()->readback_buffer(), uint64_t(kWideW) * kWideH * 4);
    const uint32_t tiles = (kWideW / 8) * (kWideH / 8);
    ASSERT_GT(tiles, kDispatchRowGroups);

    ComputeShader* tracer = pass().trace_pipeline(0, /* lights= */ false, /* environment= */ false);
    std::vector<const Recorded*> traces;
    for (const Recorded& r : log.dispatches)
        if (r.shader == tracer) traces.push_back(&r);
    ASSERT_EQ(traces.size(), 2u);
    // Pass i reads record i: (x, rows, 1) within the group count every device launches, covering
    // the count the list's head holds; every tile is listed for both passes.
    const uint32_t most = GraphicsAPI::get_compute_limits(mServer->renderer().device()).mMaxDispatchGroups;
    GraphicsBuffer* list = log.bound[{tracer, "_TileBuffer"}];
    ASSERT_NE(list, nullptr);
    uint32_t counts[kTileListHeadWords];
    std::memcpy(counts, read_gpu(list, sizeof counts).data(), sizeof counts);
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        uint32_t record[3];
        std::memcpy(record, read_gpu(traces[i]->args, kTraceArgumentsBytes).data() + traces[i]->offset, sizeof record);
        EXPECT_EQ(counts[i], tiles);
        EXPECT_EQ(record[0], kDispatchRowGroups);
        EXPECT_EQ(record[1], 2u);
        EXPECT_EQ(record[2], 1u);
        EXPECT_LE(record[0], most);
    }

    // Every pixel shows the closed box's radiance (every path gathers the same emission), so a
    // tile that no group traced shows.
    const double e = exposure(camera());
    const double rho = stored_albedo(0.502);
    const double radiance = 0.2 * (1.0 - std::pow(rho, kBounces + 1)) / (1.0 - rho);
    uint32_t wrong = 0;
    for (int c = 0; c < 3; ++c) {
        const auto [lo, hi] = byte_range(radiance, e, c == 2 ? 5 : 6);
        for (uint64_t i = 0; i < uint64_t(kWideW) * kWideH; ++i)
            wrong += bytes[i * 4 + c] < lo - kTolerance || bytes[i * 4 + c] > hi + kTolerance;
    }
    EXPECT_EQ(wrong, 0u);
    for (const std::string& line : problems()) ADD_FAILURE() << line;
}

TEST_F(FastPathTracerTest, light_records_choose_the_trace_program_and_light_the_box) {
    // None, a point light 2 units before the back wall, and a sun (without shadow rays, so that it
    // reaches the back wall through the box) shining along the view: the program with the light
    // records' code, and the one with only the directional lights' code (the box reads no
    // texture); both lights add to the box's own light at the centre of the back wall.
    const std::string point =
        R"({"uuid": 9, "type": "point", "position": [0, 1, 8], "color": [1, 1, 1], "intensity": 5, "range": 0})";
    const std::string sun =
        R"({"uuid": 9, "type": "directional", "direction": [0, 0, 1], "color": [1, 1, 1], "intensity": 2, "shadow": false})";
    for (const std::string* light : {static_cast<const std::string*>(nullptr), &point, &sun}) {
        SCOPED_TRACE(light != nullptr ? *light : "no light");
        if (light != nullptr) {
            load_box({}, {*light});
        } else {
            load_box();
        }
        set_camera(kW, kH, 1);
        DispatchLog log;
        const std::vector<uint8_t> bytes = frame();
        uint32_t traces[3] = {};
        for (const Recorded& r : log.dispatches) {
            traces[0] += r.shader == pass().trace_pipeline(0, false, false);
            traces[1] += r.shader == pass().trace_pipeline(0, true, false);
            traces[2] += r.shader == pass().directional_trace_pipeline(0);
        }
        EXPECT_EQ(traces[0], light == nullptr ? 1u : 0u);
        EXPECT_EQ(traces[1], light == &point ? 1u : 0u);
        EXPECT_EQ(traces[2], light == &sun ? 1u : 0u);
        const int centre = bytes[(kH / 2 * kW + kW / 2) * 4 + 1];
        if (light != nullptr) {
            EXPECT_GT(centre, mLitless + 5);
        } else {
            mLitless = centre;
        }
        mServer->unload_scene();
    }
    for (const std::string& line : problems()) ADD_FAILURE() << line;
}

TEST_F(FastPathTracerTest, the_directional_trace_program_draws_the_bytes_of_the_one_with_every_light_type) {
    // A sun shining into the box through its open side (shadow rays on), alone and beside a black
    // point light, which asks for the program with the point and spot lights' code: the same bytes.
    const std::string sun =
        R"({"uuid": 9, "type": "directional", "direction": [0.2, -0.3, 1], "color": [1, 1, 1], "intensity": 2, "shadow": true})";
    const std::string dark =
        R"({"uuid": 10, "type": "point", "position": [0, 1, 6], "color": [0, 0, 0], "intensity": 1, "shadow": true})";
    std::vector<uint8_t> bytes[2];
    for (bool withDark : {true, false}) {
        SCOPED_TRACE(withDark);
        load_box({mesh(mSphere, 2, float3(0.5f, 1.0f, 4.0f), 1.0f, 0.9f, 0.0f)}, withDark ? std::vector{sun, dark} : std::vector{sun});
        set_camera(kW, kH, 4);
        DispatchLog log;
        bytes[withDark] = frame();
        uint32_t traces[2] = {};
        for (const Recorded& r : log.dispatches) {
            traces[0] += r.shader == pass().directional_trace_pipeline(0);
            traces[1] += r.shader == pass().trace_pipeline(0, true, false);
        }
        EXPECT_EQ(traces[0] > 0, !withDark);
        EXPECT_EQ(traces[1] > 0, withDark);
        mServer->unload_scene();
    }
    EXPECT_EQ(bytes[0], bytes[1]);
    for (const std::string& line : problems()) ADD_FAILURE() << line;
}

TEST_F(FastPathTracerTest, a_smaller_camera_touches_only_its_region_and_msaa_renders_single_sample_once_warned) {
    load({mesh(mBox, 1, float3(0, 0, 0), 10.0f, 0.502f, 0.2f, true), mesh(mSphere, 2, float3(0.5f, 1.0f, 0.0f), 1.0f, 0.9f, 0.0f)});
    // A Forward frame fills the whole target, then a smaller FastPathTracer camera renders.
    set_camera(kW, kH, 4);
    mServer->renderer().set_render_mode(uint32_t(ERenderMode::Forward));
    const std::vector<uint8_t> before = frame();
    mServer->renderer().set_render_mode(uint32_t(ERenderMode::FastPathTracer));
    set_camera(40, 24, 4);
    const std::vector<uint8_t> small = frame();
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x)
            if (x >= 40 || y >= 24) {
                ASSERT_EQ(std::memcmp(&small[(y * kW + x) * 4], &before[(y * kW + x) * 4], 4), 0) << x << ", " << y;
            }
    EXPECT_NE(std::memcmp(small.data(), before.data(), 40 * 4), 0);

    // MSAA: the multisampled programs exist (every pipeline of the pass was made at setup), yet
    // the image is the one without, and one warning covers all frames. Each frame is drawn as
    // frame 0 of the camera, so that all trace the same samples.
    EXPECT_EQ(pass().pipeline_count(), 32u);
    set_camera(kW, kH, 4);
    const auto first_frame = [&] {
        camera().set_frame_index(0);
        return frame();
    };
    const std::vector<uint8_t> plain = first_frame();
    mLog.take();
    camera().set_anti_aliasing(EAntiAliasing::MSAA_4X);
    EXPECT_EQ(first_frame(), plain);
    EXPECT_EQ(first_frame(), plain);
    uint32_t warnings = 0;
    for (const std::string& line : mLog.take())
        warnings += line.find("[WARNING]") != std::string::npos && line.find("MSAA") != std::string::npos &&
                    line.find("single-sample") != std::string::npos;
    EXPECT_EQ(warnings, 1u);
    for (const std::string& line : problems()) ADD_FAILURE() << line;
}

TEST_F(FastPathTracerTest, a_pool_that_cannot_supply_a_trace_buffer_refuses_the_frame) {
    load_box();
    set_camera(kW, kH, 2);
    // The first indirect-argument buffer the frame asks for is refused, as by an exhausted pool.
    struct Refuse {
        static GraphicsBuffer* create(GraphicsDevice* device, uint64_t size, uint32_t stride, EBufferType type,
                                      EBufferFlags flags, const char* name) {
            if (size == kTraceArgumentsBytes && stride == 12) return nullptr;
            return saved()(device, size, stride, type, flags, name);
        }
        static decltype(GraphicsApiOps::create_buffer)& saved() {
            static decltype(GraphicsApiOps::create_buffer) s = nullptr;
            return s;
        }
    };
    Refuse::saved() = GraphicsAPI::gTable.mOps.create_buffer;
    GraphicsAPI::gTable.mOps.create_buffer = &Refuse::create;
    frame(2);
    GraphicsAPI::gTable.mOps.create_buffer = Refuse::saved();
    bool reported = false;
    for (const std::string& line : mLog.take()) reported |= line.find("could not supply a trace buffer") != std::string::npos;
    EXPECT_TRUE(reported);
    // With the pool whole again the next frame renders.
    frame(0);
    for (const std::string& line : problems()) ADD_FAILURE() << line;
}

TEST_F(FastPathTracerTest, an_unsupported_sample_code_records_no_distribution_after_its_report) {
    // A pass without a device and a parameter block without resources: any recording would
    // reach them.
    FastPathTracerPass standalone(heap());
    FastPathTracerParams params{};
    params.sampleCode = 4;
    DispatchLog log;
    standalone.build_tile_cdf(params, nullptr, nullptr, nullptr, 1);
    EXPECT_TRUE(log.dispatches.empty());
    EXPECT_TRUE(log.constants.empty());
    EXPECT_TRUE(log.bound.empty());
    bool reported = false;
    for (const std::string& line : mLog.take())
        reported |= line.find("Unsupported sample rate for the tile CDF build.") != std::string::npos;
    EXPECT_TRUE(reported);
}

TEST_F(FastPathTracerTest, a_white_sphere_under_a_uniform_environment_vanishes) {
    // The environment is sampled from its distributions (the tile's at the primary surface) and
    // by the escaping rays, combined by their densities: any density that does not match the
    // directions drawn would show as a sphere lighter or darker than the sky around it.
    std::vector<float> sky(64 * 32 * 3, 1.0f);
    const std::string skyPath = mMeshes->write("sky.hdr", "");
    ASSERT_TRUE(write_image_hdr(skyPath.c_str(), 64, 32, 3, sky.data()));
    set_camera(kW, kH, 64);
    const double e = exposure(camera());
    char environment[512];
    std::snprintf(environment, sizeof environment, R"({"uuid": 5, "texture": "%s", "multiplier": %.6f, "tint": [1, 1, 1]})",
                  skyPath.c_str(), 0.4 / e);
    load({mesh(mSphere, 2, float3(0.3f, 1.2f, 0.0f), 1.5f, 1.0f, 0.0f)}, {}, environment);
    mServer->renderer().set_env_map_index(0);
    set_camera(kW, kH, 64);
    DispatchLog log;
    const std::vector<uint8_t> bytes = frame();
    // The frame names a map: it traces with the program that holds the environment's code.
    uint32_t traces[2] = {};
    for (const Recorded& r : log.dispatches)
        for (bool environment : {false, true}) traces[environment] += r.shader == pass().trace_pipeline(0, false, environment);
    EXPECT_EQ(traces[0], 0u);
    EXPECT_GT(traces[1], 0u);
    const GPUCamera& cam = camera();
    double sphere[3] = {}, background[3] = {}, inside = 0, outside = 0;
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            const bool in = hits_sphere(cam, x, y, {0.3, 1.2, 0.0}, 1.5 * 0.97);
            if (!in && hits_sphere(cam, x, y, {0.3, 1.2, 0.0}, 1.5 * 1.03)) continue;
            for (int c = 0; c < 3; ++c) (in ? sphere : background)[c] += linear_of(bytes[(y * kW + x) * 4 + c]);
            (in ? inside : outside) += 1;
        }
    ASSERT_GT(inside, 200);
    ASSERT_GT(outside, 200);
    for (int c = 0; c < 3; ++c) {
        EXPECT_GT(background[c] / outside, 0.3);
        // The sky is stored by the raster (which may truncate) and the sphere by the trace (which
        // rounds): one storage step of the channel's mantissa beyond the 2 %.
        const double step = c == 2 ? 1.0 / 32.0 : 1.0 / 64.0;
        EXPECT_NEAR(sphere[c] / inside / (background[c] / outside), 1.0, 0.02 + step) << "channel " << c;
    }
    for (const std::string& line : problems()) ADD_FAILURE() << line;
}

// ---- The Cornell-like box of tests/renderer/mitsuba_reference.py ----

struct Cube {
    float3 centre, half, albedo;
    float emission;
};
const Cube kCornell[] = {
    {float3(0.0f, -0.05f, 1.0f), float3(1.1f, 0.05f, 1.1f), float3(0.7f, 0.7f, 0.7f), 0.0f},
    {float3(0.0f, 2.05f, 1.0f), float3(1.1f, 0.05f, 1.1f), float3(0.7f, 0.7f, 0.7f), 0.0f},
    {float3(0.0f, 1.0f, 2.05f), float3(1.1f, 1.1f, 0.05f), float3(0.7f, 0.7f, 0.7f), 0.0f},
    {float3(-1.05f, 1.0f, 1.0f), float3(0.05f, 1.1f, 1.1f), float3(0.7f, 0.1f, 0.1f), 0.0f},
    {float3(1.05f, 1.0f, 1.0f), float3(0.05f, 1.1f, 1.1f), float3(0.1f, 0.7f, 0.1f), 0.0f},
    {float3(0.0f, 1.98f, 1.0f), float3(0.5f, 0.01f, 0.5f), float3(0.0f, 0.0f, 0.0f), 4.0f},
    {float3(-0.45f, 0.6f, 1.5f), float3(0.3f, 0.6f, 0.3f), float3(0.7f, 0.7f, 0.7f), 0.0f},
};
constexpr uint32_t kCubes = sizeof kCornell / sizeof kCornell[0];
const float3 kCornellCamera(0.0f, 1.0f, -2.2f);

// The cube the ray through pixel (x, y) meets first, or -1.
int first_cube(const GPUCamera& cam, uint32_t x, uint32_t y) {
    const Vec3 d = camera_ray(cam, x, y), o = origin(cam);
    int best = -1;
    double nearest = 1e30;
    for (uint32_t i = 0; i < kCubes; ++i) {
        const double t0 = box_distance(o, d, kCornell[i].centre, kCornell[i].half);
        if (t0 >= 0 && t0 < nearest) {
            nearest = t0;
            best = int(i);
        }
    }
    return best;
}

class CornellTest : public FastPathTracerTest {
protected:
    void load_cornell() {
        std::vector<std::string> instances;
        for (uint32_t i = 0; i < kCubes; ++i)
            instances.push_back(instance(mBox, 10 + i, kCornell[i].centre, kCornell[i].half, kCornell[i].albedo,
                                         kCornell[i].emission, false));
        load(instances);
    }
    // The engine's radiance (sRGB bytes decoded, exposure divided out), 3 per pixel.
    std::vector<double> radiance(uint32_t spp) {
        set_camera(kW, kH, spp, kCornellCamera);
        const std::vector<uint8_t> bytes = frame();
        const double e = exposure(camera());
        std::vector<double> out(size_t(kW) * kH * 3);
        for (size_t i = 0; i < out.size(); ++i) out[i] = linear_of(bytes[i / 3 * 4 + i % 3]) / e;
        return out;
    }
    // Per cube, the pixels whose 3 x 3 neighbourhood sees only that cube.
    std::vector<std::vector<uint32_t>> regions() {
        std::vector<int> id(size_t(kW) * kH);
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t x = 0; x < kW; ++x) id[y * kW + x] = first_cube(camera(), x, y);
        std::vector<std::vector<uint32_t>> out(kCubes);
        for (uint32_t y = 1; y + 1 < kH; ++y)
            for (uint32_t x = 1; x + 1 < kW; ++x) {
                bool same = id[y * kW + x] >= 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) same = same && id[(y + dy) * kW + x + dx] == id[y * kW + x];
                if (same) out[id[y * kW + x]].push_back(y * kW + x);
            }
        return out;
    }
};

TEST_F(CornellTest, region_means_agree_with_an_independent_path_tracer_of_the_same_depth) {
    load_cornell();
    set_camera(kW, kH, 256, kCornellCamera);
    char arguments[64];
    std::snprintf(arguments, sizeof arguments, "%.6f 256", double(camera().fov()) * 180.0 / 3.14159265358979);
    const std::vector<float> reference = mitsuba_reference("cornell", kW, kH, arguments);
    if (reference.empty()) GTEST_SKIP() << "no reference renderer: run scripts/setup_reference.sh";
    const std::vector<double> engine = radiance(256);
    const std::vector<std::vector<uint32_t>> region = regions();
    uint32_t compared = 0;
    for (uint32_t cube = 0; cube < kCubes; ++cube) {
        // The light itself is brighter than the image's range after exposure: surfaces only.
        if (region[cube].size() < 20 || kCornell[cube].emission > 0) continue;
        for (int c = 0; c < 3; ++c) {
            double ours = 0, theirs = 0;
            for (uint32_t i : region[cube]) {
                ours += engine[i * 3 + c];
                theirs += reference[i * 3 + c];
            }
            if (theirs / region[cube].size() < 0.02) continue;  // the dark channels of coloured walls
            ++compared;
            // fast_path_tracer.md: Lambertian scenes agree within 5 %.
            EXPECT_NEAR(ours / theirs, 1.0, 0.05) << "cube " << cube << " channel " << c << ": " << ours / region[cube].size()
                                                  << " against " << theirs / region[cube].size();
        }
    }
    // Floor, ceiling, back wall, both side walls and the block.
    EXPECT_GE(compared, 14u);
    for (const std::string& line : problems()) ADD_FAILURE() << line;
}

TEST_F(CornellTest, the_error_falls_as_the_inverse_square_root_of_the_samples) {
    load_cornell();
    const std::vector<double> truth = radiance(1024);
    const std::vector<std::vector<uint32_t>> region = regions();
    std::vector<uint32_t> lit;  // the surfaces, not the light or the void around the box
    for (uint32_t cube = 0; cube < kCubes; ++cube)
        if (kCornell[cube].emission == 0) lit.insert(lit.end(), region[cube].begin(), region[cube].end());
    ASSERT_GT(lit.size(), 500u);
    double logs[3], errors[3];
    const uint32_t counts[3] = {4, 16, 64};
    for (int k = 0; k < 3; ++k) {
        const std::vector<double> image = radiance(counts[k]);
        double sum = 0;
        for (uint32_t i : lit)
            for (int c = 0; c < 3; ++c) sum += (image[i * 3 + c] - truth[i * 3 + c]) * (image[i * 3 + c] - truth[i * 3 + c]);
        errors[k] = std::sqrt(sum / (lit.size() * 3));
        logs[k] = std::log(double(counts[k]));
    }
    // Least-squares slope of log RMSE over log spp.
    double mx = 0, my = 0;
    for (int k = 0; k < 3; ++k) {
        mx += logs[k] / 3;
        my += std::log(errors[k]) / 3;
    }
    double num = 0, den = 0;
    for (int k = 0; k < 3; ++k) {
        num += (logs[k] - mx) * (std::log(errors[k]) - my);
        den += (logs[k] - mx) * (logs[k] - mx);
    }
    EXPECT_NEAR(num / den, -0.5, 0.1) << errors[0] << " " << errors[1] << " " << errors[2];
    for (const std::string& line : problems()) ADD_FAILURE() << line;
}

}  // namespace
}  // namespace qel
