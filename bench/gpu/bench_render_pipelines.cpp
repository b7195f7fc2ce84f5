// Every renderer pipeline created from the shipped library with its pass's state, against the
// same SPIR-V and states created directly through Vulkan in the same run (descriptor-set layouts
// written out beforehand, as hand-written code would have them; one set group allocated per
// pipeline and the ray-tracing shader binding table filled, as the engine does). One iteration
// creates and destroys the whole set.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "core/memory_globals.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_binding.h"
#include "gpu/shader_contract.h"
#include "gpu/shader_library.h"
#include "gpu/vk_backend.h"
#include "gpu/vk_device.h"
#include "gpu/vk_formats.h"
#include "renderer/pipeline_states.h"
#include "support/raw_graphics_pipeline.h"
#include "support/raw_layout.h"
#include "support/raw_rt_pipeline.h"

using namespace qel;
using namespace qel::vk_backend;

namespace {

using Clock = std::chrono::steady_clock;

using bench::raw_check;

using bench::RawBinding;

// What the raw side knows of a pipeline before it starts: its shaders, state and layout.
struct RawRecipe {
    // Points into the array from engine_shader_contracts. Its mIndexCount decides the kind of
    // pipeline throughout: 1 is compute, 2 is graphics, 3 is ray tracing.
    const ShaderContract* mContract = nullptr;
    // Filled in only for contracts with two shaders; for the other kinds it keeps its default
    // value and is not read.
    GraphicsPipelineDesc mDesc;
    std::vector<RawBinding> mBindings;
    // Highest set number in use plus one, not the number of distinct sets: bindings in sets 0 and
    // 2 alone give 3.
    uint32_t mSetCount = 0;
};

// Everything one raw builder creates for a single recipe, held as plain handles with no
// destructor, so each filled instance has to go through raw_release exactly once.
struct RawPipeline : bench::RawLayout {
    std::vector<VkShaderModule> mModules;
    VkPipeline mPipeline = VK_NULL_HANDLE;
    // Only raw_rt sets the table and its memory; they stay null for compute and graphics
    // pipelines, which is what raw_release tests.
    VkBuffer mTable = VK_NULL_HANDLE;
    VkDeviceMemory mTableMemory = VK_NULL_HANDLE;
};

// Setup shared by both benchmarks. Each builds one before its timing loop, so device creation,
// library loading and shader reflection stay out of the measured time. It owns the device and the
// library.
struct Context {
    GraphicsDevice* mDevice = nullptr;
    ShaderLibrary* mLibrary = nullptr;
    VkDevice mVk = VK_NULL_HANDLE;
    std::vector<RawRecipe> mRecipes;

    // The order matters: the backend is chosen before the device is created, and the library is
    // loaded before the recipe loop looks up shaders in it.
    Context() {
        GraphicsAPI::set_backend(EGraphicsAPI::Vulkan);
        mDevice = GraphicsAPI::create_device(EDeviceSelection::Best, 0);
        if (mDevice == nullptr || !GraphicsAPI::has_device_features(mDevice, EDeviceFeature::RayTracing)) std::abort();
        mVk = mDevice->mDevice;
        Allocator& allocator = *memory_globals::default_allocator();
        mLibrary = allocator_new<ShaderLibrary>(allocator, allocator);
        mLibrary->set_resources_path(QEL_ASSETS_DIR);
        mLibrary->load();
        uint32_t count = 0;
        const ShaderContract* contracts = engine_shader_contracts(count);
        for (uint32_t i = 0; i < count; ++i) {
            RawRecipe recipe;
            recipe.mContract = &contracts[i];
            // Only graphics pipelines need a render state. A shader pair without one stops the
            // program, because otherwise the pipeline would be measured with a default state.
            if (contracts[i].mIndexCount == 2 &&
                !render_pipeline_state(contracts[i].mIndices[0], contracts[i].mIndices[1], recipe.mDesc)) {
                std::abort();
            }
            // One table gathers the bindings of all the contract's shaders, since they share a
            // single pipeline layout.
            BindingTable table(allocator);
            for (uint32_t s = 0; s < contracts[i].mIndexCount; ++s) {
                reflect_shader_bindings(shader(contracts[i].mIndices[s]), table);
            }
            for (const auto& entry : table) {
                const ShaderBinding b = entry.value;
                // An array binding is declared with kBindlessArraySize descriptors, any other
                // binding with one.
                recipe.mBindings.push_back({b.set(), b.binding(), to_vk_descriptor_type(b.type()),
                                            b.is_array() ? kBindlessArraySize : 1u});
                recipe.mSetCount = std::max(recipe.mSetCount, b.set() + 1);
            }
            mRecipes.push_back(std::move(recipe));
        }
    }
    // Tears down in reverse order of construction: the library goes back to the allocator it came
    // from, then the device is destroyed while its backend is still set.
    ~Context() {
        allocator_delete(*memory_globals::default_allocator(), mLibrary);
        GraphicsAPI::destroy_device(mDevice);
        GraphicsAPI::unset_backend();
    }
    // A copy would hold the same library and device pointers, and both destructors would then
    // destroy them.
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    const CompiledShader* shader(uint32_t index) const { return mLibrary->get_shader(index); }

