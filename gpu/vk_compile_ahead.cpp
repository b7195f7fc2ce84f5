// Compiling ahead (vk_compile_ahead.h): the process's record of the programs handed over, the
// pool of helper threads with their devices, and what a helper does with a program.
#include "gpu/vk_compile_ahead.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <malloc.h>
#include <strings.h>
#include <unistd.h>

#include "core/engine_turn.h"
#include "core/hash.h"
#include "core/platform.h"
#include "gpu/graphics_api.h"
#include "gpu/pipeline_compilation.h"
#include "gpu/shader_library.h"
#include "gpu/vk_backend.h"
#include "gpu/vk_command_buffer.h"
#include "gpu/vk_device.h"
#include "gpu/vk_pipelines.h"

namespace qel {

// A compute program as a helper makes it again: plain data, copied at the first bind. Or, on a
// driver that compiles at creation, a pipeline of the device for a helper thread to make.
struct AheadProgram {
    ComputeShader* mCreateFor = nullptr;  // the pipeline to make; the rest is empty then
    std::string mName;  // the library's debug name, for QEL_PIPELINE_TRACE
    std::vector<uint32_t> mCode;
    std::string mEntryPoint;
    std::vector<std::vector<VkDescriptorSetLayoutBinding>> mSets;  // by set number, 0 to the highest used
    VkShaderStageFlags mStages = 0;
    std::promise<void> mDone;  // set when compiled, given up or taken back

    // The program's size, the order of the queue.
    size_t code_bytes() const { return mCreateFor != nullptr ? mCreateFor->mShader->mCode.size() : mCode.size() * 4; }
};

struct CompileAheadPool {
    explicit CompileAheadPool(const GraphicsDevice& owner, uint32_t threads) : mOwner(owner), mMaxThreads(threads) {}

