// Compiling ahead (vk_compile_ahead.h): the pools of helper threads with their devices, the
// process's record of the programs handed over, what a helper does with a program, and the
// process's exit and fork around them.
#include "gpu/vk_compile_ahead.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <dirent.h>
#include <malloc.h>
#include <pthread.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "core/engine_turn.h"
#include "core/hash.h"
#include "core/platform.h"
#include "gpu/device_churn.h"
#include "gpu/graphics_api.h"
#include "gpu/pipeline_compilation.h"
#include "gpu/shader_library.h"
#include "gpu/vk_backend.h"
#include "gpu/vk_command_buffer.h"
#include "gpu/vk_device.h"
#include "gpu/vk_pipelines.h"

namespace qel {

// A compute program as a helper makes it again: plain data, copied at the first bind.
struct AheadProgram {
    std::string mName;  // the library's debug name, for QEL_PIPELINE_TRACE
    std::vector<uint32_t> mCode;
    std::string mEntryPoint;
    std::vector<std::vector<VkDescriptorSetLayoutBinding>> mSets;  // by set number, 0 to the highest used
    VkShaderStageFlags mStages = 0;
    std::promise<void> mDone;  // set when compiled, given up or taken back

    // The program's size, the order of the queue.
    size_t code_bytes() const { return mCode.size() * 4; }
};

namespace vk_backend {
namespace {

// A helper's device and what it keeps for every program: a command pool and a fence. Made and
// destroyed by the thread that starts and stops the pool, while none of its helpers runs.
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
        DeviceChurn churn;
        vkDeviceWaitIdle(mDevice);
        if (mFence != VK_NULL_HANDLE) vkDestroyFence(mDevice, mFence, nullptr);
        if (mCommandPool != VK_NULL_HANDLE) vkDestroyCommandPool(mDevice, mCommandPool, nullptr);
        vkDestroyDevice(mDevice, host_allocator());
        mDevice = VK_NULL_HANDLE;
        mFence = VK_NULL_HANDLE;
        mCommandPool = VK_NULL_HANDLE;
    }
};

}  // namespace
}  // namespace vk_backend

struct CompileAheadPool {
    // Makes a helper device for each thread the pool may run, like `owner`'s, on its instance: a
    // device is never made or destroyed while another thread of the module calls the driver
    // (gpu/device_churn.h), and a helper's thread calls it all along.
    CompileAheadPool(const GraphicsDevice& owner, uint32_t threads) : mMaxThreads(threads) {
        mThreads.reserve(threads);  // so that adding a thread can only fail at its start
        mDevices.reserve(threads);
        for (uint32_t i = 0; i < threads; ++i) mDevices.push_back(std::make_unique<vk_backend::HelperDevice>(owner));
    }

    const uint32_t mMaxThreads;
    // Thread i's device, destroyed with the pool once its threads are joined.
    std::vector<std::unique_ptr<vk_backend::HelperDevice>> mDevices;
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

// A device's pool. Its stop is taken by one thread (mStopping, set under the layer's lock); the
// record goes once that thread has joined the helpers.
struct RunningPool {
    const GraphicsDevice* mDevice;
    CompileAheadPool* mPool;
    bool mStopping;
};

// The layer's state, under its one lock. Never destroyed: a thread that still runs engine code
// when the process exits (a daemon thread of the interpreter) may reach it after the static
// destructors.
struct Layer {
    std::mutex mMutex;
    // Signalled when a pool's record goes. A pointer: a forked child takes a new one, as the
    // parent's threads that wait on this one do not exist there.
    std::condition_variable* mStopped = new std::condition_variable;
    std::vector<RunningPool> mPools;
    // The programs handed over, by key: compiled, given up or in the works. A pool's programs
    // leave the record when it stops, so that a later pool (a later device, which may use another
    // cache) takes them again.
    std::unordered_map<uint64_t, std::shared_future<void>> mHandedOver;
    bool mExiting = false;  // the exit handler ran: no pool starts any more