    // Creates a new module on each call, which the caller must destroy; the builders keep theirs
    // in mModules for raw_release.
    VkShaderModule module(uint32_t index) const {
        const CompiledShader* s = shader(index);
        VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        // Vulkan wants this size in bytes even though pCode points to 32-bit words.
        info.codeSize = s->mCode.size();
        info.pCode = reinterpret_cast<const uint32_t*>(s->mCode.data());
        VkShaderModule m;
        raw_check(vkCreateShaderModule(mVk, &info, nullptr, &m));
        return m;
    }
};

// One stage mask is passed for the whole layout, because a recipe's bindings do not record which
// shader uses them.
void raw_layout(const Context& c, const RawRecipe& r, VkShaderStageFlags stages, RawPipeline& p) {
    bench::raw_layout(c.mVk, r.mBindings, r.mSetCount, stages, p);
}

void raw_graphics(const Context& c, const RawRecipe& r, RawPipeline& p) {
    // The layout comes first because pipeline creation below reads p.mLayout.
    raw_layout(c, r, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, p);
    p.mModules = {c.module(r.mContract->mIndices[0]), c.module(r.mContract->mIndices[1])};
    p.mPipeline = bench::raw_graphics_pipeline(c.mVk, p.mLayout, p.mModules[0], p.mModules[1], r.mDesc);
}

void raw_compute(const Context& c, const RawRecipe& r, RawPipeline& p) {
    raw_layout(c, r, VK_SHADER_STAGE_COMPUTE_BIT, p);
    p.mModules = {c.module(r.mContract->mIndices[0])};
    VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT,
                  p.mModules[0], "main", nullptr};
    info.layout = p.mLayout;
    raw_check(vkCreateComputePipelines(c.mVk, VK_NULL_HANDLE, 1, &info, nullptr, &p.mPipeline));
}

// The ray-tracing pipeline with its shader binding table: one record per group, each at the
// group base alignment.
void raw_rt(const Context& c, const RawRecipe& r, RawPipeline& p) {
    raw_layout(c, r, VK_SHADER_STAGE_RAYGEN_BIT_KHR | VK_SHADER_STAGE_MISS_BIT_KHR | VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR, p);
    for (uint32_t i = 0; i < 3; ++i) p.mModules.push_back(c.module(r.mContract->mIndices[i]));
    const RayTracingRecord& rt = c.mDevice->mRayTracing;
    p.mPipeline = bench::raw_rt_pipeline(c.mVk, rt, p.mLayout, p.mModules.data());
    const uint64_t alignment = rt.mShaderGroupBaseAlignment;
    const uint32_t handleSize = rt.mShaderGroupHandleSize;
    VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // With an alignment of 64 the buffer is 256 bytes, and the three records start at 0, 64 and
    // 128.
    bufferInfo.size = 4 * alignment;
    bufferInfo.usage = VK_BUFFER_USAGE_SHADER_BINDING_TABLE_BIT_KHR | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    raw_check(vkCreateBuffer(c.mVk, &bufferInfo, nullptr, &p.mTable));
    VkMemoryRequirements requirements;
    vkGetBufferMemoryRequirements(c.mVk, p.mTable, &requirements);
    VkMemoryAllocateFlagsInfo flags{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
    // Vulkan requires this flag on memory bound to a buffer created with device-address usage.
    flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &flags};
    allocate.allocationSize = requirements.size;
    allocate.memoryTypeIndex = 0;  // lavapipe's one memory type: device-local and host-visible
    raw_check(vkAllocateMemory(c.mVk, &allocate, nullptr, &p.mTableMemory));
    raw_check(vkBindBufferMemory(c.mVk, p.mTable, p.mTableMemory, 0));
    // Room for three handles of up to 64 bytes each; the driver writes them tightly packed,
    // handleSize bytes apart.
    uint8_t handles[3 * 64];
    raw_check(rt.mGetRayTracingShaderGroupHandles(c.mVk, p.mPipeline, 0, 3, 3 * handleSize, handles));
    uint8_t* mapped = nullptr;
    raw_check(vkMapMemory(c.mVk, p.mTableMemory, 0, VK_WHOLE_SIZE, 0, reinterpret_cast<void**>(&mapped)));
    // Spreads the packed handles out to the aligned record positions: with 32-byte handles and an
    // alignment of 64, the handle at byte 32 moves to byte 64 and the one at 64 to 128.
    for (uint32_t g = 0; g < 3; ++g) std::memcpy(mapped + g * alignment, handles + g * handleSize, handleSize);
    vkUnmapMemory(c.mVk, p.mTableMemory);
}

