// The renderer's programs from the shipped library on lavapipe under the validation layer:
// every renderer pipeline created once with its pass's state, a draw that places nothing recorded
// without effect, and some programs (classification, RGB8 packing, full-screen copy) checked
// against references computed here.
#include <gtest/gtest.h>
#include <spirv_cross/spirv_cross.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "core/half.h"
#include "core/math.h"
#include "gpu/device_limits.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_binding.h"
#include "gpu/shader_contract.h"
#include "renderer/meshlet_draws.h"
#include "renderer/passes/classification.h"
#include "renderer/pipeline_states.h"
#include "shader_gpu_test.h"

using namespace qel;

namespace {

// Library indices of the real programs.
constexpr uint32_t kClassifyInit = 26, kClassify = 27, kClassifyArguments = 28, kClassifyScatter = 29;
constexpr uint32_t kPackRGB8 = 112, kFullScreenVertex = 115, kCopyFragment = 116;
constexpr uint32_t kDrawWords = kMeshletDrawBytes / 4;  // one MeshletDraw record

// Inputs of one classification: instance records, entity transforms (rows of object to world;
// the inverse rows are filled with the record's index so that the copy shows), per-meshlet bounds
// (8 words: centre, radius, cone axis, cutoff) and the batch offsets.
struct ClassifyInput {
    std::vector<uint32_t> records;  // 5 words per instance
    std::vector<float4x4> entities;
    std::vector<float> bounds;  // 8 per meshlet
    uint32_t batchFirst[4] = {};
};

// The camera record the culling reads: at the origin looking along +z (identity rotation), a
// 90-degree square view from 0.1 to 100 (clip = (-x, y, -z, 1) x projection, depth 0 at near).
std::vector<uint32_t> test_camera() {
    std::vector<uint32_t> words(96, 0u);
    auto put = [&](uint32_t at, float value) { std::memcpy(&words[at], &value, 4); };
    for (uint32_t i = 0; i < 4; ++i) put(i * 5, 1.0f);  // rotation rows: identity
    const float n = 0.1f, f = 100.0f;
    put(16 + 0, 1.0f);                 // projection row 0
    put(16 + 5, 1.0f);                 // row 1
    put(16 + 10, f / (n - f));         // row 2
    put(16 + 11, -1.0f);
    put(16 + 14, n * f / (n - f));     // row 3
    return words;                      // position (word 68) at the origin
}

class RenderProgramTest : public test::EngineProgramTest {
protected:
    void TearDown() override {
        for (ConstantBuffer* cb : mConstants) GraphicsAPI::destroy_constant_buffer(cb);
        test::EngineProgramTest::TearDown();
    }

    // The four classification programs over `in`, as the classification pass records them.
    struct ClassifyResult {
        std::vector<uint32_t> counts, draws, camera;  // camera: the view's camera record
    };
    template <typename In>
    ClassifyResult classify(const In& in, bool oneBatch = false, const std::vector<uint32_t>& camera = test_camera()) {
        return classify_views(std::vector<In>{in}, {{0u, camera}}, oneBatch)[0];
    }