    // The exit handler's registration (sync_exit_handler); taken before mMutex, never inside it.
    std::mutex mRegistration;
    bool mRegistered = false;
    // The registration that stands: one removed before is run as it goes, and does nothing.
    std::atomic<uintptr_t> mGeneration{0};
};

Layer& layer() {
    static Layer* const state = new Layer;
    return *state;
}

// Under the layer's lock: the device's pool record, or null.
RunningPool* find_pool(Layer& l, const GraphicsDevice* device) {
    for (RunningPool& p : l.mPools) {
        if (p.mDevice == device) return &p;
    }
    return nullptr;
}

// Under the layer's lock: the device's pool if it takes programs, else null.
CompileAheadPool* taking_pool(Layer& l, const GraphicsDevice* device) {
    RunningPool* p = find_pool(l, device);
    return p != nullptr && !p->mStopping ? p->mPool : nullptr;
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

// How often a helper looks at its fence while the driver compiles.
constexpr std::chrono::milliseconds kFencePoll{1};

// Waits for the fence of a helper's dispatch while the driver's queue thread compiles its program
// (up to seconds): each look at the fence is a driver call of its own, so that a device can be
// made or destroyed between them (a wait inside the driver would hold that off for the whole
// compilation). False when the fence cannot be read.
bool wait_for_compilation(VkDevice device, VkFence fence) {
    for (;;) {
        VkResult status;
        {
            DriverCalls calls;
            status = vkGetFenceStatus(device, fence);
        }
        if (status != VK_NOT_READY) return status == VK_SUCCESS;
        std::this_thread::sleep_for(kFencePoll);
    }
}

// Makes the program's pipeline on the helper's device and runs a dispatch of no workgroups with
// its sets bound (unwritten: every binding is partially bound) and zero constants: the driver
// compiles the program for it. False when anything could not be made.
bool compile_on_helper(HelperDevice& helper, const AheadProgram& program) {
    // The driver calls are made in a DriverCalls scope (gpu/device_churn.h), which the wait for the
    // compilation leaves: a device may be made meanwhile. Opened before the objects, closed after
    // their destruction.
    std::optional<DriverCalls> calls(std::in_place);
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
    calls.reset();
    const bool done = wait_for_compilation(o.mDevice, helper.mFence);
    calls.emplace();
    if (!done) vkDeviceWaitIdle(o.mDevice);  // nothing is freed while the queue may still read it
    vkResetFences(o.mDevice, 1, &helper.mFence);
    return done;
}

// A helper thread: compiles programs on its device (the pool's device `index`) until the pool
// stops. When no program has come for kHelperLinger it gives the compiler's working memory back:
// a frame's programs come together. Its device stays with the pool: a device made or destroyed
// here would change the driver's records while other threads call it (gpu/device_churn.h).
void helper_thread(CompileAheadPool* pool, size_t index) {
    mark_compile_ahead_helper_thread();
    HelperDevice& helper = *pool->mDevices[index];
    bool worked = false;  // since the memory was last given back
    for (;;) {
        std::unique_ptr<AheadProgram> program;
        {
            std::unique_lock<std::mutex> lock(pool->mMutex);
            ++pool->mIdle;
            const auto has_work = [pool] { return pool->mStopping || !pool->mQueue.empty(); };
            if (!pool->mWake.wait_for(lock, kHelperLinger, has_work)) {
                lock.unlock();
                if (worked) {
                    // The compiler's working memory went to this thread's heap arena.
                    malloc_trim(0);
                    worked = false;
                }
                lock.lock();
                pool->mWake.wait(lock, has_work);
            }
            --pool->mIdle;
            // The programs still queued at a stop are taken back by stop_pool.
            if (pool->mStopping) break;
            // The largest program first: the first frame waits for the one that ends last.
            auto largest = std::max_element(pool->mQueue.begin(), pool->mQueue.end(), [](const auto& a, const auto& b) {
                return a->code_bytes() < b->code_bytes();
            });
            program = std::move(*largest);
            pool->mQueue.erase(largest);
        }
        try {
            const auto start = std::chrono::steady_clock::now();
            bool compiled = false;
            if (helper.usable()) {
                compiled = compile_on_helper(helper, *program);
                worked = true;
            }
            if (pipeline_trace_on()) {
                // From the pipeline's creation to the dispatch's end.
                const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
                trace_pipeline(compiled ? "compute-ahead" : "compute-ahead-failed", program->mName.c_str(), "",
                               took.count());
            }
        } catch (const std::exception&) {
            // No memory for the helper's objects: the program is given up as a failed
            // compilation is, and its device's queue compiles it.
        }
        program->mDone.set_value();
    }
}

// Mesa's reading of a boolean variable whose default is false (debug_get_bool_option): "1", and
// "y", "yes", "t", "true" in any case, are true; anything else, or unset, is false.
bool mesa_true(const char* value) {
    if (value == nullptr) return false;
    for (const char* yes : {"1", "y", "yes", "t", "true"}) {
        if (strcasecmp(value, yes) == 0) return true;
    }
    return false;
}

bool is_folder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool writable(const std::string& path) { return access(path.c_str(), W_OK) == 0; }

// The folder Mesa keeps its shader cache in, as it reads its variables (an empty value counts as
// set): MESA_SHADER_CACHE_DIR, else the older MESA_GLSL_CACHE_DIR, else XDG_CACHE_HOME, else
// $HOME/.cache, else the user's home from the password database; under it the subfolder of the
// cache's kind (MESA_DISK_CACHE_SINGLE_FILE, then MESA_DISK_CACHE_MULTI_FILE, else the database
// of parts). Empty when there is none.
std::string mesa_cache_folder(const char*& kind) {
    kind = mesa_true(std::getenv("MESA_DISK_CACHE_SINGLE_FILE"))  ? "mesa_shader_cache_sf"
           : mesa_true(std::getenv("MESA_DISK_CACHE_MULTI_FILE")) ? "mesa_shader_cache"
                                                                  : "mesa_shader_cache_db";
    std::string base;
    if (const char* dir = secure_getenv("MESA_SHADER_CACHE_DIR")) {
        base = dir;
    } else if (const char* old = secure_getenv("MESA_GLSL_CACHE_DIR")) {
        base = old;
    } else if (const char* xdg = secure_getenv("XDG_CACHE_HOME")) {
        base = xdg;
    } else if (const char* home = std::getenv("HOME")) {
        base = std::string(home) + "/.cache";
    } else {
        passwd entry;
        passwd* found = nullptr;
        char buffer[4096];
        if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return {};
        base = std::string(found->pw_dir) + "/.cache";
    }
    return base + "/" + kind;
}

// The database of parts (Mesa's default): the index and every part's two files, which the driver
// made when the device was made and writes into; a new file in the folder is not needed.
bool database_writable(const std::string& folder) {
    if (!writable(folder + "/index")) return false;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return false;
    uint32_t parts = 0;
    bool all = true;
    while (const dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "part", 4) != 0) continue;
        const std::string part = folder + "/" + entry->d_name;
        all = all && writable(part + "/mesa_cache.db") && writable(part + "/mesa_cache.idx");
        ++parts;
    }
    closedir(dir);
    return all && parts > 0;
}

