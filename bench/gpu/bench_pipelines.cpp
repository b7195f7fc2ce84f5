// Pipelines, dispatches, acceleration-structure builds and ray queries through the engine,
// against the same work written directly against Vulkan in the same run. Both sides run on one
// device opened by the engine (the raw side takes its VkDevice and queue) and the same SPIR-V
// from the test shader library, so that only the engine's own work differs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/memory_globals.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"
#include "gpu/vk_accel.h"
#include "gpu/vk_backend.h"
#include "gpu/vk_command_buffer.h"
#include "gpu/vk_device.h"
#include "gpu/vk_pipelines.h"
#include "gpu/vk_resources.h"
#include "support/raw_graphics_pipeline.h"
#include "support/raw_layout.h"
#include "support/raw_rt_pipeline.h"

using namespace qel;

namespace {

using Clock = std::chrono::steady_clock;

// Indices of the test library (shaders/test/test.manifest).
constexpr uint32_t kBindingsCompute = 0, kTriangleVertex = 1, kTriangleFragment = 2, kRayQueryCompute = 3;
// These numbers go to get_shader() as they stand, so a change in the library's order would hand a
// stage the wrong code without a compile error.
constexpr uint32_t kTraceRayGen = 4, kTraceMiss = 5, kTraceClosestHit = 6, kFillCompute = 7;
// Both sides are multiples of 8, so the dispatches divide without a remainder into 240 x 135
// groups. A size that is not would be rounded down and leave out the edge. The image has 2073600
// pixels, or 8294400 bytes at 4 bytes each.
constexpr uint32_t kWidth = 1920, kHeight = 1080;
constexpr uint32_t kGridSide = 224;  // 2 * 224 * 224 = 100352 triangles
// Matches the 40 x 25 arrangement that instance_transform() lays out; more instances would simply
// add rows.
constexpr uint32_t kInstances = 1000;

// Ends the whole program on anything but VK_SUCCESS, including positive status codes such as
// VK_TIMEOUT, so that no time is reported for work that did not complete.
void check(VkResult result) {
    if (result != VK_SUCCESS) std::abort();
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One engine device with the test library, and raw recording objects on the same VkDevice.
struct Context {
    GraphicsDevice* mDevice = nullptr;
    CommandQueue* mQueue = nullptr;
    CommandBuffer* mCmdb = nullptr;
    ShaderLibrary* mLibrary = nullptr;
    // The device and queue handles are borrowed from the engine objects above and are not
    // destroyed by the raw side. The pool, command buffer and fence below are its own and must go
    // before the device does.
    VkDevice mVk = VK_NULL_HANDLE;
    VkQueue mVkQueue = VK_NULL_HANDLE;
    VkCommandPool mPool = VK_NULL_HANDLE;
    VkCommandBuffer mCmd = VK_NULL_HANDLE;
    VkFence mFence = VK_NULL_HANDLE;

    // Brings up the engine first, since the raw objects are created on its VkDevice and for its
    // graphics queue family. A device without ray tracing aborts the program, even for a benchmark
    // that only creates a compute pipeline.
    Context() {
        GraphicsAPI::set_backend(EGraphicsAPI::Vulkan);
        mDevice = GraphicsAPI::create_device(EDeviceSelection::Best, 0);
        if (mDevice == nullptr || !GraphicsAPI::has_device_features(mDevice, EDeviceFeature::RayTracing)) std::abort();
        mQueue = GraphicsAPI::get_command_queue(mDevice, EQueueType::Graphics, 0);
        mCmdb = GraphicsAPI::create_command_buffer(mDevice, EQueueType::Graphics);
        Allocator& allocator = *memory_globals::default_allocator();
        // The library is allocated by hand from the default allocator, so the destructor must free
        // it through the same one. Its path has to be set before load().
        mLibrary = allocator_new<ShaderLibrary>(allocator, allocator);
        mLibrary->set_resources_path(QEL_TEST_SHADER_DIR);
        mLibrary->load();

        mVk = mDevice->mDevice;
        mVkQueue = mQueue->mQueue;
        VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        // Without this flag the command buffer could not be reset on its own, which raw_begin()
        // does for each recording.
        poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        poolInfo.queueFamilyIndex = mDevice->mGraphicsFamily;
        check(vkCreateCommandPool(mVk, &poolInfo, nullptr, &mPool));
        VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        allocate.commandPool = mPool;
        allocate.commandBufferCount = 1;
        check(vkAllocateCommandBuffers(mVk, &allocate, &mCmd));
        // The fence starts unsignalled, as vkQueueSubmit requires; raw_submit() returns it to that
        // state after each wait.
        VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        check(vkCreateFence(mVk, &fenceInfo, nullptr, &mFence));
    }

    // Releases whatever was made on the device before the device itself, and unsets the backend
    // last. The grid buffers are checked because they exist only if make_grid() ran. Destroying
    // the pool also frees the raw command buffer allocated from it.
    ~Context() {
        if (mGridVertices != nullptr) GraphicsAPI::destroy_buffer(mGridVertices);
        if (mGridIndices != nullptr) GraphicsAPI::destroy_buffer(mGridIndices);
        vkDestroyFence(mVk, mFence, nullptr);
        vkDestroyCommandPool(mVk, mPool, nullptr);
        allocator_delete(*memory_globals::default_allocator(), mLibrary);
        GraphicsAPI::destroy_command_buffer(mCmdb);
        GraphicsAPI::destroy_device(mDevice);
        GraphicsAPI::unset_backend();
    }
    // A copy would hold the same handles and destroy them a second time.
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    const CompiledShader* shader(uint32_t index) const { return mLibrary->get_shader(index); }

    // A flat grid of kGridSide x kGridSide quads in the plane z = 0 over [0, 1] x [0, 1], made
    // on first use: the geometry of the acceleration-structure benchmarks.
    void make_grid();
    // Null until make_grid() runs; the vertex buffer's pointer doubles as the sign that the grid
    // exists.
    GraphicsBuffer* mGridVertices = nullptr;
    GraphicsBuffer* mGridIndices = nullptr;
    uint32_t mGridVertexCount = 0;
    uint32_t mGridTriangles = 0;

    // ---- Engine recording ----
    void engine_begin() { GraphicsAPI::reset_command_buffer(mCmdb); }
    // Waits until the queue has finished, so the next engine_begin() may reset the one command
    // buffer and callers may destroy what the work used.
    void engine_submit() {
        GraphicsAPI::close_command_buffer(mCmdb);
        GraphicsAPI::submit_command_buffer(mQueue, mCmdb);
        GraphicsAPI::wait_command_queue(mQueue);
    }

    // ---- Raw recording ----
    void raw_begin() {
        // A command buffer may not be reset while it is still executing; raw_submit() ensures this
        // by waiting before it returns.
        vkResetCommandBuffer(mCmd, 0);
        VkCommandBufferBeginInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        vkBeginCommandBuffer(mCmd, &info);
    }
    // Submits and waits without a time limit, so a measured interval includes the execution as
    // well as the recording. The fence is reset afterwards because the next submission needs it
    // unsignalled.
    void raw_submit() {
        vkEndCommandBuffer(mCmd);
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &mCmd;
        check(vkQueueSubmit(mVkQueue, 1, &submit, mFence));
        check(vkWaitForFences(mVk, 1, &mFence, VK_TRUE, UINT64_MAX));
        vkResetFences(mVk, 1, &mFence);
    }

    // Plain handles with no destructor: whoever calls raw_buffer() must pass the result to
    // release() exactly once, while the context still lives.
    struct RawBuffer {
        VkBuffer mBuffer = VK_NULL_HANDLE;
        VkDeviceMemory mMemory = VK_NULL_HANDLE;
        uint64_t mAddress = 0;
    };
    // Gives each buffer its own allocation, bound at offset 0. The device address needs both the
    // usage bit on the buffer and the matching flag on the memory, and may be queried only after
    // the bind.
    RawBuffer raw_buffer(uint64_t size, VkBufferUsageFlags usage) {
        RawBuffer b;
        VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        info.size = size;
        info.usage = usage | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
        check(vkCreateBuffer(mVk, &info, nullptr, &b.mBuffer));
        VkMemoryRequirements requirements;
        vkGetBufferMemoryRequirements(mVk, b.mBuffer, &requirements);
        VkMemoryAllocateFlagsInfo flags{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
        flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
        VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &flags};
        // Uses the size Vulkan asks for, which may be larger than the size requested for the
        // buffer.
        allocate.allocationSize = requirements.size;
        allocate.memoryTypeIndex = 0;  // lavapipe's one memory type: device-local and host-visible
        check(vkAllocateMemory(mVk, &allocate, nullptr, &b.mMemory));
        check(vkBindBufferMemory(mVk, b.mBuffer, b.mMemory, 0));
        VkBufferDeviceAddressInfo address{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
        address.buffer = b.mBuffer;
        b.mAddress = vkGetBufferDeviceAddress(mVk, &address);
        return b;
    }
    void release(RawBuffer& b) {
        vkDestroyBuffer(mVk, b.mBuffer, nullptr);
        vkFreeMemory(mVk, b.mMemory, nullptr);
    }
    // Copies `bytes` into the start of the buffer's (host-visible) memory.
    void raw_write(const RawBuffer& b, const void* data, uint64_t bytes) {
        void* mapped = nullptr;
        check(vkMapMemory(mVk, b.mMemory, 0, bytes, 0, &mapped));
        std::memcpy(mapped, data, bytes);
        vkUnmapMemory(mVk, b.mMemory);
    }

    // The code size is given in bytes although the code is read as 32-bit words. The caller owns
    // the module; the pipeline builders store it in mModules so that raw_release() destroys it.
    VkShaderModule raw_module(uint32_t index) {
        const CompiledShader* s = shader(index);
        VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        info.codeSize = s->mCode.size();
        info.pCode = reinterpret_cast<const uint32_t*>(s->mCode.data());
        VkShaderModule module;
        check(vkCreateShaderModule(mVk, &info, nullptr, &module));
        return module;
    }
};

// Runs once per context and returns at once on later calls. With 225 vertices per side it makes
// 50625 vertices and 301056 indices, in two upload buffers that the engine's and the raw side's
// builds both read.
void Context::make_grid() {
    if (mGridVertices != nullptr) return;
    // 224 quads in a row need 225 vertices, so the index arithmetic below steps by n from one row
    // to the next, not by kGridSide.
    const uint32_t n = kGridSide + 1;
    std::vector<float> positions;
    for (uint32_t y = 0; y < n; ++y) {
        for (uint32_t x = 0; x < n; ++x) positions.insert(positions.end(), {float(x) / kGridSide, float(y) / kGridSide, 0.0f});
    }
    std::vector<uint32_t> indices;
    for (uint32_t y = 0; y < kGridSide; ++y) {
        for (uint32_t x = 0; x < kGridSide; ++x) {
            // The quad's lower left vertex. For x = 1, y = 0 it is 1, and the triangles are (1, 2,
            // 226) and (2, 227, 226): they share the diagonal from 2 to 226 and wind the same way.
            const uint32_t i = y * n + x;
            indices.insert(indices.end(), {i, i + 1, i + n, i + 1, i + n + 1, i + n});
        }
    }
    // Copies host data into a new buffer flagged as input for acceleration-structure builds. The
    // destructor frees both buffers.
    auto upload = [&](const void* data, uint64_t size) {
        GraphicsBuffer* b =
            GraphicsAPI::create_buffer(mDevice, size, 4, EBufferType::Upload, EBufferFlags::AccelerationBuildInput, "grid");
        GraphicsAPI::set_buffer_data(b, data, size, 0);
        return b;
    };
    // Positions and indices are 4-byte elements, so the byte sizes are 607500 and 1204224.
    mGridVertices = upload(positions.data(), positions.size() * 4);
    mGridIndices = upload(indices.data(), indices.size() * 4);
    mGridVertexCount = n * n;
    mGridTriangles = uint32_t(indices.size() / 3);
}

// ---- Raw pipelines: layouts written out by hand from the shaders' declarations ----

using bench::RawBinding;

// Adds the shader modules and the pipeline to the layout objects of the base, so that one
// raw_release() call can free the whole set.
struct RawPipeline : bench::RawLayout {
    std::vector<VkShaderModule> mModules;
    VkPipeline mPipeline = VK_NULL_HANDLE;
};

// Lets bench::raw_layout fill the base part of p on the context's device; the pipeline functions
// call this first because creation needs p.mLayout.
void raw_layout(Context& c, RawPipeline& p, const std::vector<RawBinding>& bindings, uint32_t setCount,
                VkShaderStageFlags stages) {
    bench::raw_layout(c.mVk, bindings, setCount, stages, p);
}

// Frees in the reverse order of creation: the pipeline, then its modules, then the layout objects
// of the base.
void raw_release(Context& c, RawPipeline& p) {
    vkDestroyPipeline(c.mVk, p.mPipeline, nullptr);
    for (VkShaderModule m : p.mModules) vkDestroyShaderModule(c.mVk, m, nullptr);
    bench::raw_layout_release(c.mVk, p);
}

// Builds the layout, the module and the pipeline from scratch on each call and passes no pipeline
// cache, so the timed loop measures the full sequence. The result holds handles that the caller
// frees with raw_release().
RawPipeline raw_compute(Context& c, uint32_t index, const std::vector<RawBinding>& bindings, uint32_t setCount) {
    RawPipeline p;
    raw_layout(c, p, bindings, setCount, VK_SHADER_STAGE_COMPUTE_BIT);
    p.mModules.push_back(c.raw_module(index));
    VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT,
                  p.mModules[0], "main", nullptr};
    info.layout = p.mLayout;
    check(vkCreateComputePipelines(c.mVk, VK_NULL_HANDLE, 1, &info, nullptr, &p.mPipeline));
    return p;
}

// Each row gives set, binding, descriptor type and count. The rows span sets 0 and 1, so the
// caller passes a set count of 2; set 1 holds two arrays of 512 images around one sampler.
const std::vector<RawBinding> kBindingsLayout = {
    {0, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1},   {0, 1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1},
    {0, 2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1},   {1, 0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 512},
    {1, 1, VK_DESCRIPTOR_TYPE_SAMPLER, 1},          {1, 2, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 512},
};
const std::vector<RawBinding> kFillLayout = {{0, 0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}};
// The types at bindings 0, 1 and 2 must stay in step with the descriptor writes in the raw
// ray-query benchmark, which number their bindings in this order.
const std::vector<RawBinding> kRayQueryLayout = {{0, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1},
                                                 {0, 1, VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, 1},
                                                 {0, 2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}};

// RGBA16F colour, no depth, back faces culled: the default description.
RawPipeline raw_graphics(Context& c) {
    RawPipeline p;
    raw_layout(c, p, {{0, 0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}, {0, 1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1}}, 1,
               VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT);
    // The order counts: index 0 is passed on as the vertex module and index 1 as the fragment
    // module.
    p.mModules = {c.raw_module(kTriangleVertex), c.raw_module(kTriangleFragment)};
    p.mPipeline = bench::raw_graphics_pipeline(c.mVk, p.mLayout, p.mModules[0], p.mModules[1], GraphicsPipelineDesc{});
    return p;
}

// A ray-tracing pipeline with its shader binding table, as the engine lays it out.
struct RawRT {
    // The pipeline and the table are freed separately, the first through raw_release() and the
    // second through Context::release().
    RawPipeline mPipeline;
    Context::RawBuffer mTable;
};
RawRT raw_rt(Context& c) {
    RawRT r;
    RawPipeline& p = r.mPipeline;
    raw_layout(c, p, {{0, 0, VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, 1}, {0, 1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1}}, 1,
               VK_SHADER_STAGE_RAYGEN_BIT_KHR | VK_SHADER_STAGE_MISS_BIT_KHR | VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR);
    // Ray generation, miss, closest hit: raw_rt_pipeline receives this array without a length, and
    // the handles of three groups are fetched below.
    p.mModules = {c.raw_module(kTraceRayGen), c.raw_module(kTraceMiss), c.raw_module(kTraceClosestHit)};
    const RayTracingRecord& rt = c.mDevice->mRayTracing;
    p.mPipeline = bench::raw_rt_pipeline(c.mVk, rt, p.mLayout, p.mModules.data());
    const uint64_t A = rt.mShaderGroupBaseAlignment;
    const uint32_t H = rt.mShaderGroupHandleSize;
    // Three records of A bytes are needed, and the fourth A leaves room to move the start up to an
    // aligned address, a shift of at most A - 1 bytes.
    r.mTable = c.raw_buffer(4 * A, VK_BUFFER_USAGE_SHADER_BINDING_TABLE_BIT_KHR);
    // Room for three handles of up to 64 bytes each; H must not exceed that.
    uint8_t handles[3 * 64];
    check(rt.mGetRayTracingShaderGroupHandles(c.mVk, p.mPipeline, 0, 3, 3 * H, handles));
    uint8_t* mapped = nullptr;
    check(vkMapMemory(c.mVk, r.mTable.mMemory, 0, VK_WHOLE_SIZE, 0, reinterpret_cast<void**>(&mapped)));
    // Distance from the buffer's start to the next address that is a multiple of A. With A = 64
    // and an address of 4128, the next multiple is 4160, so start is 32 and the records lie at 32,
    // 96 and 160, ending within the 256 bytes allocated.
    const uint64_t start = (r.mTable.mAddress + A - 1) / A * A - r.mTable.mAddress;
    // The handles arrive packed at H bytes apart and are spread out to A bytes apart, so that each
    // group's record begins on the required alignment.
    for (uint32_t g = 0; g < 3; ++g) std::memcpy(mapped + start + g * A, handles + g * H, H);
    vkUnmapMemory(c.mVk, r.mTable.mMemory);
    return r;
}

// ---- Pipeline creation ----

template <typename Make, typename Destroy>
void time_pipelines(benchmark::State& state, Make&& make, Destroy&& destroy) {
    // Creation and destruction are both inside the interval, so the reported time is that of a
    // full round trip. Destroying in each iteration also keeps objects from piling up on the
    // device. The context is built by the caller before the loop and is not timed.
    for (auto _ : state) {
        const auto start = Clock::now();
        auto p = make();
        destroy(p);
        state.SetIterationTime(seconds_since(start));
    }
}

void BM_ComputePipeline_Engine(benchmark::State& state) {
    Context c;
    time_pipelines(state, [&] { return GraphicsAPI::create_compute_shader(c.mDevice, c.shader(kBindingsCompute)); },
                   [](ComputeShader* p) { GraphicsAPI::destroy_compute_shader(p); });
}
void BM_ComputePipeline_Vulkan(benchmark::State& state) {
    Context c;
    time_pipelines(state, [&] { return raw_compute(c, kBindingsCompute, kBindingsLayout, 2); },
                   [&](RawPipeline& p) { raw_release(c, p); });
}
void BM_GraphicsPipeline_Engine(benchmark::State& state) {
    Context c;
    // A default description, the same one that raw_graphics() passes, so both sides ask for the
    // same fixed-function state.
    const GraphicsPipelineDesc desc;
    time_pipelines(
        state,
        [&] { return GraphicsAPI::create_graphics_pipeline(c.mDevice, &desc, c.shader(kTriangleVertex), c.shader(kTriangleFragment)); },
        [](GraphicsPipeline* p) { GraphicsAPI::destroy_graphics_pipeline(p); });
}
void BM_GraphicsPipeline_Vulkan(benchmark::State& state) {
    Context c;
    time_pipelines(state, [&] { return raw_graphics(c); }, [&](RawPipeline& p) { raw_release(c, p); });
}
void BM_RTPipeline_Engine(benchmark::State& state) {
    Context c;
    time_pipelines(state,
                   [&] {
                       return GraphicsAPI::create_rt_pipeline(c.mDevice, c.shader(kTraceRayGen), c.shader(kTraceMiss),
                                                              c.shader(kTraceClosestHit));
                   },
                   [](RTPipeline* p) { GraphicsAPI::destroy_rt_pipeline(p); });
}
void BM_RTPipeline_Vulkan(benchmark::State& state) {
    Context c;
    // The raw side also creates, fills and frees the shader binding table in the timed interval,
    // since raw_rt() returns both objects.
    time_pipelines(state, [&] { return raw_rt(c); },
                   [&](RawRT& r) {
                       raw_release(c, r.mPipeline);
                       c.release(r.mTable);
                   });
}

// ---- A 1920 x 1080 compute dispatch, recorded, submitted and waited for ----

struct FillPush {
    uint32_t size[2];
    float scale;
    float pad[13];
};
const FillPush kFillPush{{kWidth, kHeight}, 1.0f, {}};

void BM_Dispatch1080p_Engine(benchmark::State& state) {
    Context c;
    ComputeShader* shader = GraphicsAPI::create_compute_shader(c.mDevice, c.shader(kFillCompute));
    GraphicsBuffer* pixels = GraphicsAPI::create_buffer(c.mDevice, kWidth * kHeight * 4, 4, EBufferType::GPU, EBufferFlags::None, "p");
    for (auto _ : state) {
        const auto start = Clock::now();
        c.engine_begin();
        GraphicsAPI::cmdb_set_compute_shader_buffer(c.mCmdb, shader, "_Pixels", pixels);
        GraphicsAPI::cmdb_set_compute_shader_constants(c.mCmdb, shader, &kFillPush);
        // 1920 / 8 by 1080 / 8 gives 240 x 135 groups, the same count as the raw dispatch; with
        // groups of 8 x 8 that is one invocation per pixel.
        GraphicsAPI::cmdb_dispatch(c.mCmdb, shader, kWidth / 8, kHeight / 8, 1, true);
        c.engine_submit();
        state.SetIterationTime(seconds_since(start));
    }
    GraphicsAPI::destroy_buffer(pixels);
    GraphicsAPI::destroy_compute_shader(shader);
}
void BM_Dispatch1080p_Vulkan(benchmark::State& state) {
    Context c;
    RawPipeline p = raw_compute(c, kFillCompute, kFillLayout, 1);
    Context::RawBuffer pixels = c.raw_buffer(kWidth * kHeight * 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    for (auto _ : state) {
        const auto start = Clock::now();
        c.raw_begin();
        // The descriptor is written anew in each iteration, as part of the measured work. It is
        // written before the set is bound, and the previous submission has been waited for, so the
        // set is not in use at that moment.
        const VkDescriptorBufferInfo info{pixels.mBuffer, 0, kWidth * kHeight * 4};
        VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.dstSet = p.mSets[0];
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        write.pBufferInfo = &info;
        vkUpdateDescriptorSets(c.mVk, 1, &write, 0, nullptr);
        vkCmdBindPipeline(c.mCmd, VK_PIPELINE_BIND_POINT_COMPUTE, p.mPipeline);
        vkCmdBindDescriptorSets(c.mCmd, VK_PIPELINE_BIND_POINT_COMPUTE, p.mLayout, 0, 1, p.mSets.data(), 0, nullptr);
        // The 64 bytes cover the whole of FillPush, and the stage must match the one the layout
        // was made for.
        vkCmdPushConstants(c.mCmd, p.mLayout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 64, &kFillPush);
        vkCmdDispatch(c.mCmd, kWidth / 8, kHeight / 8, 1);
        c.raw_submit();
        state.SetIterationTime(seconds_since(start));
    }
    c.release(pixels);
    raw_release(c, p);
}

// ---- Acceleration structures ----


// The raw side's structure: result and scratch buffers and the build it records.
struct RawStructure {
    Context::RawBuffer mResult, mScratch;
    VkAccelerationStructureKHR mStructure = VK_NULL_HANDLE;
    VkAccelerationStructureGeometryKHR mGeometry{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
    VkAccelerationStructureBuildGeometryInfoKHR mBuild{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
    VkAccelerationStructureBuildRangeInfoKHR mRange{};
};
// The caller fills in mGeometry first, because the size query reads it. The function then asks for
// the sizes, allocates result and scratch buffers, creates the structure inside the result buffer,
// and completes the build description with it. Nothing is built yet; raw_build() records that.
void raw_structure(Context& c, RawStructure& s, VkAccelerationStructureTypeKHR type, uint32_t primitives) {
    const RayTracingRecord& rt = c.mDevice->mRayTracing;
    s.mBuild.type = type;
    s.mBuild.flags = VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR;
    s.mBuild.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
    s.mBuild.geometryCount = 1;
    s.mBuild.pGeometries = &s.mGeometry;
    s.mRange.primitiveCount = primitives;
    VkAccelerationStructureBuildSizesInfoKHR sizes{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR};
    // The query does not need the destination or the scratch address, which is why they can be set
    // afterwards. It takes one maximum primitive count per geometry, here a single one.
    rt.mGetAccelerationStructureBuildSizes(c.mVk, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR, &s.mBuild, &primitives, &sizes);
    s.mResult = c.raw_buffer(sizes.accelerationStructureSize, VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR);
    s.mScratch = c.raw_buffer(sizes.buildScratchSize, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    VkAccelerationStructureCreateInfoKHR info{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR};
    info.buffer = s.mResult.mBuffer;
    info.size = sizes.accelerationStructureSize;
    info.type = type;
    check(rt.mCreateAccelerationStructure(c.mVk, &info, nullptr, &s.mStructure));
    s.mBuild.dstAccelerationStructure = s.mStructure;
    s.mBuild.scratchData.deviceAddress = s.mScratch.mAddress;
}
// Records the build into an open command buffer; submitting is left to the caller. The same
// structure can be recorded again in each iteration, since every build is a full one that
// overwrites the previous result.
void raw_build(Context& c, RawStructure& s) {
    const VkAccelerationStructureBuildRangeInfoKHR* range = &s.mRange;
    c.mDevice->mRayTracing.mCmdBuildAccelerationStructures(c.mCmd, 1, &s.mBuild, &range);
    VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_ACCELERATION_STRUCTURE_BUILD_BIT_KHR;
    barrier.srcAccessMask = VK_ACCESS_2_ACCELERATION_STRUCTURE_WRITE_BIT_KHR;
    // Two readers are covered: a top-level build that reads a bottom-level structure, and a
    // compute shader that traces ray queries against the result.
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_ACCELERATION_STRUCTURE_BUILD_BIT_KHR | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_ACCELERATION_STRUCTURE_READ_BIT_KHR;
    VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dependency.memoryBarrierCount = 1;
    dependency.pMemoryBarriers = &barrier;
    vkCmdPipelineBarrier2(c.mCmd, &dependency);
}
void raw_release(Context& c, RawStructure& s) {
    // The structure lives in mResult, so it is destroyed before that buffer.
    c.mDevice->mRayTracing.mDestroyAccelerationStructure(c.mVk, s.mStructure, nullptr);
    c.release(s.mResult);
    c.release(s.mScratch);
}
// Describes the grid and prepares its structure without building it, which lets the BLAS benchmark
// time the build alone.
void raw_grid_blas(Context& c, RawStructure& s) {
    c.make_grid();
    s.mGeometry.geometryType = VK_GEOMETRY_TYPE_TRIANGLES_KHR;
    s.mGeometry.flags = VK_GEOMETRY_OPAQUE_BIT_KHR;
    auto& t = s.mGeometry.geometry.triangles;
    t.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_TRIANGLES_DATA_KHR;
    t.vertexFormat = VK_FORMAT_R32G32B32_SFLOAT;
    t.vertexData.deviceAddress = vk_backend::get_buffer_device_address(c.mGridVertices);
    // Three packed 4-byte floats per vertex. The engine's create_blas calls are given the same 12.
    t.vertexStride = 12;
    // The highest index, not the count: 50625 vertices give 50624.
    t.maxVertex = c.mGridVertexCount - 1;
    t.indexType = VK_INDEX_TYPE_UINT32;
    t.indexData.deviceAddress = vk_backend::get_buffer_device_address(c.mGridIndices);
    raw_structure(c, s, VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR, c.mGridTriangles);
}
// The grid BLAS, built and waited for; gives its device address for the instances.
uint64_t raw_built_grid_blas(Context& c, RawStructure& s) {
    // The build is waited for, so the address returned can go straight into instances. The caller
    // keeps s alive as long as a top-level structure refers to it.
    raw_grid_blas(c, s);
    c.raw_begin();
    raw_build(c, s);
    c.raw_submit();
    VkAccelerationStructureDeviceAddressInfoKHR info{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_DEVICE_ADDRESS_INFO_KHR};
    info.accelerationStructure = s.mStructure;
    return c.mDevice->mRayTracing.mGetAccelerationStructureDeviceAddress(c.mVk, &info);
}
// A TLAS over `count` opaque instances read from the buffer at `instances`.
void raw_instance_tlas(Context& c, RawStructure& s, uint64_t instances, uint32_t count) {
    // The buffer's contents are read when the build runs on the device, not here, so a caller may
    // write the instances after this call but must do so before submitting the build.
    s.mGeometry.geometryType = VK_GEOMETRY_TYPE_INSTANCES_KHR;
    s.mGeometry.flags = VK_GEOMETRY_OPAQUE_BIT_KHR;
    s.mGeometry.geometry.instances.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_INSTANCES_DATA_KHR;
    s.mGeometry.geometry.instances.data.deviceAddress = instances;
    raw_structure(c, s, VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR, count);
}

void BM_BuildBLAS100k_Engine(benchmark::State& state) {
    Context c;
    c.make_grid();
    // Created once before the loop, so that each iteration records and runs a build into the same
    // structure and no allocation is timed.
    BLAS* blas = GraphicsAPI::create_blas(c.mDevice, c.mGridVertices, c.mGridVertexCount - 1, 0, c.mGridIndices, c.mGridTriangles, 0, 12);
    for (auto _ : state) {
        const auto start = Clock::now();
        c.engine_begin();
        GraphicsAPI::cmdb_build_blas(c.mCmdb, blas);
        c.engine_submit();
        state.SetIterationTime(seconds_since(start));
    }
    state.counters["triangles"] = c.mGridTriangles;
    GraphicsAPI::destroy_blas(blas);
}
void BM_BuildBLAS100k_Vulkan(benchmark::State& state) {
    Context c;
    RawStructure s;
    raw_grid_blas(c, s);
    for (auto _ : state) {
        const auto start = Clock::now();
        c.raw_begin();
        raw_build(c, s);
        c.raw_submit();
        state.SetIterationTime(seconds_since(start));
    }
    state.counters["triangles"] = c.mGridTriangles;
    raw_release(c, s);
}

// The instance transform of instance i: a 40 x 25 arrangement of translated copies.
float4x4 instance_transform(uint32_t i) {
    // The translation sits in the last row. Instance 41 falls in column 1, row 1 and moves by
    // (1.1, 1.1); instance 999 moves by (42.9, 26.4). The grid is one unit wide, so a spacing of
    // 1.1 leaves a gap of 0.1 between neighbours.
    return float4x4(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, float(i % 40) * 1.1f, float(i / 40) * 1.1f, 0, 1);
}

void BM_BuildTLAS1k_Engine(benchmark::State& state) {
    Context c;
    c.make_grid();
    BLAS* blas = GraphicsAPI::create_blas(c.mDevice, c.mGridVertices, c.mGridVertexCount - 1, 0, c.mGridIndices, c.mGridTriangles, 0, 12);
    TLAS* tlas = GraphicsAPI::create_tlas(c.mDevice, kInstances);
    // The bottom-level structure is built once and waited for before the loop, so the timed part
    // is the upload of the instances and the top-level build.
    c.engine_begin();
    GraphicsAPI::cmdb_build_blas(c.mCmdb, blas);
    c.engine_submit();
    for (uint32_t i = 0; i < kInstances; ++i) {
        const float4x4 m = instance_transform(i);
        GraphicsAPI::set_tlas_instance_blas(tlas, i, blas);
        GraphicsAPI::set_tlas_instance_transform(tlas, i, &m);
    }
    for (auto _ : state) {
        const auto start = Clock::now();
        c.engine_begin();
        // The instances have not changed, but uploading them again puts the transfer into the
        // measured time; the raw side rewrites its instance buffer for the same purpose.
        GraphicsAPI::upload_tlas_instances(tlas);
        GraphicsAPI::cmdb_build_tlas(c.mCmdb, tlas);
        c.engine_submit();
        state.SetIterationTime(seconds_since(start));
    }
    GraphicsAPI::destroy_tlas(tlas);
    GraphicsAPI::destroy_blas(blas);
}
void BM_BuildTLAS1k_Vulkan(benchmark::State& state) {
    Context c;
    RawStructure blas;
    const uint64_t blasAddress = raw_built_grid_blas(c, blas);
    std::vector<VkAccelerationStructureInstanceKHR> instances(kInstances);
    for (uint32_t i = 0; i < kInstances; ++i) {
        const float4x4 m = instance_transform(i);
        VkAccelerationStructureInstanceKHR& inst = instances[i];
        inst = {};
        inst.transform.matrix[0][0] = inst.transform.matrix[1][1] = inst.transform.matrix[2][2] = 1.0f;
        // Vulkan's instance matrix has 3 rows of 4 with the translation in the last column,
        // whereas m keeps it in its last row. Only x and y are carried over, which suffices for
        // instance_transform(); a rotation, scale or z offset added there would have to be copied
        // here too.
        inst.transform.matrix[0][3] = m.rows[3].x;
        inst.transform.matrix[1][3] = m.rows[3].y;
        // With the eight mask bits set, a ray finds the instance under any cull mask other than
        // zero.
        inst.mask = 0xFF;
        inst.flags = VK_GEOMETRY_INSTANCE_FORCE_OPAQUE_BIT_KHR;
        inst.accelerationStructureReference = blasAddress;
    }
    const uint64_t bytes = kInstances * sizeof(VkAccelerationStructureInstanceKHR);
    Context::RawBuffer instanceBuffer = c.raw_buffer(bytes, VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR);
    RawStructure tlas;
    raw_instance_tlas(c, tlas, instanceBuffer.mAddress, kInstances);
    for (auto _ : state) {
        const auto start = Clock::now();
        // Written before the submission and after the previous one was waited for, so the device
        // does not read the buffer while it changes.
        c.raw_write(instanceBuffer, instances.data(), bytes);
        c.raw_begin();
        raw_build(c, tlas);
        c.raw_submit();
        state.SetIterationTime(seconds_since(start));
    }
    // The top-level structure goes first, then the instances it was built from, then the
    // bottom-level structure they refer to.
    raw_release(c, tlas);
    c.release(instanceBuffer);
    raw_release(c, blas);
}

// ---- Ray queries: one ray per pixel of 1920 x 1080 against the 100k-triangle grid ----

struct RayCB {
    float origin[4];
    float direction[4];
    float step[4];
    uint32_t size[4];
};
// The origin lies at z = 1 and the direction is -z, towards the grid in the plane z = 0. One step
// per pixel, 1/1920 across and 1/1080 up, covers the unit square that the grid fills, up to
// 1919/1920 in the last column.
const RayCB kRays{{0, 0, 1, 10}, {0, 0, -1, 0}, {1.0f / kWidth, 1.0f / kHeight, 0, 0}, {kWidth, kHeight, 0, 0}};

void BM_RayQuery1080p_Engine(benchmark::State& state) {
    Context c;
    c.make_grid();
    BLAS* blas = GraphicsAPI::create_blas(c.mDevice, c.mGridVertices, c.mGridVertexCount - 1, 0, c.mGridIndices, c.mGridTriangles, 0, 12);
    TLAS* tlas = GraphicsAPI::create_tlas(c.mDevice, 1);
    const float4x4 identity(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
    GraphicsAPI::set_tlas_instance_blas(tlas, 0, blas);
    GraphicsAPI::set_tlas_instance_transform(tlas, 0, &identity);
    // The instance's BLAS and transform are set first, then uploaded, and the upload precedes the
    // submission whose top-level build needs them.
    GraphicsAPI::upload_tlas_instances(tlas);
    c.engine_begin();
    // Both builds share one submission, so the order of recording matters: the top-level build
    // reads the bottom-level structure. The raw side submits them separately instead.
    GraphicsAPI::cmdb_build_blas(c.mCmdb, blas);
    GraphicsAPI::cmdb_build_tlas(c.mCmdb, tlas);
    c.engine_submit();
    ComputeShader* shader = GraphicsAPI::create_compute_shader(c.mDevice, c.shader(kRayQueryCompute));
    ConstantBuffer* cb = GraphicsAPI::create_constant_buffer(c.mDevice, sizeof kRays, EConstantBufferType::HostVisible);
    GraphicsAPI::set_constant_buffer_data(cb, &kRays, sizeof kRays);
    GraphicsBuffer* hits = GraphicsAPI::create_buffer(c.mDevice, kWidth * kHeight * 4, 4, EBufferType::GPU, EBufferFlags::None, "hits");
    for (auto _ : state) {
        const auto start = Clock::now();
        c.engine_begin();
        GraphicsAPI::cmdb_set_compute_shader_cbuffer(c.mCmdb, shader, "_RayCB", cb);
        GraphicsAPI::cmdb_set_compute_shader_rtas(c.mCmdb, shader, "_Scene", tlas);
        GraphicsAPI::cmdb_set_compute_shader_buffer(c.mCmdb, shader, "_HitDistances", hits);
        GraphicsAPI::cmdb_dispatch(c.mCmdb, shader, kWidth / 8, kHeight / 8, 1, true);
        c.engine_submit();
        state.SetIterationTime(seconds_since(start));
    }
    // The value is multiplied by the iteration count and divided by the total manual time: ten
    // iterations of 2073600 rays in one second would show as 20736000.
    state.counters["rays_per_second"] = benchmark::Counter(double(kWidth) * kHeight, benchmark::Counter::kIsIterationInvariantRate);
    GraphicsAPI::destroy_buffer(hits);
    GraphicsAPI::destroy_constant_buffer(cb);
    GraphicsAPI::destroy_compute_shader(shader);
    GraphicsAPI::destroy_tlas(tlas);
    GraphicsAPI::destroy_blas(blas);
}
void BM_RayQuery1080p_Vulkan(benchmark::State& state) {
    Context c;
    RawStructure blas;
    const uint64_t blasAddress = raw_built_grid_blas(c, blas);
    VkAccelerationStructureInstanceKHR instance{};
    instance.transform.matrix[0][0] = instance.transform.matrix[1][1] = instance.transform.matrix[2][2] = 1.0f;
    instance.mask = 0xFF;
    instance.flags = VK_GEOMETRY_INSTANCE_FORCE_OPAQUE_BIT_KHR;
    instance.accelerationStructureReference = blasAddress;
    Context::RawBuffer instanceBuffer = c.raw_buffer(sizeof instance, VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR);
    c.raw_write(instanceBuffer, &instance, sizeof instance);
    RawStructure tlas;
    raw_instance_tlas(c, tlas, instanceBuffer.mAddress, 1);
    // Built once before the loop. The barrier that raw_build() records makes the structure
    // readable by the compute shaders of the later submissions.
    c.raw_begin();
    raw_build(c, tlas);
    c.raw_submit();

    RawPipeline p = raw_compute(c, kRayQueryCompute, kRayQueryLayout, 1);
    Context::RawBuffer rays = c.raw_buffer(sizeof kRays, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
    c.raw_write(rays, &kRays, sizeof kRays);
    Context::RawBuffer hits = c.raw_buffer(kWidth * kHeight * 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    for (auto _ : state) {
        const auto start = Clock::now();
        c.raw_begin();
        const VkDescriptorBufferInfo rayInfo{rays.mBuffer, 0, sizeof kRays};
        const VkDescriptorBufferInfo hitInfo{hits.mBuffer, 0, kWidth * kHeight * 4};
        VkWriteDescriptorSetAccelerationStructureKHR accel{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR};
        accel.accelerationStructureCount = 1;
        accel.pAccelerationStructures = &tlas.mStructure;
        // An acceleration structure has no field of its own in the write, so it is chained through
        // pNext of the second entry. The other two use pBufferInfo, set below.
        VkWriteDescriptorSet writes[3] = {{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}, {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, &accel},
                                          {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}};
        // Indexed by binding number, so the order must be that of kRayQueryLayout.
        const VkDescriptorType types[3] = {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR,
                                           VK_DESCRIPTOR_TYPE_STORAGE_BUFFER};
        for (uint32_t i = 0; i < 3; ++i) {
            writes[i].dstSet = p.mSets[0];
            writes[i].dstBinding = i;
            writes[i].descriptorCount = 1;
            writes[i].descriptorType = types[i];
        }
        writes[0].pBufferInfo = &rayInfo;
        writes[2].pBufferInfo = &hitInfo;
        // One update per binding, as the engine's setters do.
        for (const VkWriteDescriptorSet& w : writes) vkUpdateDescriptorSets(c.mVk, 1, &w, 0, nullptr);
        vkCmdBindPipeline(c.mCmd, VK_PIPELINE_BIND_POINT_COMPUTE, p.mPipeline);
        vkCmdBindDescriptorSets(c.mCmd, VK_PIPELINE_BIND_POINT_COMPUTE, p.mLayout, 0, 1, p.mSets.data(), 0, nullptr);
        vkCmdDispatch(c.mCmd, kWidth / 8, kHeight / 8, 1);
        c.raw_submit();
        state.SetIterationTime(seconds_since(start));
    }
    state.counters["rays_per_second"] = benchmark::Counter(double(kWidth) * kHeight, benchmark::Counter::kIsIterationInvariantRate);
    c.release(hits);
    c.release(rays);
    raw_release(c, p);
    raw_release(c, tlas);
    c.release(instanceBuffer);
    raw_release(c, blas);
}

}  // namespace

// Both sides of each pair run the same fixed number of iterations. Manual time is needed because
// the loops measure their own intervals and hand them over with SetIterationTime.
BENCHMARK(BM_ComputePipeline_Engine)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_ComputePipeline_Vulkan)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_GraphicsPipeline_Engine)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_GraphicsPipeline_Vulkan)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_RTPipeline_Engine)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(100);
BENCHMARK(BM_RTPipeline_Vulkan)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(100);
BENCHMARK(BM_Dispatch1080p_Engine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_Dispatch1080p_Vulkan)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_BuildBLAS100k_Engine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_BuildBLAS100k_Vulkan)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
// Reported in milliseconds, like the dispatch, BLAS and ray-query runs, while the pipeline
// benchmarks above use microseconds.
BENCHMARK(BM_BuildTLAS1k_Engine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_BuildTLAS1k_Vulkan)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_RayQuery1080p_Engine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_RayQuery1080p_Vulkan)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