    // Several views classified at once (one workgroup row each), as the classification pass records
    // a span's: view v reads its camera (slot v) and the records of states[view.state] (every state
    // of the same record and entity counts; the bounds and batch offsets of state 0), its state
    // pushed as `stateBase` and 4 bits above it. Each view's counts and draw records, from its own
    // region (slots from v x n).
    struct View {
        uint32_t state;
        std::vector<uint32_t> camera;
    };
    template <typename In>
    std::vector<ClassifyResult> classify_views(const std::vector<In>& states, const std::vector<View>& views,
                                               bool oneBatch = false, uint32_t stateBase = 0) {
        ComputeShader* init = GraphicsAPI::create_compute_shader(mDevice, engine(kClassifyInit));
        ComputeShader* classify = GraphicsAPI::create_compute_shader(mDevice, engine(kClassify));
        ComputeShader* arguments = GraphicsAPI::create_compute_shader(mDevice, engine(kClassifyArguments));
        ComputeShader* scatter = GraphicsAPI::create_compute_shader(mDevice, engine(kClassifyScatter));
        EXPECT_TRUE(init != nullptr && classify != nullptr && arguments != nullptr && scatter != nullptr);
        const In& in = states[0];
        const uint32_t n = uint32_t(in.records.size() / 5);
        const uint32_t viewCount = uint32_t(views.size());
        uint32_t globals[12] = {};
        globals[2] = uint32_t(in.entities.size());  // entityCount
        globals[3] = n;                             // instanceCount; cameraSlot (word 0) is 0
        const uint32_t groups = (n + 31) / 32;
        std::vector<uint32_t> recordWords, entityWords, cameraWords;
        for (const In& state : states) {
            EXPECT_EQ(state.records.size(), in.records.size());
            EXPECT_EQ(state.entities.size(), in.entities.size());
            recordWords.insert(recordWords.end(), state.records.begin(), state.records.end());
            for (uint32_t e = 0; e < state.entities.size(); ++e) {
                const float4x4& m = state.entities[e];
                for (int r = 0; r < 4; ++r)
                    for (float v : {m.rows[r].x, m.rows[r].y, m.rows[r].z, m.rows[r].w}) {
                        uint32_t bits;
                        std::memcpy(&bits, &v, 4);
                        entityWords.push_back(bits);
                    }
                for (int i = 0; i < 16; ++i) entityWords.push_back(e);  // the inverse rows: marks
                for (int i = 0; i < 12; ++i) entityWords.push_back(0u);
            }
        }
        uint32_t table[11] = {oneBatch ? 1u : 0u, 0u};
        for (uint32_t v = 0; v < viewCount; ++v) {
            cameraWords.insert(cameraWords.end(), views[v].camera.begin(), views[v].camera.end());
            table[1] |= (views[v].state - stateBase) << (4 * v);
            table[2 + v] = v;
        }
        table[10] = stateBase;
        std::vector<uint32_t> boundWords(in.bounds.size());
        if (!in.bounds.empty()) std::memcpy(boundWords.data(), in.bounds.data(), in.bounds.size() * 4);
        GraphicsBuffer* instances = gpu_buffer(recordWords, std::max<uint64_t>(recordWords.size() * 4, 20));
        GraphicsBuffer* entities = gpu_buffer(entityWords, std::max<uint64_t>(entityWords.size() * 4, 176));
        GraphicsBuffer* bounds = gpu_buffer(boundWords, std::max<uint64_t>(boundWords.size() * 4, 32));
        GraphicsBuffer* cameras = gpu_buffer(cameraWords, cameraWords.size() * 4);
        // Each view's region: the totals, one entry per group, one kept-batch word per record, one
        // survivor count per group, two survivor-mask words per record and the addresses.
        GraphicsBuffer* classification = gpu_buffer(
            {}, uint64_t(viewCount) * 16 * (1 + groups + (n + 3) / 4 + (groups + 3) / 4 + (n + 1) / 2 + 1));
        // The scene's vertices and meshlet indices: bound, not read without the triangle flag (no
        // culled index buffer then: its address is 0).
        GraphicsBuffer* geometry = gpu_buffer({}, 256);
        GraphicsBuffer* counts = gpu_buffer({}, 16 * viewCount, EBufferFlags::Indirect);
        GraphicsBuffer* draws = gpu_buffer({}, meshlet_draw_buffer_bytes(viewCount, n), kMeshletDrawBufferFlags);
        ConstantBuffer* cb = constants(globals, sizeof globals);
        // The arguments program's constants: the batches' first slots, the record count, no
        // triangle culling, and the addresses (the draw buffer's; no culled index buffer).
        const uint64_t address = GraphicsAPI::get_buffer_address(draws);
        const uint32_t pushed[12] = {in.batchFirst[0], in.batchFirst[1], in.batchFirst[2], in.batchFirst[3], n, 0u, 0u,
                                     0u, uint32_t(address), uint32_t(address >> 32), 0u, 0u};

        // The lists of groups to classify, cleared (the dispatch's words, then each view's count).
        std::vector<uint32_t> cleared = {0u, viewCount, 1u, 0u};
        cleared.resize(4 + viewCount, 0u);
        GraphicsBuffer* pending = gpu_buffer(cleared, pending_groups_buffer_size(n, viewCount));
        for (ComputeShader* pipe : {init, classify, scatter}) {
            GraphicsAPI::cmdb_set_compute_shader_constants(mCmdb, pipe, table, sizeof table);
            GraphicsAPI::cmdb_set_compute_shader_cbuffer(mCmdb, pipe, "_GlobalCB", cb);
            GraphicsAPI::cmdb_set_compute_shader_buffer(mCmdb, pipe, "_InstanceBuffer", instances);
            GraphicsAPI::cmdb_set_compute_shader_buffer(mCmdb, pipe, "_EntityBuffer", entities);
            GraphicsAPI::cmdb_set_compute_shader_buffer(mCmdb, pipe, "_CameraBuffer", cameras);
            GraphicsAPI::cmdb_set_compute_shader_buffer(mCmdb, pipe, "_MeshletBoundsBuffer", bounds);
            GraphicsAPI::cmdb_set_compute_shader_buffer(mCmdb, pipe, "_MeshletBuffer", geometry);
            GraphicsAPI::cmdb_set_compute_shader_buffer(mCmdb, pipe, "_ClassificationBufferRW", classification);
            GraphicsAPI::cmdb_set_compute_shader_buffer(mCmdb, pipe, "_PendingGroupsRW", pending);
        }
        GraphicsAPI::cmdb_set_compute_shader_buffer(mCmdb, classify, "_VertexBuffer", geometry);
        GraphicsAPI::cmdb_dispatch(mCmdb, init, std::max(1u, (groups + 63) / 64), viewCount, 1, true);
        GraphicsAPI::cmdb_barrier_buffer(mCmdb, classification);
        GraphicsAPI::cmdb_barrier_buffer(mCmdb, pending);
        GraphicsAPI::cmdb_dispatch(mCmdb, classify, groups, viewCount, 1, true);
        GraphicsAPI::cmdb_barrier_buffer(mCmdb, classification);
        GraphicsAPI::cmdb_set_compute_shader_constants(mCmdb, arguments, pushed, sizeof pushed);
        GraphicsAPI::cmdb_set_compute_shader_buffer(mCmdb, arguments, "_ClassificationBufferRW", classification);
        GraphicsAPI::cmdb_set_compute_shader_buffer(mCmdb, arguments, "_IndDrawBuffRW", counts);
        GraphicsAPI::cmdb_dispatch(mCmdb, arguments, 1, viewCount, 1, true);
        GraphicsAPI::cmdb_barrier_buffer(mCmdb, counts);
        GraphicsAPI::cmdb_barrier_buffer(mCmdb, classification);
        // The arguments program's constants replaced the table: pushed again, as the pass does.
        GraphicsAPI::cmdb_set_compute_shader_constants(mCmdb, scatter, table, sizeof table);
        GraphicsAPI::cmdb_dispatch(mCmdb, scatter, groups, viewCount, 1, true);
        GraphicsAPI::cmdb_barrier_buffer(mCmdb, draws);

        const std::vector<uint32_t> allCounts = read_gpu<uint32_t>(counts, 4 * viewCount);
        const std::vector<uint32_t> allDraws =
            n > 0 ? read_gpu<uint32_t>(draws, meshlet_draw_buffer_bytes(viewCount, n) / 4) : std::vector<uint32_t>{};
        std::vector<ClassifyResult> out(viewCount);
        for (uint32_t v = 0; v < viewCount; ++v) {
            out[v].counts.assign(allCounts.begin() + 4 * v, allCounts.begin() + 4 * v + 4);
            if (n == 0) continue;
            out[v].draws.assign(allDraws.begin() + size_t(v) * n * kDrawWords,
                                allDraws.begin() + size_t(v + 1) * n * kDrawWords);
            const size_t camera = meshlet_draw_camera_offset(viewCount, n, v) / 4;
            out[v].camera.assign(allDraws.begin() + camera, allDraws.begin() + camera + kMeshletDrawCameraBytes / 4);
        }
        for (ComputeShader* shader : {init, classify, arguments, scatter}) GraphicsAPI::destroy_compute_shader(shader);
        return out;
    }

    // A GPU buffer filled with `words` through a copy, destroyed with the test.
    GraphicsBuffer* gpu_buffer(const std::vector<uint32_t>& words, uint64_t size, EBufferFlags flags = EBufferFlags::None) {
        GraphicsBuffer* buffer = GraphicsAPI::create_buffer(mDevice, size, 4, EBufferType::GPU, flags, "test gpu buffer");
        mTemporaries.push_back(buffer);
        if (!words.empty()) {
            GraphicsAPI::cmdb_copy_buffer(mCmdb, upload_buffer(words.data(), words.size() * 4), 0, buffer, 0,
                                          words.size() * 4);
        }
        return buffer;
    }

    // A texture (or a render texture) of a 32-bit format holding `texels` (one word each, rows
    // packed). The upload goes through an R32_UInt texture and a texture copy: the upload paths
    // take no BGRA8 sRGB or B10G11R11 data, and every 32-bit format is size-compatible for copies.
    Texture* texture_with(ETextureFormat format, uint32_t width, uint32_t height, const std::vector<uint32_t>& texels,
                          bool renderTexture = false) {
        const float4 black(0, 0, 0, 1);
        Texture* words = GraphicsAPI::create_texture(mDevice, ETextureType::Tex2D, width, height, 1, 1, false,
                                                     ETextureFormat::R32_UInt, &black, ETextureVideoFlags::None, "words");
        Texture* texture =
            renderTexture ? GraphicsAPI::create_render_texture(mDevice, ETextureType::Tex2D, width, height, 1, 1,
                                                               ESampleCount::X1, false, format, &black, "texels")
                          : GraphicsAPI::create_texture(mDevice, ETextureType::Tex2D, width, height, 1, 1, false, format,
                                                        &black, ETextureVideoFlags::None, "texels");
        GraphicsAPI::cmdb_copy_buffer_to_texture(mCmdb, upload_buffer(texels.data(), texels.size() * 4), 0, words);
        GraphicsAPI::cmdb_copy_texture(mCmdb, words, texture);
        submit_and_wait();
        GraphicsAPI::destroy_texture(words);
        return texture;
    }