// A file made and removed again in the folder (the other kinds make files in it as they go).
bool file_can_be_made(const std::string& folder) {
    std::string probe = folder + "/.qel_probe_XXXXXX";
    const int file = mkstemp(probe.data());
    if (file < 0) return false;
    close(file);
    unlink(probe.c_str());
    return true;
}

}  // namespace

bool driver_cache_usable() {
    // Mesa keeps no cache for a process whose effective user or group is not its real one.
    if (geteuid() != getuid() || getegid() != getgid()) return false;
    const char* disable = std::getenv("MESA_SHADER_CACHE_DISABLE");
    if (disable == nullptr) disable = std::getenv("MESA_GLSL_CACHE_DISABLE");
    if (mesa_true(disable)) return false;
    const char* kind = nullptr;
    const std::string folder = mesa_cache_folder(kind);
    // The driver made the folder with the device, if it could.
    if (folder.empty() || !is_folder(folder)) return false;
    const bool files = std::strcmp(kind, "mesa_shader_cache_db") == 0 ? database_writable(folder)
                                                                       : file_can_be_made(folder);
    // A full disk takes nothing either.
    struct statvfs space;
    return files && statvfs(folder.c_str(), &space) == 0 &&
           uint64_t(space.f_bavail) * space.f_frsize >= kDriverCacheRoom;
}