    const GraphicsDevice& mOwner;  // the helpers' devices are made like it, on its instance
    const uint32_t mMaxThreads;
    std::mutex mMutex;
    std::condition_variable mWake;
    std::deque<std::unique_ptr<AheadProgram>> mQueue;
    std::vector<std::thread> mThreads;
    std::vector<uint64_t> mKeys;  // of every program handed over to the pool
    uint32_t mIdle = 0;  // threads waiting for a program
    bool mStopping = false;
};

namespace vk_backend {

namespace {

// The programs handed over in the process, by key: compiled, given up or in the works. A pool's
// programs leave the record when it stops, so that a later pool (a later device, which may use
// another cache) takes them again.
std::mutex gHandedOverMutex;
std::unordered_map<uint64_t, std::shared_future<void>> gHandedOver;

// The devices whose pools run. A process may exit with a device left running (an object kept to
// the interpreter's exit): its pool is stopped then, before the driver's, the validation layer's
// and the compiler's own teardown, so that no helper compiles or gives its device back during it.
std::mutex gPoolsMutex;
std::vector<GraphicsDevice*> gPoolOwners;

void stop_pools_at_exit() {
    std::vector<GraphicsDevice*> owners;
    {
        std::lock_guard<std::mutex> lock(gPoolsMutex);
        owners = gPoolOwners;
    }
    for (GraphicsDevice* owner : owners) stop_compile_ahead(owner);
}

bool ready(const std::shared_future<void>& done) {
    return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

uint64_t program_key(const CompiledShader& shader) {
    const uint64_t code = murmur_hash_64a(shader.mCode.data(), int32_t(shader.mCode.size()), 0x9e3779b97f4a7c15ull);
    return hash_combine_u64(code, fnv1a_64(shader.mEntryPoint.c_str(), shader.mEntryPoint.length(), false));
}

// The program's record: its code, and the set layouts a pipeline of it has (`sets`, grouped from
// its reflected bindings as create_pipeline_layout groups them).
std::unique_ptr<AheadProgram> ahead_program(const CompiledShader& shader, const Vector<DescriptorSetBindings>& sets,
                                            VkShaderStageFlags stages) {
    auto program = std::make_unique<AheadProgram>();
    program->mName = shader.mDebugName.c_str();
    program->mCode.resize(shader.mCode.size() / 4);
    std::memcpy(program->mCode.data(), shader.mCode.data(), program->mCode.size() * 4);
    program->mEntryPoint = shader.mEntryPoint.c_str();
    program->mStages = stages;
    for (const DescriptorSetBindings& set : sets) {
        std::vector<VkDescriptorSetLayoutBinding>& bindings = program->mSets.emplace_back();
        for (uint32_t i = 0; i < set.mBindings.size(); ++i) {
            const ShaderBinding b = set.mBindings[i];
            if (b.empty()) continue;
            bindings.push_back(layout_binding(i, b, stages));
        }
    }
    return program;
}

// A helper's device and what it keeps for every program: a command pool and a fence.
struct HelperDevice {
    VkDevice mDevice = VK_NULL_HANDLE;
    VkQueue mQueue = VK_NULL_HANDLE;
    VkCommandPool mCommandPool = VK_NULL_HANDLE;
    VkFence mFence = VK_NULL_HANDLE;

    explicit HelperDevice(const GraphicsDevice& like) {
        mDevice = create_helper_device(like, &mQueue);
        if (mDevice == VK_NULL_HANDLE) return;
        VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pool.queueFamilyIndex = like.mGraphicsFamily;
        VkFenceCreateInfo fence{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        if (vkCreateCommandPool(mDevice, &pool, nullptr, &mCommandPool) != VK_SUCCESS ||
            vkCreateFence(mDevice, &fence, nullptr, &mFence) != VK_SUCCESS) {
            release();
        }
    }
    ~HelperDevice() { release(); }
    HelperDevice(const HelperDevice&) = delete;
    HelperDevice& operator=(const HelperDevice&) = delete;

    bool usable() const { return mFence != VK_NULL_HANDLE; }

    void release() {
        if (mDevice == VK_NULL_HANDLE) return;
        vkDeviceWaitIdle(mDevice);
        if (mFence != VK_NULL_HANDLE) vkDestroyFence(mDevice, mFence, nullptr);
        if (mCommandPool != VK_NULL_HANDLE) vkDestroyCommandPool(mDevice, mCommandPool, nullptr);
        vkDestroyDevice(mDevice, host_allocator());
        mDevice = VK_NULL_HANDLE;
        mFence = VK_NULL_HANDLE;
        mCommandPool = VK_NULL_HANDLE;
    }
};

// Everything a helper makes for one program, destroyed when it is done.
struct HelperObjects {
    VkDevice mDevice;
    std::vector<VkDescriptorSetLayout> mSetLayouts;
    VkPipelineLayout mLayout = VK_NULL_HANDLE;
    VkShaderModule mModule = VK_NULL_HANDLE;
    VkPipeline mPipeline = VK_NULL_HANDLE;
    VkDescriptorPool mPool = VK_NULL_HANDLE;
    std::vector<VkDescriptorSet> mSets;
    VkCommandBuffer mCommands = VK_NULL_HANDLE;
    VkCommandPool mCommandPool;

    ~HelperObjects() {
        if (mCommands != VK_NULL_HANDLE) vkFreeCommandBuffers(mDevice, mCommandPool, 1, &mCommands);
        if (mPool != VK_NULL_HANDLE) vkDestroyDescriptorPool(mDevice, mPool, nullptr);
        if (mPipeline != VK_NULL_HANDLE) vkDestroyPipeline(mDevice, mPipeline, nullptr);
        if (mModule != VK_NULL_HANDLE) vkDestroyShaderModule(mDevice, mModule, nullptr);
        if (mLayout != VK_NULL_HANDLE) vkDestroyPipelineLayout(mDevice, mLayout, nullptr);
        for (VkDescriptorSetLayout setLayout : mSetLayouts) vkDestroyDescriptorSetLayout(mDevice, setLayout, nullptr);
    }
};

// Makes the program's pipeline on the helper's device and runs a dispatch of no workgroups with
// its sets bound (unwritten: every binding is partially bound) and zero constants: the driver
// compiles the program for it. False when anything could not be made.
bool compile_on_helper(HelperDevice& helper, const AheadProgram& program) {
    HelperObjects o{helper.mDevice};
    o.mCommandPool = helper.mCommandPool;
    std::vector<VkDescriptorPoolSize> sizes;
    for (const std::vector<VkDescriptorSetLayoutBinding>& bindings : program.mSets) {
        const std::vector<VkDescriptorBindingFlags> flags(bindings.size(), VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT);
        VkDescriptorSetLayoutBindingFlagsCreateInfo bindingFlags{
            VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO};
        bindingFlags.bindingCount = uint32_t(flags.size());
        bindingFlags.pBindingFlags = flags.data();
        VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, &bindingFlags};
        info.bindingCount = uint32_t(bindings.size());
        info.pBindings = bindings.data();
        VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
        if (vkCreateDescriptorSetLayout(o.mDevice, &info, nullptr, &setLayout) != VK_SUCCESS) return false;
        o.mSetLayouts.push_back(setLayout);
        for (const VkDescriptorSetLayoutBinding& b : bindings) sizes.push_back({b.descriptorType, b.descriptorCount});
    }
    const VkPushConstantRange push{program.mStages, 0, kPushConstantSize};
    VkPipelineLayoutCreateInfo layout{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout.setLayoutCount = uint32_t(o.mSetLayouts.size());
    layout.pSetLayouts = o.mSetLayouts.data();
    layout.pushConstantRangeCount = 1;
    layout.pPushConstantRanges = &push;
    if (vkCreatePipelineLayout(o.mDevice, &layout, nullptr, &o.mLayout) != VK_SUCCESS) return false;

    VkShaderModuleCreateInfo module{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    module.codeSize = program.mCode.size() * 4;
    module.pCode = program.mCode.data();
    if (vkCreateShaderModule(o.mDevice, &module, nullptr, &o.mModule) != VK_SUCCESS) return false;
    VkComputePipelineCreateInfo pipeline{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    pipeline.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    pipeline.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline.stage.module = o.mModule;
    pipeline.stage.pName = program.mEntryPoint.c_str();
    pipeline.layout = o.mLayout;
    if (vkCreateComputePipelines(o.mDevice, VK_NULL_HANDLE, 1, &pipeline, nullptr, &o.mPipeline) != VK_SUCCESS) {
        return false;
    }

    if (!o.mSetLayouts.empty()) {
        if (sizes.empty()) sizes.push_back({VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1});  // sets without bindings only
        VkDescriptorPoolCreateInfo pool{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        pool.maxSets = uint32_t(o.mSetLayouts.size());
        pool.poolSizeCount = uint32_t(sizes.size());
        pool.pPoolSizes = sizes.data();
        o.mSets.resize(o.mSetLayouts.size());
        VkDescriptorSetAllocateInfo sets{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        sets.descriptorSetCount = uint32_t(o.mSetLayouts.size());
        sets.pSetLayouts = o.mSetLayouts.data();
        if (vkCreateDescriptorPool(o.mDevice, &pool, nullptr, &o.mPool) != VK_SUCCESS) return false;
        sets.descriptorPool = o.mPool;
        if (vkAllocateDescriptorSets(o.mDevice, &sets, o.mSets.data()) != VK_SUCCESS) return false;
    }
    VkCommandBufferAllocateInfo commands{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    commands.commandPool = o.mCommandPool;
    commands.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    commands.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(o.mDevice, &commands, &o.mCommands) != VK_SUCCESS) return false;
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (vkBeginCommandBuffer(o.mCommands, &begin) != VK_SUCCESS) return false;
    vkCmdBindPipeline(o.mCommands, VK_PIPELINE_BIND_POINT_COMPUTE, o.mPipeline);
    if (!o.mSets.empty()) {
        vkCmdBindDescriptorSets(o.mCommands, VK_PIPELINE_BIND_POINT_COMPUTE, o.mLayout, 0, uint32_t(o.mSets.size()),
                                o.mSets.data(), 0, nullptr);
    }
    const uint8_t zeros[kPushConstantSize] = {};
    vkCmdPushConstants(o.mCommands, o.mLayout, program.mStages, 0, kPushConstantSize, zeros);
    vkCmdDispatch(o.mCommands, 0, 0, 0);
    if (vkEndCommandBuffer(o.mCommands) != VK_SUCCESS) return false;
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &o.mCommands;
    if (vkQueueSubmit(helper.mQueue, 1, &submit, helper.mFence) != VK_SUCCESS) return false;
    const bool done = vkWaitForFences(o.mDevice, 1, &helper.mFence, VK_TRUE, UINT64_MAX) == VK_SUCCESS;
    if (!done) vkDeviceWaitIdle(o.mDevice);  // nothing is freed while the queue may still read it
    vkResetFences(o.mDevice, 1, &helper.mFence);
    return done;
}

// A helper thread: compiles programs until the pool stops. It makes its device for a program when
// it has none, and gives it back when no program has come for kHelperLinger: a frame's programs
// come together, and an idle helper device's memory is better given back.
void helper_thread(CompileAheadPool* pool) {
    std::unique_ptr<HelperDevice> helper;
    for (;;) {
        std::unique_ptr<AheadProgram> program;
        {
            std::unique_lock<std::mutex> lock(pool->mMutex);
            ++pool->mIdle;
            const auto has_work = [pool] { return pool->mStopping || !pool->mQueue.empty(); };
            if (!pool->mWake.wait_for(lock, kHelperLinger, has_work)) {
                lock.unlock();
                if (helper != nullptr) {
                    helper.reset();
                    // The compiler's working memory went to this thread's heap arena: back to
                    // the system with the device.
                    malloc_trim(0);
                }
                lock.lock();
                pool->mWake.wait(lock, has_work);
            }
            --pool->mIdle;
            // The programs still queued at a stop are taken back by stop_compile_ahead.
            if (pool->mStopping) break;
            // The largest program first: the first frame waits for the one that ends last.
            auto largest = std::max_element(pool->mQueue.begin(), pool->mQueue.end(), [](const auto& a, const auto& b) {
                return a->code_bytes() < b->code_bytes();
            });
            program = std::move(*largest);
            pool->mQueue.erase(largest);
        }
        if (program->mCreateFor != nullptr) {
            create_device_pipeline(program->mCreateFor);  // traced as the device's own
            program->mDone.set_value();
            continue;
        }
        if (helper == nullptr) helper = std::make_unique<HelperDevice>(pool->mOwner);
        const auto start = std::chrono::steady_clock::now();
        const bool compiled = helper->usable() && compile_on_helper(*helper, *program);
        if (pipeline_trace_on()) {
            // From the pipeline's creation to the dispatch's end.
            const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
            trace_pipeline(compiled ? "compute-ahead" : "compute-ahead-failed", program->mName.c_str(), "", took.count());
        }
        program->mDone.set_value();
    }
}

// Whether Mesa's shader cache takes what the helpers compile: not when it is turned off, nor when
// a file cannot be made in its folder (MESA_SHADER_CACHE_DIR, else $XDG_CACHE_HOME, else
// ~/.cache, which the driver made when the device was made, if it could), where the helpers' work
// would be lost and the device would compile everything again.
bool driver_cache_usable() {
    const char* disable = std::getenv("MESA_SHADER_CACHE_DISABLE");
    if (disable != nullptr && (std::strcmp(disable, "1") == 0 || strcasecmp(disable, "true") == 0 ||
                               strcasecmp(disable, "yes") == 0)) {
        return false;
    }
    std::string folder;
    if (const char* dir = std::getenv("MESA_SHADER_CACHE_DIR"); dir != nullptr && dir[0] != 0) {
        folder = dir;
    } else if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] != 0) {
        folder = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != 0) {
        folder = std::string(home) + "/.cache";
    } else {
        return false;
    }
    // A file made and removed again: permission bits alone do not tell (root, read-only mounts).
    std::string probe = folder + "/.qel_probe_XXXXXX";
    const int file = mkstemp(probe.data());
    if (file < 0) return false;
    close(file);
    unlink(probe.c_str());
    return true;
}

// Queues a program for the pool's threads, with a thread more when none is free and the pool may
// have one; `key`: the record's, dropped with the pool.
void enqueue(CompileAheadPool& pool, std::unique_ptr<AheadProgram> program, std::optional<uint64_t> key) {
    std::lock_guard<std::mutex> lock(pool.mMutex);
    if (key) pool.mKeys.push_back(*key);
    pool.mQueue.push_back(std::move(program));
    if (pool.mQueue.size() > pool.mIdle && pool.mThreads.size() < pool.mMaxThreads) {
        try {
            pool.mThreads.emplace_back(helper_thread, &pool);
        } catch (const std::system_error&) {
            // No thread to be had, and none running to take the program: it is settled here.
            if (pool.mThreads.empty()) {
                std::unique_ptr<AheadProgram> back = std::move(pool.mQueue.back());
                pool.mQueue.pop_back();
                if (back->mCreateFor != nullptr) create_device_pipeline(back->mCreateFor);
                back->mDone.set_value();
            }
        }
    }
    pool.mWake.notify_one();
}

}  // namespace

uint32_t compile_ahead_threads(uint32_t cpus) {
    return std::min(cpus > 1 ? cpus - 1 : 1u, kMaxCompileAheadThreads);
}

namespace {

// Hands `shader` to the device's pool unless it was handed over before: the compilation to wait
// for (empty when it is done, or when nothing was handed over: no pool). `make` makes the record.
template <typename Make>
std::shared_future<void> hand_over(GraphicsDevice* device, const CompiledShader& shader, Make&& make) {
    const uint64_t key = program_key(shader);
    std::unique_ptr<AheadProgram> program;
    std::shared_future<void> done;
    {
        std::lock_guard<std::mutex> lock(gHandedOverMutex);
        auto found = gHandedOver.find(key);
        if (found != gHandedOver.end()) return ready(found->second) ? std::shared_future<void>{} : found->second;
        if (device->mCompileAheadPool == nullptr) return {};
        program = make();
        done = program->mDone.get_future().share();
        gHandedOver.emplace(key, done);
    }
    enqueue(*device->mCompileAheadPool, std::move(program), key);
    return done;
}

}  // namespace

void compile_ahead(ComputeShader* cs) {
    // Handed over before, here or by another device: waited for if not done yet.
    if (!cs->mDevice->mCompilesAtFirstRun || cs->mShader == nullptr || cs->mBinding.mLayout == nullptr) return;
    cs->mCompilingAhead = hand_over(cs->mDevice, *cs->mShader, [cs] {
        return ahead_program(*cs->mShader, cs->mBinding.mLayout->mSets, cs->mBinding.mStages);
    });
}

bool create_ahead(ComputeShader* cs) {
    GraphicsDevice* device = cs->mDevice;
    if (device->mCompilesAtFirstRun || device->mCompileAheadPool == nullptr) return false;
    if (!cs->mCreating.valid()) {
        auto program = std::make_unique<AheadProgram>();
        program->mCreateFor = cs;
        program->mName = cs->mShader->mDebugName.c_str();
        cs->mCreating = program->mDone.get_future().share();
        enqueue(*device->mCompileAheadPool, std::move(program), std::nullopt);
    }
    return true;
}

bool handed_over(const ComputeShader* cs) {
    if (cs == nullptr || cs->mShader == nullptr) return false;
    std::lock_guard<std::mutex> lock(gHandedOverMutex);
    return gHandedOver.count(program_key(*cs->mShader)) != 0;
}

void note_compiling_ahead(CommandBuffer* cmdb, ComputeShader* cs) {
    if (!cs->mCompilingAhead.valid()) return;
    if (ready(cs->mCompilingAhead)) {
        cs->mCompilingAhead = {};
        return;
    }
    cmdb->mCompileAheadWaits.push_back(cs->mCompilingAhead);
}

void wait_compile_ahead(CommandBuffer* cmdb) {
    if (cmdb->mCompileAheadWaits.empty()) return;
    engine_turn::DriverWork work;
    for (const std::shared_future<void>& done : cmdb->mCompileAheadWaits) done.wait();
    cmdb->mCompileAheadWaits.clear();
}

void stop_compile_ahead(GraphicsDevice* device) {
    CompileAheadPool* pool = device->mCompileAheadPool;
    if (pool == nullptr) return;
    device->mCompileAheadPool = nullptr;
    {
        std::lock_guard<std::mutex> lock(gPoolsMutex);
        gPoolOwners.erase(std::remove(gPoolOwners.begin(), gPoolOwners.end(), device), gPoolOwners.end());
    }
    std::deque<std::unique_ptr<AheadProgram>> takenBack;
    {
        std::lock_guard<std::mutex> lock(pool->mMutex);
        pool->mStopping = true;
        takenBack.swap(pool->mQueue);
    }
    pool->mWake.notify_all();
    {
        engine_turn::DriverWork work;
        for (std::thread& thread : pool->mThreads) thread.join();
    }
    {
        std::lock_guard<std::mutex> lock(gHandedOverMutex);
        for (uint64_t key : pool->mKeys) gHandedOver.erase(key);
    }
    for (const std::unique_ptr<AheadProgram>& program : takenBack) {
        // A pipeline of the device is made here instead; a program for the driver's cache is left
        // to the device's own first run.
        if (program->mCreateFor != nullptr) create_device_pipeline(program->mCreateFor);
        program->mDone.set_value();
    }
    delete pool;
}

}  // namespace vk_backend

void compile_ahead_hint(GraphicsDevice* device, const CompiledShader* program) {
    if (device == nullptr || program == nullptr || !device->mCompilesAtFirstRun ||
        !is_spirv_code(program->mCode.data(), program->mCode.size())) {
        return;
    }
    vk_backend::hand_over(device, *program, [program] {
        // The bindings as a pipeline of the program would reflect and group them.
        Allocator& allocator = *GraphicsAPI::get_allocator();
        BindingTable table(allocator);
        reflect_shader_bindings(program, table);
        Vector<DescriptorSetBindings> sets(allocator);
        vk_backend::group_bindings_by_set(table, sets);
        return vk_backend::ahead_program(*program, sets, VK_SHADER_STAGE_COMPUTE_BIT);
    });
}

bool compiling_ahead(const ComputeShader* shader) {
    return shader != nullptr && shader->mCompilingAhead.valid() && !vk_backend::ready(shader->mCompilingAhead);
}

void set_compile_ahead(GraphicsDevice* device, bool on) {
    if (device == nullptr) return;
    if (!on) {
        vk_backend::stop_compile_ahead(device);
        return;
    }
    if (device->mCompileAheadPool != nullptr) return;
    // On a driver that compiles at first run the helpers hand their work over through its cache.
    if (device->mCompilesAtFirstRun && !vk_backend::driver_cache_usable()) return;
    device->mCompileAheadPool = new CompileAheadPool(*device, vk_backend::compile_ahead_threads(available_cpu_count()));
    std::lock_guard<std::mutex> lock(vk_backend::gPoolsMutex);
    // Exit handlers run in the reverse order of their registration, the static destructors of the
    // driver and of the validation layer among them. Those libraries may have been unloaded with
    // the last device and loaded again for this one: the pools' handler is registered after them
    // again whenever a first pool starts, so that it runs before their teardown.
    if (vk_backend::gPoolOwners.empty()) std::atexit(vk_backend::stop_pools_at_exit);
    vk_backend::gPoolOwners.push_back(device);
}

}  // namespace qel