    ConstantBuffer* constants(const void* data, uint32_t size) {
        ConstantBuffer* cb = GraphicsAPI::create_constant_buffer(mDevice, size, EConstantBufferType::HostVisible);
        GraphicsAPI::set_constant_buffer_data(cb, data, size);
        mConstants.push_back(cb);
        return cb;
    }

    std::vector<ConstantBuffer*> mConstants;
};

}  // namespace

// Every pipeline of the contracts, once, with its pass's state; the FGD dispatch writes its table,
// a draw that places nothing leaves its targets as they were; everything is destroyed without a
// leak.
TEST_F(RenderProgramTest, every_renderer_pipeline_is_created_and_a_draw_placing_nothing_writes_nothing) {
    uint32_t count = 0;
    const ShaderContract* contracts = engine_shader_contracts(count);
    std::vector<ComputeShader*> computes(count, nullptr);
    std::vector<GraphicsPipeline*> graphics(count, nullptr);
    std::vector<RTPipeline*> rts(count, nullptr);
    uint32_t created = 0, rtContracts = 0;
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < count; ++i) {
        const ShaderContract& c = contracts[i];
        if (c.mIndexCount == 1) {
            computes[i] = GraphicsAPI::create_compute_shader(mDevice, engine(c.mIndices[0]));
            created += computes[i] != nullptr;
            EXPECT_NE(computes[i], nullptr) << c.mPipeline;
        } else if (c.mIndexCount == 2) {
            GraphicsPipelineDesc desc;
            ASSERT_TRUE(render_pipeline_state(c.mIndices[0], c.mIndices[1], desc)) << c.mPipeline;
            graphics[i] = GraphicsAPI::create_graphics_pipeline(mDevice, &desc, engine(c.mIndices[0]), engine(c.mIndices[1]));
            created += graphics[i] != nullptr;
            EXPECT_NE(graphics[i], nullptr) << c.mPipeline;
        } else {
            ++rtContracts;
            if (ray_tracing()) {
                rts[i] = GraphicsAPI::create_rt_pipeline(mDevice, engine(c.mIndices[0]), engine(c.mIndices[1]),
                                                         engine(c.mIndices[2]));
                created += rts[i] != nullptr;
                EXPECT_NE(rts[i], nullptr) << c.mPipeline;
            }
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%u renderer pipelines created in %.2f s\n", created, seconds);
    EXPECT_EQ(created, ray_tracing() ? count : count - rtContracts);

    // The FGD program overwrites a cleared storage texture; its values are checked in the
    // renderer's tests.
    const float4 clear(0.25f, 0.5f, 0.0f, 1.0f);
    RenderTexture* table = GraphicsAPI::create_render_texture(mDevice, ETextureType::Tex2D, 64, 64, 1, 1, ESampleCount::X1,
                                                              true, ETextureFormat::RG16_Float, &clear, "fgd");
    GraphicsAPI::cmdb_clear_render_texture(mCmdb, table, &clear);
    const std::vector<uint8_t> tableBefore = read_texture(table, 4);
    GraphicsAPI::cmdb_set_compute_shader_render_texture(mCmdb, computes[0], "_PreIntegratedFGDTextureRW", table);
    GraphicsAPI::cmdb_dispatch(mCmdb, computes[0], 8, 8, 1, true);
    EXPECT_NE(read_texture(table, 4), tableBefore);

    // The splat program's draw of 64 records that place nothing (zero axes, beyond the far plane)
    // over cleared colour and depth.
    uint32_t splat = 0;
    while (splat < count && contracts[splat].mIndices[0] != 78) ++splat;
    ASSERT_LT(splat, count);
    std::vector<uint32_t> views(64 * 8, 0u);
    for (uint32_t k = 0; k < 64; ++k) views[k * 8 + 2] = 0x40000000u;  // depth 2
    std::vector<uint32_t> camera(384 / 4, 0u);
    camera[268 / 4] = 16u | 16u << 16;  // size: 16 x 16
    const uint32_t globals[12] = {};
    RenderTexture* colour = GraphicsAPI::create_render_texture(mDevice, ETextureType::Tex2D, 16, 16, 1, 1, ESampleCount::X1,
                                                               false, ETextureFormat::RGBA16_Float, &clear, "colour");
    RenderTexture* depth = GraphicsAPI::create_render_texture(mDevice, ETextureType::Tex2D, 16, 16, 1, 1, ESampleCount::X1,
                                                              false, ETextureFormat::D32_Float, &clear, "depth");
    GraphicsAPI::cmdb_clear_render_texture(mCmdb, colour, &clear);
    GraphicsAPI::cmdb_clear_depth_texture(mCmdb, depth, 1.0f);
    const std::vector<uint8_t> colourBefore = read_texture(colour, 8);
    // The view records' address in words 0 and 1; the frame's camera slot (the last word): 0, as
    // in the globals.
    const uint64_t viewAddress =
        GraphicsAPI::get_buffer_address(gpu_buffer(views, views.size() * 4, EBufferFlags::DeviceAddress));
    const uint32_t pushed[16] = {uint32_t(viewAddress), uint32_t(viewAddress >> 32)};
    GraphicsAPI::cmdb_set_graphics_pipeline_constants(mCmdb, graphics[splat], pushed, sizeof pushed);
    GraphicsAPI::cmdb_set_graphics_pipeline_cbuffer(mCmdb, graphics[splat], "_GlobalCB", constants(globals, sizeof globals));
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(mCmdb, graphics[splat], "_CameraBuffer",
                                                   gpu_buffer(camera, camera.size() * 4));
    GraphicsAPI::cmdb_set_render_targets2(mCmdb, colour, depth);
    GraphicsAPI::cmdb_set_viewport(mCmdb, 0, 0, 16, 16);
    GraphicsAPI::cmdb_draw(mCmdb, graphics[splat], 192, 2, EPrimitiveTopology::Triangle, false);
    EXPECT_EQ(read_texture(colour, 8), colourBefore);

    submit_and_wait();
    expect_clean_log();

    GraphicsAPI::destroy_render_texture(depth);
    GraphicsAPI::destroy_render_texture(colour);
    GraphicsAPI::destroy_render_texture(table);
    for (ComputeShader* shader : computes) release_compute_pipeline(shader);
    for (GraphicsPipeline* pipeline : graphics) release_graphics_pipeline(pipeline);
    for (RTPipeline* pipeline : rts) release_rt_pipeline(pipeline);
}

// Every raster pipeline's vertex input state declares exactly the locations its vertex program
// declares (reflected from the program; the programs declare only what they read): one it reads
// but the state leaves out would read undefined values, one declared but not read is fetched for
// nothing on drivers that fetch every element.
// Each attribute's stream holds it whole, and its numeric type is the input's.
TEST_F(RenderProgramTest, every_pipeline_declares_exactly_the_vertex_inputs_its_program_reads) {
    uint32_t count = 0;
    const ShaderContract* contracts = engine_shader_contracts(count);
    uint32_t checked = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const ShaderContract& c = contracts[i];
        if (c.mIndexCount != 2) continue;
        SCOPED_TRACE(c.mPipeline);
        GraphicsPipelineDesc desc;
        ASSERT_TRUE(render_pipeline_state(c.mIndices[0], c.mIndices[1], desc));
        const CompiledShader* vertex = engine(c.mIndices[0]);
        ASSERT_NE(vertex, nullptr);
        std::vector<uint32_t> words(vertex->mCode.size() / 4);
        std::memcpy(words.data(), vertex->mCode.data(), words.size() * 4);
        spirv_cross::Compiler compiler(std::move(words));
        std::map<uint32_t, bool> read;  // location -> an integer input
        const spirv_cross::ShaderResources resources = compiler.get_shader_resources();
        for (const spirv_cross::Resource& input : resources.stage_inputs) {
            const spirv_cross::SPIRType& type = compiler.get_type(input.type_id);
            const uint32_t location = compiler.get_decoration(input.id, spv::DecorationLocation);
            const uint32_t slots = type.array.empty() ? 1u : type.array[0];
            for (uint32_t k = 0; k < slots; ++k) read[location + k] = type.basetype == spirv_cross::SPIRType::UInt;
        }
        std::map<uint32_t, bool> declared;
        for (uint32_t a = 0; a < desc.mVertexAttributeCount; ++a) {
            const VertexAttributeDesc& attribute = desc.mVertexAttributes[a];
            declared[attribute.mLocation] = attribute.mFormat == EVertexFormat::UInt;
            const uint32_t bytes = attribute.mFormat == EVertexFormat::Float2   ? 8u
                                   : attribute.mFormat == EVertexFormat::Float3 ? 12u
                                   : attribute.mFormat == EVertexFormat::UInt   ? 4u
                                                                                : 16u;
            ASSERT_LT(attribute.mStream, desc.mVertexStreamCount);
            // A stream of stride 0 (the view's camera record) repeats one record for every instance.
            const uint32_t stride = desc.mVertexStreams[attribute.mStream].mStride;
            EXPECT_LE(attribute.mOffset + bytes, stride != 0 ? stride : kMeshletDrawCameraBytes) << attribute.mLocation;
        }
        EXPECT_EQ(declared, read);
        checked += desc.mVertexStreamCount > 0;
    }
    // Forward: 4 batches x 4 forms (storage, uniform and graded materials, textured surface words)
    // and 4 without textures (the surface words' among them); visibility: 4; debug channel and
    // overdraw.
    EXPECT_EQ(checked, 26u);
}