namespace {

// Queues a program for the pool's threads, with a thread more when none is free and the pool may
// have one; `key`: the record's, dropped with the pool. False, with nothing queued, when no thread
// runs to take it and none can be started. Under the layer's lock.
bool enqueue(CompileAheadPool& pool, std::unique_ptr<AheadProgram> program, uint64_t key) {
    std::lock_guard<std::mutex> lock(pool.mMutex);
    pool.mKeys.push_back(key);
    pool.mQueue.push_back(std::move(program));
    if (pool.mQueue.size() > pool.mIdle && pool.mThreads.size() < pool.mMaxThreads) {
        try {
            pool.mThreads.emplace_back(helper_thread, &pool, pool.mThreads.size());
        } catch (const std::system_error&) {
            if (pool.mThreads.empty()) {
                pool.mQueue.pop_back();
                return false;
            }
        }
    }
    pool.mWake.notify_one();
    return true;
}

// Stops a pool whose stop the calling thread took: its helpers end the programs they compile and
// are joined, the programs they had not started are taken back (their waiters go on, and the
// device's own queue compiles them), and its record goes.
void stop_pool(const GraphicsDevice* device, CompileAheadPool* pool) {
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
    for (const std::unique_ptr<AheadProgram>& program : takenBack) program->mDone.set_value();
    const std::vector<uint64_t> keys = std::move(pool->mKeys);
    delete pool;
    Layer& l = layer();
    {
        std::lock_guard<std::mutex> lock(l.mMutex);
        for (uint64_t key : keys) l.mHandedOver.erase(key);
        l.mPools.erase(std::find_if(l.mPools.begin(), l.mPools.end(),
                                    [device](const RunningPool& p) { return p.mDevice == device; }));
        l.mStopped->notify_all();
    }
}

// How long the exit handler waits for the pools other threads are stopping: a helper ends the
// program it compiles first, a few seconds for the largest.
constexpr std::chrono::seconds kExitWait{30};

// The handle of the layer's exit registration, which __cxa_finalize removes.
char gExitHandle;

// At the process's exit: stops every pool (a device left running: an object kept to the
// interpreter's exit, or a daemon thread's), and waits for those other threads are stopping, so
// that no helper compiles or gives its device back during the driver's, the validation layer's and
// the compiler's teardown after it. No pool starts afterwards. In a forked child there is none.
void stop_pools_at_exit(void* generation) {
    Layer& l = layer();
    if (reinterpret_cast<uintptr_t>(generation) != l.mGeneration.load()) return;  // removed
    std::vector<RunningPool> taken;
    {
        std::lock_guard<std::mutex> lock(l.mMutex);
        l.mExiting = true;
        for (RunningPool& p : l.mPools) {
            if (p.mStopping) continue;
            p.mStopping = true;
            taken.push_back(p);
        }
    }
    for (const RunningPool& p : taken) stop_pool(p.mDevice, p.mPool);
    std::unique_lock<std::mutex> lock(l.mMutex);
    l.mStopped->wait_for(lock, kExitWait, [&l] { return l.mPools.empty(); });
}

// Keeps the exit handler registered while a pool runs, and last: exit handlers run in the reverse
// order of their registration, the static destructors of the driver and of the validation layer
// among them, and those libraries are unloaded with the last device and loaded again (registering
// theirs again) with the next. So the handler is registered when a first pool starts, after its
// device loaded them, and removed when the last pool stops, before they are unloaded: one
// registration at most, and the process's list of exit handlers does not grow with start-ups (a
// registration left behind would keep the slots of every later library registration in use).
void sync_exit_handler() {
    Layer& l = layer();
    std::lock_guard<std::mutex> registration(l.mRegistration);
    bool wanted = false;
    {
        std::lock_guard<std::mutex> lock(l.mMutex);
        if (l.mExiting) return;
        wanted = !l.mPools.empty();
    }
    if (wanted == l.mRegistered) return;
    const uintptr_t generation = l.mGeneration.fetch_add(1) + 1;
    if (l.mRegistered) abi::__cxa_finalize(&gExitHandle);  // runs the one removed, which does nothing
    l.mRegistered = wanted && abi::__cxa_atexit(stop_pools_at_exit, reinterpret_cast<void*>(generation),
                                                &gExitHandle) == 0;
}

// Around a fork: the layer's state is whole in the child. The child has none of the parent's
// helper threads: it forgets the parent's pools and the programs they took, and never joins,
// signals or frees them; a device it makes may start a pool of its own.
void before_fork() {
    Layer& l = layer();
    l.mRegistration.lock();
    l.mMutex.lock();
}
void after_fork_in_parent() {
    Layer& l = layer();
    l.mMutex.unlock();
    l.mRegistration.unlock();
}
void after_fork_in_child() {
    Layer& l = layer();
    l.mPools.clear();
    l.mHandedOver.clear();
    l.mStopped = new std::condition_variable;
    l.mMutex.unlock();
    l.mRegistration.unlock();
}

// Hands `shader` to the device's pool unless it was handed over before: the compilation to wait
// for (empty when it is done, or when nothing was handed over: no pool, or no memory for the
// record). `make` makes the record.
template <typename Make>
std::shared_future<void> hand_over(const GraphicsDevice* device, const CompiledShader& shader, Make&& make) {
    const uint64_t key = program_key(shader);
    Layer& l = layer();
    std::lock_guard<std::mutex> lock(l.mMutex);
    auto found = l.mHandedOver.find(key);
    if (found != l.mHandedOver.end()) return ready(found->second) ? std::shared_future<void>{} : found->second;
    CompileAheadPool* pool = taking_pool(l, device);
    if (pool == nullptr) return {};
    try {
        std::unique_ptr<AheadProgram> program = make();
        std::shared_future<void> done = program->mDone.get_future().share();
        l.mHandedOver.emplace(key, done);
        if (enqueue(*pool, std::move(program), key)) return done;
    } catch (const std::bad_alloc&) {
    }
    l.mHandedOver.erase(key);
    return {};
}

}  // namespace