// Destroys whatever the builder made, for any of the three kinds. The table buffer goes before the
// memory bound to it.
void raw_release(const Context& c, RawPipeline& p) {
    vkDestroyPipeline(c.mVk, p.mPipeline, nullptr);
    for (VkShaderModule m : p.mModules) vkDestroyShaderModule(c.mVk, m, nullptr);
    bench::raw_layout_release(c.mVk, p);
    if (p.mTable != VK_NULL_HANDLE) vkDestroyBuffer(c.mVk, p.mTable, nullptr);
    if (p.mTableMemory != VK_NULL_HANDLE) vkFreeMemory(c.mVk, p.mTableMemory, nullptr);
}

void BM_RendererPipelines_Engine(benchmark::State& state) {
    Context c;
    // Untyped because the three create calls return different types; the contract's index count
    // tells the destroy loop which type to cast back to.
    std::vector<void*> made(c.mRecipes.size());
    for (auto _ : state) {
        const auto start = Clock::now();
        for (size_t i = 0; i < c.mRecipes.size(); ++i) {
            const RawRecipe& r = c.mRecipes[i];
            const uint32_t* idx = r.mContract->mIndices;
            if (r.mContract->mIndexCount == 1) {
                made[i] = GraphicsAPI::create_compute_shader(c.mDevice, c.shader(idx[0]));
            } else if (r.mContract->mIndexCount == 2) {
                made[i] = GraphicsAPI::create_graphics_pipeline(c.mDevice, &r.mDesc, c.shader(idx[0]), c.shader(idx[1]));
            } else {
                made[i] = GraphicsAPI::create_rt_pipeline(c.mDevice, c.shader(idx[0]), c.shader(idx[1]), c.shader(idx[2]));
            }
        }
        for (size_t i = 0; i < c.mRecipes.size(); ++i) {
            const uint32_t n = c.mRecipes[i].mContract->mIndexCount;
            if (n == 1) GraphicsAPI::destroy_compute_shader(static_cast<ComputeShader*>(made[i]));
            if (n == 2) GraphicsAPI::destroy_graphics_pipeline(static_cast<GraphicsPipeline*>(made[i]));
            if (n == 3) GraphicsAPI::destroy_rt_pipeline(static_cast<RTPipeline*>(made[i]));
        }
        // Taken after the destroy loop, so the time covers both creation and destruction.
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["pipelines"] = double(c.mRecipes.size());
}

void BM_RendererPipelines_Vulkan(benchmark::State& state) {
    Context c;
    std::vector<RawPipeline> made(c.mRecipes.size());
    for (auto _ : state) {
        const auto start = Clock::now();
        for (size_t i = 0; i < c.mRecipes.size(); ++i) {
            const RawRecipe& r = c.mRecipes[i];
            // Clears the handles released in the previous iteration. Without this, raw_rt would
            // append to the old module list and raw_release would destroy stale modules again.
            made[i] = RawPipeline{};
            if (r.mContract->mIndexCount == 1) raw_compute(c, r, made[i]);
            if (r.mContract->mIndexCount == 2) raw_graphics(c, r, made[i]);
            if (r.mContract->mIndexCount == 3) raw_rt(c, r, made[i]);
        }
        for (RawPipeline& p : made) raw_release(c, p);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["pipelines"] = double(c.mRecipes.size());
}

}  // namespace

// Manual time makes the report use the values given to SetIterationTime, and the fixed count runs
// both benchmarks for the same 20 iterations.
BENCHMARK(BM_RendererPipelines_Engine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_RendererPipelines_Vulkan)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