// A library program's SPIR-V words; none for a program the library does not hold.
static std::vector<uint32_t> spirv_words(const CompiledShader* program) {
    if (program == nullptr || program->mCode.size() < 20) return {};
    std::vector<uint32_t> words(program->mCode.size() / 4);
    std::memcpy(words.data(), program->mCode.data(), words.size() * 4);
    return words;
}

// The 2D texture table is read through a branch on the texture index (bindless_2d.glsl), which the
// fragments of a quad may take differently; implicit derivatives are undefined there on any
// device. Every program that binds the table samples with an explicit level of detail or explicit
// gradients (the fragment programs take the gradients before the branch, surface.glsl).
TEST_F(RenderProgramTest, no_program_of_the_texture_table_samples_with_implicit_derivatives) {
    // OpImageSampleImplicitLod, OpImageSampleDrefImplicitLod, OpImageSampleProjImplicitLod,
    // OpImageSampleProjDrefImplicitLod, and their sparse forms.
    const uint32_t implicitOpcodes[] = {87, 89, 91, 93, 305, 307, 309, 311};
    uint32_t tableReaders = 0, fragmentReaders = 0;
    for (uint32_t index = 0; index < mEngine->shader_count(); ++index) {
        const std::vector<uint32_t> words = spirv_words(engine(index));
        if (words.empty()) continue;
        spirv_cross::Compiler compiler(words);
        bool table = false;
        for (const spirv_cross::Resource& image : compiler.get_shader_resources().separate_images)
            table = table || image.name == "_BindlessTextures2D";
        if (!table) continue;
        ++tableReaders;
        fragmentReaders += compiler.get_execution_model() == spv::ExecutionModelFragment;
        uint32_t implicitReads = 0;
        for (size_t at = 5; at < words.size();) {
            const uint32_t length = words[at] >> 16, opcode = words[at] & 0xFFFFu;
            for (uint32_t op : implicitOpcodes) implicitReads += opcode == op;
            at += length != 0 ? length : 1;
        }
        EXPECT_EQ(implicitReads, 0u) << "program " << index << " (" << engine(index)->mDebugName.c_str() << ")";
    }
    // The forward, visibility and debug-channel programs among them.
    EXPECT_GT(fragmentReaders, 0u);
    EXPECT_GT(tableReaders, fragmentReaders);
}

// What the device check at creation asks for (gpu/device_limits.h) covers what every program of
// the library binds in its one stage: descriptor sets, sampled images (an array the engine sizes
// holds kBindlessArraySize) and samplers (a combined image sampler counts as both).
TEST_F(RenderProgramTest, every_program_binds_within_the_limits_checked_at_device_creation) {
    const DeviceLimits needs = engine_device_needs();
    uint32_t most[3] = {};  // sets, sampled images, samplers
    for (uint32_t index = 0; index < mEngine->shader_count(); ++index) {
        const std::vector<uint32_t> words = spirv_words(engine(index));
        if (words.empty()) continue;
        spirv_cross::Compiler compiler(words);
        const spirv_cross::ShaderResources resources = compiler.get_shader_resources();
        const auto count = [&](const spirv_cross::Resource& r) {
            const spirv_cross::SPIRType& type = compiler.get_type(r.type_id);
            if (type.array.empty()) return 1u;
            return type.array_size_literal[0] && type.array[0] != 0 ? uint32_t(type.array[0]) : kBindlessArraySize;
        };
        uint32_t sets = 0, images = 0, samplers = 0;
        const auto set_of = [&](const spirv_cross::Resource& r) {
            sets = std::max(sets, compiler.get_decoration(r.id, spv::DecorationDescriptorSet) + 1);
        };
        for (const auto* list : {&resources.uniform_buffers, &resources.storage_buffers, &resources.storage_images,
                                 &resources.acceleration_structures})
            for (const spirv_cross::Resource& r : *list) set_of(r);
        for (const spirv_cross::Resource& r : resources.separate_images) images += count(r), set_of(r);
        for (const spirv_cross::Resource& r : resources.separate_samplers) samplers += count(r), set_of(r);
        for (const spirv_cross::Resource& r : resources.sampled_images) images += count(r), samplers += count(r), set_of(r);
        EXPECT_LE(sets, needs.mBoundDescriptorSets) << index;
        EXPECT_LE(images, needs.mPerStageSampledImages) << index;
        EXPECT_LE(samplers, needs.mPerStageSamplers) << index;
        most[0] = std::max(most[0], sets);
        most[1] = std::max(most[1], images);
        most[2] = std::max(most[2], samplers);
    }
    // The texture table's programs take all eight sets.
    EXPECT_EQ(most[0], kTextureTableSets);
    EXPECT_GT(most[1], kTextureTableSets * kBindlessArraySize);
    EXPECT_GT(most[2], kBindlessArraySize);
}