uint32_t compile_ahead_threads(uint32_t cpus) {
    return std::min(cpus > 1 ? cpus - 1 : 1u, kMaxCompileAheadThreads);
}

void compile_ahead(ComputeShader* cs) {
    // Handed over before, here or by another device: waited for if not done yet.
    if (!cs->mDevice->mCompilesAtFirstRun || cs->mShader == nullptr || cs->mBinding.mLayout == nullptr) return;
    cs->mCompilingAhead = hand_over(cs->mDevice, *cs->mShader, [cs] {
        return ahead_program(*cs->mShader, cs->mBinding.mLayout->mSets, cs->mBinding.mStages);
    });
}

bool handed_over(const ComputeShader* cs) {
    if (cs == nullptr || cs->mShader == nullptr) return false;
    Layer& l = layer();
    std::lock_guard<std::mutex> lock(l.mMutex);
    return l.mHandedOver.count(program_key(*cs->mShader)) != 0;
}

bool compiles_ahead(const GraphicsDevice* device) {
    Layer& l = layer();
    std::lock_guard<std::mutex> lock(l.mMutex);
    return taking_pool(l, device) != nullptr;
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
    Layer& l = layer();
    CompileAheadPool* pool = nullptr;
    {
        std::unique_lock<std::mutex> lock(l.mMutex);
        RunningPool* p = find_pool(l, device);
        if (p == nullptr) return;
        if (p->mStopping) {
            // The exit handler stops it: the device is not destroyed under its helpers.
            l.mStopped->wait(lock, [&l, device] { return find_pool(l, device) == nullptr; });
            return;
        }
        p->mStopping = true;
        pool = p->mPool;
    }
    stop_pool(device, pool);
    sync_exit_handler();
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
    // The helpers hand their work over through the driver's shader cache: a driver that compiles
    // at first run, and a cache that keeps what they compile.
    if (!device->mCompilesAtFirstRun || !vk_backend::driver_cache_usable()) return;
    vk_backend::Layer& l = vk_backend::layer();
    static const bool forkAware = pthread_atfork(vk_backend::before_fork, vk_backend::after_fork_in_parent,
                                                 vk_backend::after_fork_in_child) == 0;
    if (!forkAware) return;  // a child could not tell its parent's pools from its own
    {
        std::lock_guard<std::mutex> lock(l.mMutex);
        if (l.mExiting || vk_backend::find_pool(l, device) != nullptr) return;
    }
    // The helpers' devices are made here, on the thread that starts the pool, before any helper
    // runs; outside the layer's lock, as making them waits for other threads' driver calls.
    std::unique_ptr<CompileAheadPool> pool;
    try {
        pool = std::make_unique<CompileAheadPool>(*device, vk_backend::compile_ahead_threads(available_cpu_count()));
    } catch (const std::bad_alloc&) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(l.mMutex);
        // The device's own thread starts its pool; the exit may have come meanwhile.
        if (l.mExiting || vk_backend::find_pool(l, device) != nullptr) return;
        try {
            l.mPools.push_back({device, pool.get(), false});
            pool.release();
        } catch (const std::bad_alloc&) {
            return;
        }
    }
    vk_backend::sync_exit_handler();
}

}  // namespace qel