// ---- Classification ----

// Random flags with meshlets that are never culled: every instance is drawn once, grouped by
// batch from its batch's offset, in instance order within a batch, with its meshlet's 192 indices,
// its material, entity and instance indices, its entity's matrices and the view's camera, its
// own slot as its first instance. A transparent instance is drawn as an opaque one: only sidedness (bit 0) and clipping
// (bit 1) choose the batch.
TEST_F(RenderProgramTest, classification_writes_one_draw_record_per_meshlet_batch_by_batch) {
    std::mt19937 random(25);
    for (const uint32_t n : {0u, 1u, 32u, 33u, 1000u}) {
        SCOPED_TRACE(n);
        ClassifyInput in;
        std::vector<uint32_t> batches;
        uint32_t sizes[4] = {};
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t flags = random() & 7u;
            in.records.insert(in.records.end(), {i / 3, i, i % 5, flags, 0u});
            batches.push_back(flags & 3u);
            ++sizes[flags & 3u];
            in.bounds.insert(in.bounds.end(), {0, 0, 0, -1, 0, 0, 0, 2});
        }
        for (uint32_t e = 0; e <= n / 3; ++e) in.entities.push_back(float4x4_from_trs(float3(float(e), 2, 3), quaternion_identity(), float3(1, 1, 1)));
        for (uint32_t k = 1; k < 4; ++k) in.batchFirst[k] = in.batchFirst[k - 1] + sizes[k - 1];
        // The view's camera somewhere else than the origin: the records carry it.
        std::vector<uint32_t> camera = test_camera();
        for (uint32_t k = 0; k < 3; ++k) {
            const float p = float(k + 7);
            std::memcpy(&camera[68 + k], &p, 4);
        }
        const auto out = classify(in, false, camera);
        EXPECT_EQ(out.counts, std::vector<uint32_t>(sizes, sizes + 4));
        std::vector<uint32_t> expected(size_t(n) * kDrawWords);
        uint32_t next[4];
        std::copy(in.batchFirst, in.batchFirst + 4, next);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t slot = next[batches[i]]++;
            uint32_t* d = expected.data() + size_t(slot) * kDrawWords;
            const uint32_t head[8] = {192u, 1u, i * 192u, 0u, slot, i % 5, i, i / 3};
            std::copy(head, head + 8, d);
            // Columns 0-2 of objectToWorld, then rows 0-2 of worldToObject (the marks).
            const float4x4& m = in.entities[i / 3];
            for (int c = 0; c < 3; ++c)
                for (int r = 0; r < 4; ++r) {
                    const float4& row = m.rows[r];
                    const float v = c == 0 ? row.x : c == 1 ? row.y : row.z;
                    std::memcpy(d + 8 + 4 * c + r, &v, 4);
                }
            std::fill(d + 20, d + 32, i / 3);
        }
        EXPECT_EQ(out.draws, expected);
        // The view's camera record, once behind the records: rotation rows 0-2 with the position
        // in w, then the projection rows.
        if (n == 0) continue;
        std::vector<uint32_t> expectedCamera(kMeshletDrawCameraBytes / 4);
        for (int r = 0; r < 3; ++r) {
            std::copy(&camera[4 * r], &camera[4 * r + 3], &expectedCamera[4 * r]);
            expectedCamera[4 * r + 3] = camera[68 + r];
        }
        std::copy(&camera[16], &camera[32], &expectedCamera[12]);
        EXPECT_EQ(out.camera, expectedCamera);
    }
    expect_clean_log();
}

// Kept meshlets are drawn in runs: consecutive instance records kept in one batch, of one entity
// and material, whose meshlets follow each other in the index array, make one draw record of
// 192 indices a meshlet from the first record's meshlet, with the first record's instance index.
// Any break (another entity, material or batch, a gap in the meshlets, a culled record) starts a
// new run; runs cross the groups of 32. With the one-batch flag every record is in batch 0 and
// back faces are kept (frustum culling stays).
TEST_F(RenderProgramTest, classification_draws_runs_of_consecutive_meshlets_as_one_record) {
    struct Record {
        uint32_t entity, meshlet, material, flags;
        bool culledFacingAway;  // bounds facing away from the test camera (else: in view, no cone)
        bool behind;            // bounds behind the camera
    };
    struct Run {
        uint32_t batch, firstRecord, meshlets;
    };
    std::vector<Record> records = {
        {0, 0, 7, 0, false, false}, {0, 1, 7, 0, false, false}, {0, 2, 7, 0, false, false},  // run of 3
        {0, 3, 8, 0, false, false},                                                           // other material
        {1, 4, 8, 0, false, false},                                                           // other entity
        {1, 6, 8, 0, false, false},                                                           // gap in meshlets
        {1, 7, 8, 1, false, false}, {1, 8, 8, 1, false, false},                               // batch 1 run
        {1, 9, 8, 0, false, false},                                                           // back to batch 0
        {1, 10, 8, 0, true, false},                                                           // faces away: culled
        {1, 11, 8, 0, false, false},                                                          // after a culled one
        {2, 12, 9, 2, false, true},                                                           // behind: culled
        {2, 13, 9, 2, false, false},
    };
    // Entity 3: 40 records from slot 13 across the first group boundary, one run.
    for (uint32_t k = 0; k < 40; ++k) records.push_back({3, 20 + k, 9, 0, false, false});
    const std::vector<Run> runs = {{0, 0, 3},  {0, 3, 1}, {0, 4, 1}, {0, 5, 1}, {1, 6, 2},
                                   {0, 8, 1},  {0, 10, 1}, {2, 12, 1}, {0, 13, 40}};
    // One batch: batch 1's records join the runs around them where entity, material and meshlets
    // allow; the meshlet facing away is kept and joins too.
    const std::vector<Run> oneBatchRuns = {{0, 0, 3}, {0, 3, 1}, {0, 4, 1}, {0, 5, 6}, {0, 12, 1}, {0, 13, 40}};

    ClassifyInput in;
    uint32_t sizes[4] = {};
    for (uint32_t e = 0; e < 4; ++e) in.entities.push_back(float4x4_from_trs(float3(0, 0, 0), quaternion_identity(), float3(1, 1, 1)));
    for (const Record& r : records) {
        in.records.insert(in.records.end(), {r.entity, r.meshlet, r.material, r.flags, 0u});
        ++sizes[r.flags & 3u];
    }
    in.bounds.resize(size_t(records.back().meshlet + 1) * 8, 0.0f);
    for (const Record& r : records) {
        const float z = r.behind ? -5.0f : 5.0f;
        const float cone[8] = {0, 0, z, 0.5f, 0, 0, r.culledFacingAway ? 1.0f : 0.0f, r.culledFacingAway ? 0.5f : 2.0f};
        std::copy(cone, cone + 8, in.bounds.begin() + size_t(r.meshlet) * 8);
    }
    for (const bool oneBatch : {false, true}) {
        SCOPED_TRACE(oneBatch ? "one batch" : "four batches");
        for (uint32_t k = 1; k < 4; ++k) in.batchFirst[k] = oneBatch ? 0u : in.batchFirst[k - 1] + sizes[k - 1];
        const auto out = classify(in, oneBatch);
        const std::vector<Run>& expected = oneBatch ? oneBatchRuns : runs;
        uint32_t counts[4] = {};
        for (const Run& run : expected) ++counts[run.batch];
        EXPECT_EQ(out.counts, std::vector<uint32_t>(counts, counts + 4));
        uint32_t next[4];
        std::copy(in.batchFirst, in.batchFirst + 4, next);
        for (const Run& run : expected) {
            const uint32_t slot = next[run.batch]++;
            SCOPED_TRACE(slot);
            ASSERT_LE(size_t(slot + 1) * kDrawWords, out.draws.size());
            const Record& first = records[run.firstRecord];
            const uint32_t head[8] = {192u * run.meshlets, 1u, first.meshlet * 192u, 0u, slot, first.material,
                                      run.firstRecord, first.entity};
            const auto record = out.draws.begin() + size_t(slot) * kDrawWords;
            EXPECT_EQ(std::vector<uint32_t>(record, record + 8), std::vector<uint32_t>(head, head + 8));
        }
    }
    expect_clean_log();
}

// Culling against the test camera, one meshlet per case, batch 0 unless said: a meshlet is left
// out only when its sphere is wholly outside a clip plane, or (single-sided, rigid transform)
// when its normal cone faces away from the eye for every point of the sphere.
TEST_F(RenderProgramTest, classification_culls_meshlets_outside_the_view_or_facing_away_and_keeps_the_rest) {
    struct Case {
        const char* name;
        float3 centre;
        float radius;
        float3 axis;
        float cutoff;  // above 1: no cone
        uint32_t flags;
        float4x4 transform;
        bool kept;
    };
    const float4x4 identity = float4x4_from_trs(float3(0, 0, 0), quaternion_identity(), float3(1, 1, 1));
    auto moved = [](const float3& t) { return float4x4_from_trs(t, quaternion_identity(), float3(1, 1, 1)); };
    auto scaled = [](const float3& s) { return float4x4_from_trs(float3(0, 0, 0), quaternion_identity(), s); };
    const float3 none(0, 0, 0), away(0, 0, 1), toward(0, 0, -1);
    const Case cases[] = {
        {"in front", float3(0, 0, 5), 0.5f, none, 2, 0, identity, true},
        {"behind", float3(0, 0, -5), 0.5f, none, 2, 0, identity, false},
        {"left of the view", float3(10, 0, 5), 0.5f, none, 2, 0, identity, false},
        {"touching the side plane", float3(5.6f, 0, 5), 0.5f, none, 2, 0, identity, true},
        {"past the far plane", float3(0, 0, 200), 0.5f, none, 2, 0, identity, false},
        {"never culled", float3(0, 0, -5), -1.0f, none, 2, 0, identity, true},
        {"moved behind by its entity", float3(0, 0, 5), 0.5f, none, 2, 0, moved(float3(0, 0, -10)), false},
        {"facing away", float3(0, 0, 5), 0.5f, away, 0.5f, 0, identity, false},
        {"facing away, clipped batch", float3(0, 0, 5), 0.5f, away, 0.5f, 2, identity, false},
        {"facing away, double-sided", float3(0, 0, 5), 0.5f, away, 0.5f, 1, identity, true},
        {"facing the eye", float3(0, 0, 5), 0.5f, toward, 0.5f, 0, identity, true},
        {"facing away, cone too wide for the sphere", float3(0, 0, 1), 0.9f, away, 0.5f, 0, identity, true},
        {"facing away, eye inside", float3(0, 0, 0.3f), 0.5f, away, 0.1f, 0, identity, true},
        {"facing away, stretched", float3(0, 0, 5), 0.5f, away, 0.5f, 0, scaled(float3(1, 2, 1)), true},
        {"facing away, mirrored", float3(0, 0, 5), 0.5f, away, 0.5f, 0, scaled(float3(-1, 1, 1)), true},
        {"facing away, turned to face the eye", float3(0, 0, 5), 0.5f, away, 0.5f, 0,
         float4x4_from_trs(float3(0, 0, 10), quaternion_rotation_y(kPi), float3(1, 1, 1)), true},
    };
    ClassifyInput in;
    const uint32_t n = sizeof cases / sizeof cases[0];
    uint32_t sizes[4] = {};
    for (uint32_t i = 0; i < n; ++i) {
        const Case& c = cases[i];
        in.records.insert(in.records.end(), {i, i, 7u, c.flags, 0u});
        in.entities.push_back(c.transform);
        in.bounds.insert(in.bounds.end(), {c.centre.x, c.centre.y, c.centre.z, c.radius, c.axis.x, c.axis.y, c.axis.z, c.cutoff});
        ++sizes[c.flags & 3u];
    }
    for (uint32_t k = 1; k < 4; ++k) in.batchFirst[k] = in.batchFirst[k - 1] + sizes[k - 1];
    const auto out = classify(in);
    std::vector<bool> kept(n, false);
    for (uint32_t k = 0; k < 4; ++k)
        for (uint32_t j = 0; j < out.counts[k]; ++j)
            kept[out.draws[size_t(in.batchFirst[k] + j) * kDrawWords + 6]] = true;
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(kept[i], cases[i].kept) << cases[i].name;
    expect_clean_log();
}

// Several views classified at once (one workgroup row each, as a span's views are): each view's
// counts and records are those of classifying it alone, its slots from view x record count. The
// views differ in camera (cameras of one state that see different meshlets), in state (the
// second state moves entities behind the camera and turns one to face away) or in neither (the
// same view twice); five views, so an odd count, over three groups of records. A later dispatch
// of a long span reads its states above a base: three views of states 1 and 2 pushed as base 1.
TEST_F(RenderProgramTest, classification_of_several_views_at_once_gives_each_view_its_own_draws) {
    const uint32_t n = 70;
    ClassifyInput near, moved;
    uint32_t sizes[4] = {};
    for (uint32_t i = 0; i < n; ++i) {
        // Entity i / 10; meshlets along x from -17.25 to 17.25 at depth 5, in runs of one entity.
        const uint32_t flags = (i / 10) % 3 == 2 ? 1u : 0u;
        near.records.insert(near.records.end(), {i / 10, i, i / 10, flags, 0u});
        ++sizes[flags];
        const float x = -17.25f + 0.5f * float(i);
        near.bounds.insert(near.bounds.end(), {x, 0.0f, 5.0f, 0.2f, 0.0f, 0.0f, -1.0f, 0.5f});
    }
    for (uint32_t k = 1; k < 4; ++k) near.batchFirst[k] = near.batchFirst[k - 1] + sizes[k - 1];
    moved = near;
    for (uint32_t e = 0; e < 7; ++e) {
        near.entities.push_back(float4x4_from_trs(float3(0, 0, 0), quaternion_identity(), float3(1, 1, 1)));
        // Entities 1 and 4 behind the camera, entity 3 turned to face away, the rest in place.
        const float3 t(0.0f, 0.0f, e == 1 || e == 4 ? -20.0f : e == 3 ? 10.0f : 0.0f);
        moved.entities.push_back(float4x4_from_trs(t, e == 3 ? quaternion_rotation_y(kPi) : quaternion_identity(),
                                                   float3(1, 1, 1)));
    }
    auto camera_at = [](float x) {
        std::vector<uint32_t> camera = test_camera();
        std::memcpy(&camera[68], &x, 4);
        return camera;
    };
    const std::vector<ClassifyInput> states = {near, moved, near};
    const struct {
        std::vector<View> views;
        uint32_t stateBase;
    } cases[] = {
        {{{0, camera_at(-9.0f)}, {0, camera_at(9.0f)}, {1, camera_at(-9.0f)}, {1, camera_at(0.0f)}, {0, camera_at(-9.0f)}},
         0},
        {{{1, camera_at(-9.0f)}, {2, camera_at(-9.0f)}, {2, camera_at(9.0f)}}, 1},
    };
    std::vector<std::vector<std::vector<uint32_t>>> kept;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stateBase);
        const auto together = classify_views(states, c.views, false, c.stateBase);
        ASSERT_EQ(together.size(), c.views.size());
        kept.emplace_back(c.views.size());
        for (uint32_t v = 0; v < c.views.size(); ++v) {
            SCOPED_TRACE(v);
            const auto alone = classify(states[c.views[v].state], false, c.views[v].camera);
            EXPECT_EQ(together[v].counts, alone.counts);
            EXPECT_EQ(together[v].camera, alone.camera);  // each view's own camera record
            for (uint32_t k = 0; k < 4; ++k)
                for (uint32_t j = 0; j < alone.counts[k]; ++j) {
                    const size_t at = size_t(near.batchFirst[k] + j) * kDrawWords;
                    std::vector<uint32_t> expected(alone.draws.begin() + at, alone.draws.begin() + at + kDrawWords);
                    expected[4] += v * n;  // the first instance: the record's slot in the whole buffer
                    EXPECT_EQ(std::vector<uint32_t>(together[v].draws.begin() + at,
                                                    together[v].draws.begin() + at + kDrawWords),
                              expected);
                    kept.back()[v].push_back(alone.draws[at + 6]);
                }
        }
    }
    // The views see different meshlets but the repeated one; above the base, each view its own
    // state's.
    EXPECT_NE(kept[0][0], kept[0][1]);
    EXPECT_NE(kept[0][0], kept[0][2]);
    EXPECT_NE(kept[0][2], kept[0][3]);
    EXPECT_EQ(kept[0][0], kept[0][4]);
    EXPECT_EQ(kept[1][0], kept[0][2]);
    EXPECT_EQ(kept[1][1], kept[0][0]);
    EXPECT_EQ(kept[1][2], kept[0][1]);
    expect_clean_log();
}

namespace {

struct PackCase {
    ETextureFormat format;
    uint32_t width, height, x, y;  // the region
    uint32_t offset;               // output byte offset
};

// Texel i of a 16 x 16 gradient: red i, green 255 - i, blue 7i, alpha i ^ 0x5A.
uint8_t gradient(uint32_t texel, uint32_t channel) {
    const uint32_t values[4] = {texel, 255 - texel, (texel * 7) & 0xFF, texel ^ 0x5A};
    return uint8_t(values[channel]);
}

}  // namespace

// RGB8 packing of sRGB targets read through their UNORM views: each byte equals the stored
// texel's (RGBA and BGRA alike), four pixels to 12 bytes, the bytes of the last group past the
// last pixel zero, and nothing written outside the groups at the output offset.
TEST_F(RenderProgramTest, packing_writes_the_stored_srgb_bytes_and_only_its_own) {
    ComputeShader* pack = GraphicsAPI::create_compute_shader(mDevice, engine(kPackRGB8));
    ASSERT_NE(pack, nullptr);
    const PackCase cases[] = {
        {ETextureFormat::RGBA8_SRGB, 16, 16, 0, 0, 0},  // all 256 levels
        {ETextureFormat::BGRA8_SRGB, 16, 16, 0, 0, 0},
        {ETextureFormat::RGBA8_SRGB, 3, 1, 2, 5, 0},    // one group, 3 bytes of padding
        {ETextureFormat::BGRA8_SRGB, 5, 1, 9, 3, 24},   // two groups at an offset
        {ETextureFormat::RGBA8_SRGB, 3, 3, 13, 13, 12},
    };
    constexpr uint32_t kGuard = 0xA5;
    constexpr uint64_t kOutputSize = 1024;
    for (const PackCase& c : cases) {
        SCOPED_TRACE(testing::Message() << uint32_t(c.format) << " " << c.width << "x" << c.height << " at " << c.offset);
        const bool bgra = c.format == ETextureFormat::BGRA8_SRGB;
        std::vector<uint32_t> texels(256, 0);
        for (uint32_t t = 0; t < 256; ++t) {
            for (uint32_t ch = 0; ch < 4; ++ch) {
                const uint32_t stored = bgra && ch < 3 ? 2 - ch : ch;  // B, G, R, A in memory
                texels[t] |= uint32_t(gradient(t, ch)) << (8 * stored);
            }
        }
        RenderTexture* texture = texture_with(c.format, 16, 16, texels, /* renderTexture= */ true);
        GraphicsBuffer* output = gpu_buffer(std::vector<uint32_t>(kOutputSize / 4, kGuard * 0x01010101u), kOutputSize);

        const uint32_t pixels = c.width * c.height;
        const uint32_t groups = (pixels + 3) / 4;
        const uint32_t push[6] = {c.width, c.height, c.x, c.y, groups, c.offset};
        GraphicsAPI::cmdb_set_compute_shader_constants(mCmdb, pack, push, sizeof push);
        GraphicsAPI::cmdb_set_compute_shader_render_texture_unorm(mCmdb, pack, "_ColorTexture", texture);
        GraphicsAPI::cmdb_set_compute_shader_buffer(mCmdb, pack, "_OutputBufferRW", output);
        GraphicsAPI::cmdb_dispatch(mCmdb, pack, (groups + 31) / 32, 1, 1, true);
        GraphicsAPI::cmdb_barrier_buffer(mCmdb, output);

        std::vector<uint8_t> expected(kOutputSize, kGuard);
        for (uint32_t b = 0; b < groups * 12; ++b) {
            const uint32_t pixel = b / 3;
            const uint32_t texel = (c.y + pixel / c.width) * 16 + c.x + pixel % c.width;
            expected[c.offset + b] = pixel < pixels ? gradient(texel, b % 3) : 0;
        }
        EXPECT_EQ(read_gpu<uint8_t>(output, kOutputSize), expected);
        GraphicsAPI::destroy_render_texture(texture);
    }
    expect_clean_log();
    GraphicsAPI::destroy_compute_shader(pack);
}

// The full-screen copy of a B10G11R11 texture into an sRGB target: within one step of the
// exact sRGB encoding, and only the viewport's top-left region changes.
TEST_F(RenderProgramTest, full_screen_copy_fills_the_viewport_region_only) {
    GraphicsPipelineDesc desc;
    ASSERT_TRUE(render_pipeline_state(kFullScreenVertex, kCopyFragment, desc));
    GraphicsPipeline* copy = GraphicsAPI::create_graphics_pipeline(mDevice, &desc, engine(kFullScreenVertex),
                                                                   engine(kCopyFragment));
    ASSERT_NE(copy, nullptr);
    constexpr uint32_t kSide = 8, kRegionW = 5, kRegionH = 3;
    std::vector<uint32_t> packed(kSide * kSide);
    for (uint32_t i = 0; i < packed.size(); ++i) {
        const float v = float(i) / float(packed.size() - 1);
        packed[i] = pack_r11g11b10f(float3(v, 1.0f - v, v * v));
    }
    Texture* source = texture_with(ETextureFormat::RG11B10_Float, kSide, kSide, packed);
    const float4 magenta(1, 0, 1, 1);
    RenderTexture* target = GraphicsAPI::create_render_texture(mDevice, ETextureType::Tex2D, kSide, kSide, 1, 1,
                                                               ESampleCount::X1, false, kHeadlessColorFormat, &magenta, "ColorRT");
    GraphicsAPI::cmdb_clear_render_texture(mCmdb, target, &magenta);
    GraphicsAPI::cmdb_set_render_target(mCmdb, target);
    GraphicsAPI::cmdb_set_viewport(mCmdb, 0, 0, kRegionW, kRegionH);
    GraphicsAPI::cmdb_set_graphics_pipeline_texture(mCmdb, copy, "_ColorTexture", source);
    GraphicsAPI::cmdb_draw(mCmdb, copy, 1, 1, EPrimitiveTopology::Triangle, false);

    const std::vector<uint8_t> image = read_texture(target, 4);
    auto encode = [](float linear) {
        const float s = linear <= 0.0031308f ? linear * 12.92f : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
        return int(std::lround(std::clamp(s, 0.0f, 1.0f) * 255.0f));
    };
    for (uint32_t y = 0; y < kSide; ++y) {
        for (uint32_t x = 0; x < kSide; ++x) {
            const uint8_t* px = &image[(y * kSide + x) * 4];
            if (x < kRegionW && y < kRegionH) {
                const float3 v = unpack_r11g11b10f(packed[y * kSide + x]);
                EXPECT_LE(std::abs(px[0] - encode(v.x)), 1) << x << "," << y;
                EXPECT_LE(std::abs(px[1] - encode(v.y)), 1) << x << "," << y;
                EXPECT_LE(std::abs(px[2] - encode(v.z)), 1) << x << "," << y;
            } else {
                EXPECT_EQ(std::vector<uint8_t>(px, px + 4), (std::vector<uint8_t>{255, 0, 255, 255})) << x << "," << y;
            }
        }
    }
    expect_clean_log();
    GraphicsAPI::destroy_render_texture(target);
    GraphicsAPI::destroy_texture(source);
    GraphicsAPI::destroy_graphics_pipeline(copy);
}

namespace {

// A record header and the byte offsets of its fields, in declaration order, as the record's
// table gives them.
struct RecordLayout {
    const char* name;
    uint32_t stride;
    std::vector<uint32_t> offsets;
};

}  // namespace

// Every record header on the GPU: two records whose words hold their own byte offsets are copied
// field by field; the copy equals the input (the fields cover the record and its stride), and
// the first word each field reads is its offset in the table.
TEST_F(RenderProgramTest, record_headers_match_their_tables) {
    const RecordLayout layouts[test::kRecordRoundTripCount] = {
        {"GPUCamera", 384, {0, 64, 128, 192, 256, 264, 268, 272, 284, 288, 292, 296, 300, 304, 320, 324, 328, 332,
                            336, 340, 344, 348, 352, 356, 360, 364, 368, 372}},
        {"EntityData", 176, {0, 64, 128, 140, 144, 152, 156, 160, 164, 168, 172}},
        {"InstanceData", 20, {0, 4, 8, 12, 16}},
        {"MaterialData", 64, {0, 4, 8, 20, 24, 28, 32, 36, 40, 44, 48, 56}},
        {"LightData", 64, {0, 4, 16, 28, 40, 44, 48, 52}},
        {"EnvMapData", 100, {0, 4, 8, 12, 16, 20, 24, 44}},
        {"GlobalConstants", 48, {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44}},
        {"MeshVertex", 48, {0, 12, 24, 32, 44}},
        {"RayCastResult", 16, {0, 12}},
    };
    for (uint32_t r = 0; r < test::kRecordRoundTripCount; ++r) {
        const RecordLayout& layout = layouts[r];
        SCOPED_TRACE(layout.name);
        ComputeShader* roundTrip = GraphicsAPI::create_compute_shader(mDevice, program(test::kFirstRecordRoundTrip + r));
        ASSERT_NE(roundTrip, nullptr);
        const uint32_t words = layout.stride * 2 / 4;
        std::vector<uint32_t> input(words);
        for (uint32_t w = 0; w < words; ++w) input[w] = w * 4;
        // The output has a guard tail that nothing may write.
        GraphicsBuffer* in = gpu_buffer(input, words * 4);
        GraphicsBuffer* out = gpu_buffer(std::vector<uint32_t>(words + 4, 0xDEADBEEFu), (words + 4) * 4);
        GraphicsBuffer* fields = gpu_buffer({}, 64 * 4);
        GraphicsAPI::cmdb_set_compute_shader_buffer(mCmdb, roundTrip, "_RecordsIn", in);
        GraphicsAPI::cmdb_set_compute_shader_buffer(mCmdb, roundTrip, "_RecordsOut", out);
        GraphicsAPI::cmdb_set_compute_shader_buffer(mCmdb, roundTrip, "_FieldWords", fields);
        GraphicsAPI::cmdb_dispatch(mCmdb, roundTrip, 1, 1, 1, true);
        GraphicsAPI::cmdb_barrier_buffer(mCmdb, out);
        GraphicsAPI::cmdb_barrier_buffer(mCmdb, fields);

        std::vector<uint32_t> expected = input;
        expected.insert(expected.end(), 4, 0xDEADBEEFu);
        EXPECT_EQ(read_gpu<uint32_t>(out, words + 4), expected);
        EXPECT_EQ(read_gpu<uint32_t>(fields, uint32_t(layout.offsets.size())), layout.offsets);
        GraphicsAPI::destroy_compute_shader(roundTrip);
    }
    expect_clean_log();
}
