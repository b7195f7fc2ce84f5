// Compute pipelines on lavapipe: binding by name, the descriptor-set ring, refused creations, time
// queries, and compiling ahead.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/platform.h"
#include "gpu/device_churn.h"
#include "gpu/graphics_api.h"
#include "gpu/pipeline_compilation.h"
#include "gpu/vk_command_buffer.h"
#include "gpu/vk_compile_ahead.h"
#include "gpu/vk_pipelines.h"
#include "gpu/vk_time_query.h"
#include "shader_gpu_test.h"

using namespace qel;
using qel::test::assert_line;

namespace {

struct TestCB {
    uint32_t count;
    float scale;
    uint32_t textureCount;
    uint32_t pad;
};

class ComputeTest : public test::ShaderGpuTest {
protected:
    std::vector<float> read_gpu_floats(GraphicsBuffer* buffer, uint32_t count) { return read_gpu<float>(buffer, count); }

    // A 1 x 1 RGBA32 float texture whose red is `red`, uploaded or (`cleared`) cleared to it: a
    // shader reading a cleared texture, which keeps its layout, waits for the clear.
    Texture* texel_texture(float red, bool cleared = false) {
        const float4 clear(0, 0, 0, 0);
        Texture* texture = GraphicsAPI::create_texture(mDevice, ETextureType::Tex2D, 1, 1, 1, 1, false,
                                                       ETextureFormat::RGBA32_Float, &clear, ETextureVideoFlags::None, "texel");
        const float texel[4] = {red, 0, 0, 1};
        if (cleared) {
            const float4 colour(red, 0, 0, 1);
            GraphicsAPI::cmdb_clear_render_texture(mCmdb, texture, &colour);
        } else {
            GraphicsAPI::cmdb_copy_buffer_to_texture(mCmdb, upload_buffer(texel, sizeof texel), 0, texture);
        }
        return texture;
    }

    // The bindings program over 100 values with every kind of binding set, its results checked.
    void expect_bindings_read(ComputeShader* shader) {
        constexpr uint32_t kCount = 100;
        const TestCB constants{kCount, 2.0f, 3, 0};
        ConstantBuffer* cb = GraphicsAPI::create_constant_buffer(mDevice, sizeof constants, EConstantBufferType::HostVisible);
        GraphicsAPI::set_constant_buffer_data(cb, &constants, sizeof constants);
        std::vector<float> values(kCount);
        for (uint32_t i = 0; i < kCount; ++i) values[i] = float(i);
        GraphicsBuffer* input = upload_buffer(values.data(), kCount * 4);
        GraphicsBuffer* output = GraphicsAPI::create_buffer(mDevice, kCount * 4, 4, EBufferType::GPU, EBufferFlags::None, "out");
        Texture* textures[4] = {texel_texture(10, /* cleared= */ true), texel_texture(20), texel_texture(30),
                                texel_texture(40)};
        const SamplerDesc samplerDesc{};
        Sampler* sampler = GraphicsAPI::create_sampler(mDevice, &samplerDesc);
        // Exactly the one float the shader reads, on the heap: a push that read the whole 64-byte
        // range from it would be an over-read under the sanitizer.
        const std::vector<float> push(1, 0.5f);

        GraphicsAPI::cmdb_set_compute_shader_cbuffer(mCmdb, shader, "_TestCB", cb);
        dispatch_bindings(shader, input, output, textures, 3, sampler, push.data(), kCount);
        EXPECT_TRUE(shader->mCompiled);
        EXPECT_NE(shader->mPipeline, VK_NULL_HANDLE);
        const std::vector<float> results = read_gpu_floats(output, kCount);
        for (uint32_t i = 0; i < kCount; ++i) {
            EXPECT_FLOAT_EQ(results[i], float(i) * 2.0f + 10.0f * float(i % 3 + 1) + 0.5f) << i;
        }
        expect_clean_log();

        GraphicsAPI::destroy_sampler(sampler);
        for (Texture* t : textures) GraphicsAPI::destroy_texture(t);
        GraphicsAPI::destroy_buffer(output);
        GraphicsAPI::destroy_constant_buffer(cb);
    }

    // The bindings program's storage buffers, textures (`bindless` of them in the unsized array),
    // sampler and push constant bound (its constants are the caller's), dispatched over `count`.
    void dispatch_bindings(ComputeShader* shader, GraphicsBuffer* input, GraphicsBuffer* output, Texture** textures,
                           uint32_t bindless, Sampler* sampler, const float* push, uint32_t count) {
        GraphicsAPI::cmdb_set_compute_shader_buffer(mCmdb, shader, "_InputBuffer", input);
        GraphicsAPI::cmdb_set_compute_shader_buffer(mCmdb, shader, "_OutputBuffer", output);
        GraphicsAPI::cmdb_set_compute_shader_bindless_textures(mCmdb, shader, "_BindlessTextures", textures, bindless);
        GraphicsAPI::cmdb_set_compute_shader_bindless_textures(mCmdb, shader, "_FixedTextures", textures, 4);
        GraphicsAPI::cmdb_set_compute_shader_sampler(mCmdb, shader, "_PointSampler", sampler);
        GraphicsAPI::cmdb_set_compute_shader_constants(mCmdb, shader, push, sizeof(float));
        GraphicsAPI::cmdb_dispatch(mCmdb, shader, (count + 63) / 64, 1, 1, true);
    }
};


}  // namespace

// Also on a device that compiles its pipelines on first use: nothing is compiled at creation, the
// first dispatch compiles the pipeline, and the results are the same.
TEST_F(ComputeTest, dispatch_reads_every_kind_of_binding) {
    for (const bool onFirstUse : {false, true}) {
        SCOPED_TRACE(onFirstUse ? "compiled on first use" : "compiled at creation");
        set_pipelines_on_first_use(mDevice, onFirstUse);
        ComputeShader* shader = GraphicsAPI::create_compute_shader(mDevice, program(test::kBindingsCompute));
        set_pipelines_on_first_use(mDevice, false);
        ASSERT_NE(shader, nullptr);
        EXPECT_EQ(shader->mCompiled, !onFirstUse);
        EXPECT_EQ(shader->mPipeline == VK_NULL_HANDLE, onFirstUse);
        expect_bindings_read(shader);
        GraphicsAPI::destroy_compute_shader(shader);
    }
}

namespace {

// A device that compiles ahead (gpu/vk_compile_ahead.h), with a driver shader cache of its own, so
// that no program is compiled before the test.
class CompileAheadTest : public ComputeTest {
protected:
    void SetUp() override {
        char folder[] = "/tmp/qel_shader_cache_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        mCacheDir = folder;
        if (const char* previous = std::getenv(kCacheVariable)) mPreviousCacheDir = previous;
        setenv(kCacheVariable, folder, 1);
        ComputeTest::SetUp();
        set_pipelines_on_first_use(mDevice, true);
    }
    void TearDown() override {
        ComputeTest::TearDown();
        if (mPreviousCacheDir.empty()) {
            unsetenv(kCacheVariable);
        } else {
            setenv(kCacheVariable, mPreviousCacheDir.c_str(), 1);
        }
        std::filesystem::remove_all(mCacheDir);
    }

    static constexpr const char* kCacheVariable = "MESA_SHADER_CACHE_DIR";
    std::string mCacheDir;
    std::string mPreviousCacheDir;
};

}  // namespace

// The program is handed to a helper at its first bind (on a driver that compiles at first run),
// the submission waits for it, and the dispatch reads what it reads without the helper.
TEST_F(CompileAheadTest, a_dispatch_runs_the_program_a_helper_compiled) {
    set_compile_ahead(mDevice, true);
    ComputeShader* shader = GraphicsAPI::create_compute_shader(mDevice, program(test::kBindingsCompute));
    ASSERT_NE(shader, nullptr);
    EXPECT_FALSE(vk_backend::handed_over(shader));
    expect_bindings_read(shader);
    EXPECT_EQ(vk_backend::handed_over(shader), mDevice->mCompilesAtFirstRun);
    EXPECT_FALSE(compiling_ahead(shader));
    EXPECT_TRUE(mCmdb->mCompileAheadWaits.empty());
    GraphicsAPI::destroy_compute_shader(shader);
}

// A program of the library handed over before any pipeline of it exists (compile_ahead_hint): the
// pipeline made later takes that compilation, and its dispatch reads what it reads without it.
TEST_F(CompileAheadTest, a_program_handed_over_before_its_pipeline_is_taken_at_the_first_bind) {
    set_compile_ahead(mDevice, true);
    compile_ahead_hint(mDevice, nullptr);
    compile_ahead_hint(mDevice, program(test::kBindingsCompute));
    ComputeShader* shader = GraphicsAPI::create_compute_shader(mDevice, program(test::kBindingsCompute));
    ASSERT_NE(shader, nullptr);
    EXPECT_EQ(vk_backend::handed_over(shader), mDevice->mCompilesAtFirstRun);
    expect_bindings_read(shader);
    EXPECT_FALSE(compiling_ahead(shader));
    GraphicsAPI::destroy_compute_shader(shader);
}

// A pool stopped with programs handed over: what it had not started is taken back, nothing waits
// for it, the records are gone (a later pool takes the programs again), and the device compiles
// and runs the programs itself.
TEST_F(CompileAheadTest, stopping_takes_back_what_was_handed_over) {
    set_compile_ahead(mDevice, true);
    std::vector<ComputeShader*> shaders;
    for (uint32_t index : {test::kBindingsCompute, test::kFillCompute, test::kTransformCompute}) {
        shaders.push_back(GraphicsAPI::create_compute_shader(mDevice, program(index)));
    }
    for (uint32_t i = 0; i < test::kRecordRoundTripCount; ++i) {
        shaders.push_back(GraphicsAPI::create_compute_shader(mDevice, program(test::kFirstRecordRoundTrip + i)));
    }
    for (ComputeShader* shader : shaders) {
        ASSERT_NE(shader, nullptr);
        compile_now(shader);
        EXPECT_EQ(vk_backend::handed_over(shader), mDevice->mCompilesAtFirstRun);
    }
    set_compile_ahead(mDevice, false);
    for (ComputeShader* shader : shaders) {
        EXPECT_FALSE(compiling_ahead(shader));
        EXPECT_FALSE(vk_backend::handed_over(shader));
    }
    expect_bindings_read(shaders[0]);
    for (ComputeShader* shader : shaders) GraphicsAPI::destroy_compute_shader(shader);
}

namespace {

// Sets the variables for the scope in order (null: unset), and puts back what was there.
class ScopedEnvironment {
public:
    using Values = std::vector<std::pair<const char*, const char*>>;
    explicit ScopedEnvironment(const Values& values) {
        for (const auto& [name, value] : values) {
            const char* before = std::getenv(name);
            mSaved.push_back({name, before != nullptr, before != nullptr ? before : ""});
            if (value != nullptr) {
                setenv(name, value, 1);
            } else {
                unsetenv(name);
            }
        }
    }
    ~ScopedEnvironment() {
        for (auto s = mSaved.rbegin(); s != mSaved.rend(); ++s) {
            if (s->mSet) {
                setenv(s->mName.c_str(), s->mValue.c_str(), 1);
            } else {
                unsetenv(s->mName.c_str());
            }
        }
    }

private:
    struct Saved {
        std::string mName;
        bool mSet;
        std::string mValue;
    };
    std::vector<Saved> mSaved;
};

// The files Mesa's database cache holds in `folder` (an index, and two files a part).
void make_database_cache(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder / "part0");
    for (const char* file : {"index", "part0/mesa_cache.db", "part0/mesa_cache.idx"}) {
        std::FILE* f = std::fopen((folder / file).c_str(), "w");
        ASSERT_NE(f, nullptr) << file;
        std::fclose(f);
    }
}

}  // namespace

// Whether the driver's cache keeps what helpers compile, as Mesa reads its variables: a boolean
// is true only for "1", "y", "yes", "t", "true" (any case); MESA_SHADER_CACHE_DISABLE, when set,
// decides over the older MESA_GLSL_CACHE_DISABLE; the folder is MESA_SHADER_CACHE_DIR, else
// MESA_GLSL_CACHE_DIR, else XDG_CACHE_HOME, else $HOME/.cache, under it the subfolder of the
// cache's kind, which the driver made with the device (here: the database in the fixture's folder).
TEST_F(CompileAheadTest, the_cache_counts_where_the_driver_keeps_what_helpers_compile) {
    const std::filesystem::path root = mCacheDir;
    make_database_cache(root / "home/.cache/mesa_shader_cache_db");
    make_database_cache(root / "partless/mesa_shader_cache_db");
    std::filesystem::remove(root / "partless/mesa_shader_cache_db/part0/mesa_cache.idx");
    const std::string cache = mCacheDir, home = (root / "home").string(), partless = (root / "partless").string();
    const std::string file = (root / "home/.cache/mesa_shader_cache_db/index").string();
    const char* none = nullptr;
    const struct Case {
        ScopedEnvironment::Values variables;
        bool usable;
    } cases[] = {
        {{}, true},
        {{{"MESA_SHADER_CACHE_DISABLE", "1"}}, false},
        {{{"MESA_SHADER_CACHE_DISABLE", "y"}}, false},
        {{{"MESA_SHADER_CACHE_DISABLE", "Yes"}}, false},
        {{{"MESA_SHADER_CACHE_DISABLE", "t"}}, false},
        {{{"MESA_SHADER_CACHE_DISABLE", "TRUE"}}, false},
        {{{"MESA_SHADER_CACHE_DISABLE", "0"}}, true},
        {{{"MESA_SHADER_CACHE_DISABLE", "n"}}, true},
        {{{"MESA_SHADER_CACHE_DISABLE", "false"}}, true},
        {{{"MESA_SHADER_CACHE_DISABLE", ""}}, true},
        {{{"MESA_SHADER_CACHE_DISABLE", "on"}}, true},
        {{{"MESA_GLSL_CACHE_DISABLE", "t"}}, false},
        {{{"MESA_GLSL_CACHE_DISABLE", "f"}}, true},
        {{{"MESA_GLSL_CACHE_DISABLE", "1"}, {"MESA_SHADER_CACHE_DISABLE", "0"}}, true},
        {{{"MESA_GLSL_CACHE_DISABLE", "1"}, {"MESA_SHADER_CACHE_DISABLE", ""}}, true},
        {{{kCacheVariable, "/proc/qel_no_such_folder"}}, false},
        {{{kCacheVariable, none}, {"MESA_GLSL_CACHE_DIR", cache.c_str()}}, true},
        {{{kCacheVariable, none}, {"MESA_GLSL_CACHE_DIR", "/proc/qel_no_such_folder"}}, false},
        {{{kCacheVariable, none}, {"XDG_CACHE_HOME", cache.c_str()}, {"HOME", "/proc/qel_no_such_folder"}}, true},
        {{{kCacheVariable, none}, {"XDG_CACHE_HOME", none}, {"HOME", home.c_str()}}, true},
        {{{kCacheVariable, none}, {"XDG_CACHE_HOME", none}, {"HOME", cache.c_str()}}, false},
        {{{kCacheVariable, partless.c_str()}}, false},
        {{{kCacheVariable, file.c_str()}}, false},
        // The other kinds of cache live in folders of their own, which the driver made for none.
        {{{"MESA_DISK_CACHE_MULTI_FILE", "1"}}, false},
        {{{"MESA_DISK_CACHE_SINGLE_FILE", "true"}}, false},
        {{{"MESA_DISK_CACHE_MULTI_FILE", "x"}}, true},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const auto& [name, value] : c.variables) {
            trace += std::string(name) + "=" + (value != nullptr ? value : "(unset)") + " ";
        }
        SCOPED_TRACE(trace);
        ScopedEnvironment::Values values = {{"MESA_SHADER_CACHE_DISABLE", none},   {"MESA_GLSL_CACHE_DISABLE", none},
                                            {"MESA_GLSL_CACHE_DIR", none},         {"MESA_DISK_CACHE_MULTI_FILE", none},
                                            {"MESA_DISK_CACHE_SINGLE_FILE", none}};
        values.insert(values.end(), c.variables.begin(), c.variables.end());
        const ScopedEnvironment environment(values);
        EXPECT_EQ(vk_backend::driver_cache_usable(), c.usable);
        // No pool where the cache keeps nothing: the device compiles everything itself.
        set_compile_ahead(mDevice, true);
        EXPECT_EQ(vk_backend::compiles_ahead(mDevice), c.usable && mDevice->mCompilesAtFirstRun);
        set_compile_ahead(mDevice, false);
    }
    // The multi-file cache's folder, once there, takes a new file.
    std::filesystem::create_directories(root / "mesa_shader_cache");
    const ScopedEnvironment multi(ScopedEnvironment::Values{{"MESA_DISK_CACHE_MULTI_FILE", "1"}});
    EXPECT_TRUE(vk_backend::driver_cache_usable());
}

// On a driver that compiles at creation (played here by a device record that says so) the
// driver's cache is not how the device gets a program: no pool starts, and compile_now makes the
// pipeline at once, on the calling thread.
TEST_F(CompileAheadTest, on_a_driver_that_compiles_at_creation_no_pool_starts) {
    mDevice->mCompilesAtFirstRun = false;
    set_compile_ahead(mDevice, true);
    EXPECT_FALSE(vk_backend::compiles_ahead(mDevice));
    ComputeShader* shader = GraphicsAPI::create_compute_shader(mDevice, program(test::kBindingsCompute));
    ASSERT_NE(shader, nullptr);
    compile_now(shader);
    EXPECT_TRUE(shader->mCompiled);
    EXPECT_NE(shader->mPipeline, VK_NULL_HANDLE);
    EXPECT_FALSE(vk_backend::handed_over(shader));
    expect_bindings_read(shader);
    GraphicsAPI::destroy_compute_shader(shader);
}

namespace {

// Allocations on threads other than the one that armed it fail while armed: a helper thread's
// first allocation for a program is its helper device's record, or the program's objects.
std::atomic<bool> gFailOtherThreads{false};
std::thread::id gArmingThread;

void* allocate(std::size_t size) {
    if (gFailOtherThreads.load(std::memory_order_acquire) && std::this_thread::get_id() != gArmingThread) {
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// A helper thread whose allocation fails gives its program up as a failed compilation does:
// the process goes on, nothing waits for the program, and the device's queue compiles and runs it.
TEST_F(CompileAheadTest, a_helper_whose_allocation_fails_gives_its_program_up) {
    if (!mDevice->mCompilesAtFirstRun) GTEST_SKIP() << "the driver compiles at creation";
    set_compile_ahead(mDevice, true);
    ComputeShader* shader = GraphicsAPI::create_compute_shader(mDevice, program(test::kBindingsCompute));
    ASSERT_NE(shader, nullptr);
    gArmingThread = std::this_thread::get_id();
    gFailOtherThreads = true;
    compile_now(shader);
    EXPECT_TRUE(vk_backend::handed_over(shader));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (compiling_ahead(shader) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    gFailOtherThreads = false;
    EXPECT_FALSE(compiling_ahead(shader));
    expect_bindings_read(shader);
    GraphicsAPI::destroy_compute_shader(shader);
}

namespace {

// The exit registrations the test program's own code makes (the engine is linked into it), by the
// handle they are made under, less those removed again: passed on to the C library.
std::mutex gRegistrationsMutex;
std::map<void*, int>* gRegistrations = nullptr;

int live_registrations() {
    std::lock_guard<std::mutex> lock(gRegistrationsMutex);
    int live = 0;
    if (gRegistrations != nullptr) {
        for (const auto& [handle, count] : *gRegistrations) live += count;
    }
    return live;
}

}  // namespace

extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* handle) {
    using Register = int (*)(void (*)(void*), void*, void*);
    static const Register next = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "__cxa_atexit"));
    {
        std::lock_guard<std::mutex> lock(gRegistrationsMutex);
        if (gRegistrations == nullptr) gRegistrations = new std::map<void*, int>;
        ++(*gRegistrations)[handle];
    }
    return next(function, argument, handle);
}

extern "C" void __cxa_finalize(void* handle) {
    using Finalize = void (*)(void*);
    static const Finalize next = reinterpret_cast<Finalize>(dlsym(RTLD_NEXT, "__cxa_finalize"));
    {
        std::lock_guard<std::mutex> lock(gRegistrationsMutex);
        if (gRegistrations != nullptr && handle != nullptr) gRegistrations->erase(handle);
    }
    next(handle);
}

// A pool registers the exit handler that stops it at the process's exit, and takes it back when
// it stops: start-up/shutdown cycles leave no registration behind (each would keep the slots of
// the driver's later registrations, so that the process's list of exit handlers grew).
TEST_F(CompileAheadTest, start_and_stop_cycles_leave_no_exit_registration_behind) {
    if (!mDevice->mCompilesAtFirstRun) GTEST_SKIP() << "the driver compiles at creation";
    const auto cycle = [&](int during) {
        GraphicsDevice* device = GraphicsAPI::create_device(EDeviceSelection::Best, 0);
        ASSERT_NE(device, nullptr);
        set_compile_ahead(device, true);
        EXPECT_TRUE(vk_backend::compiles_ahead(device));
        if (during >= 0) {
            EXPECT_EQ(live_registrations(), during);
        }
        GraphicsAPI::destroy_device(device);
    };
    cycle(-1);  // what a first device registers once
    const int before = live_registrations();
    for (int i = 0; i < 20; ++i) cycle(before + 1);
    EXPECT_EQ(live_registrations(), before);
}

namespace {

// Forks: the child runs `child` (its exit code) under an alarm, the parent waits for it. The
// child's status as text.
template <typename Child>
std::string in_child(Child&& child) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(60);  // a child that hangs ends with SIGALRM
        child();
        _exit(99);  // not reached: the child ends itself
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return "not forked";
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    return "signal " + std::to_string(WTERMSIG(status));
}

}  // namespace

// A forked child has none of its parent's helper threads, nor of the driver's: one that exits
// normally while the parent's helpers compile neither joins nor signals them (nor waits for the
// driver's), and ends with its own exit code.
TEST_F(CompileAheadTest, a_forked_child_exits_while_the_parents_helpers_compile) {
    if (!mDevice->mCompilesAtFirstRun) GTEST_SKIP() << "the driver compiles at creation";
    set_compile_ahead(mDevice, true);
    std::vector<ComputeShader*> shaders;
    for (uint32_t i = 0; i < test::kRecordRoundTripCount; ++i) {
        shaders.push_back(GraphicsAPI::create_compute_shader(mDevice, program(test::kFirstRecordRoundTrip + i)));
        compile_now(shaders.back());
    }
    EXPECT_EQ(in_child([] { std::exit(0); }), "exit 0");
    EXPECT_EQ(in_child([] { std::exit(3); }), "exit 3");
    for (ComputeShader* shader : shaders) GraphicsAPI::destroy_compute_shader(shader);
}

// A forked child forgets its parent's pools and the programs they took (its inherited device
// compiles nothing ahead), and a device it makes compiles ahead on helpers of its own: the
// program its parent handed over is handed over again, and runs as it should.
TEST_F(CompileAheadTest, a_device_a_forked_child_makes_compiles_ahead_on_its_own_helpers) {
    if (!mDevice->mCompilesAtFirstRun) GTEST_SKIP() << "the driver compiles at creation";
    set_compile_ahead(mDevice, true);
    ComputeShader* parents = GraphicsAPI::create_compute_shader(mDevice, program(test::kBindingsCompute));
    expect_bindings_read(parents);
    ASSERT_TRUE(vk_backend::handed_over(parents));
    // The helpers give the compiler's memory back and wait for a program.
    std::this_thread::sleep_for(3 * vk_backend::kHelperLinger);
    const std::string status = in_child([&] {
        EXPECT_FALSE(vk_backend::compiles_ahead(mDevice));
        EXPECT_FALSE(vk_backend::handed_over(parents));
        mDevice = GraphicsAPI::create_device(EDeviceSelection::Best, 0);
        if (mDevice == nullptr) _exit(2);
        mQueue = GraphicsAPI::get_command_queue(mDevice, EQueueType::Graphics, 0);
        mCmdb = GraphicsAPI::create_command_buffer(mDevice, EQueueType::Graphics);
        set_pipelines_on_first_use(mDevice, true);
        set_compile_ahead(mDevice, true);
        EXPECT_TRUE(vk_backend::compiles_ahead(mDevice));
        ComputeShader* own = GraphicsAPI::create_compute_shader(mDevice, program(test::kBindingsCompute));
        compile_now(own);
        EXPECT_TRUE(vk_backend::handed_over(own));
        expect_bindings_read(own);
        GraphicsAPI::destroy_compute_shader(own);
        for (GraphicsBuffer* b : mTemporaries) GraphicsAPI::destroy_buffer(b);
        mTemporaries.clear();
        GraphicsAPI::destroy_command_buffer(mCmdb);
        GraphicsAPI::destroy_device(mDevice);
        std::exit(HasFailure() ? 1 : 0);
    });
    EXPECT_EQ(status, "exit 0");
    GraphicsAPI::destroy_compute_shader(parents);
}

// The process exits while another thread (a daemon thread's device going down) stops the pool,
// its helpers still compiling: the exit handler neither stops the pool a second time nor lets the
// driver's teardown run under those helpers; it waits for that stop, and the process exits 0.
TEST_F(CompileAheadTest, an_exit_during_another_threads_stop_waits_for_it) {
    if (!mDevice->mCompilesAtFirstRun) GTEST_SKIP() << "the driver compiles at creation";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with its device and pipelines alive on purpose.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0";
    const ScopedEnvironment noLeakCheck(ScopedEnvironment::Values{{"ASAN_OPTIONS", options.c_str()}});
    EXPECT_EXIT(
        {
            set_compile_ahead(mDevice, true);
            std::vector<ComputeShader*> shaders;
            for (uint32_t i = 0; i < test::kRecordRoundTripCount; ++i) {
                shaders.push_back(GraphicsAPI::create_compute_shader(mDevice, program(test::kFirstRecordRoundTrip + i)));
                compile_now(shaders.back());
            }
            std::thread stopping([this] { set_compile_ahead(mDevice, false); });
            while (vk_backend::compiles_ahead(mDevice)) std::this_thread::yield();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A helper that gave the compiler's memory back after kHelperLinger without a program compiles the
// next program on the device it kept.
TEST_F(CompileAheadTest, a_helper_idle_for_a_while_compiles_again) {
    if (!mDevice->mCompilesAtFirstRun) GTEST_SKIP() << "the driver compiles at creation";
    set_compile_ahead(mDevice, true);
    ComputeShader* first = GraphicsAPI::create_compute_shader(mDevice, program(test::kFillCompute));
    ComputeShader* second = GraphicsAPI::create_compute_shader(mDevice, program(test::kBindingsCompute));
    compile_now(first);
    std::this_thread::sleep_for(3 * vk_backend::kHelperLinger);
    EXPECT_FALSE(compiling_ahead(first));
    expect_bindings_read(second);
    EXPECT_TRUE(vk_backend::handed_over(second));
    GraphicsAPI::destroy_compute_shader(first);
    GraphicsAPI::destroy_compute_shader(second);
}

// The helpers' devices are made when the pool starts and destroyed when it stops, on the thread
// that starts and stops it, one at a time and while no driver call of a helper is under way: a
// helper makes and destroys none, however many programs come and however long it idles.
TEST_F(CompileAheadTest, helper_devices_come_and_go_with_the_pool_on_its_thread) {
    if (!mDevice->mCompilesAtFirstRun) GTEST_SKIP() << "the driver compiles at creation";
    const DeviceChurnRecord before = device_churn_record();
    set_compile_ahead(mDevice, true);
    const uint32_t helpers = vk_backend::compile_ahead_threads(available_cpu_count());
    EXPECT_EQ(device_churn_record().mChurns - before.mChurns, helpers);
    std::vector<ComputeShader*> shaders;
    for (uint32_t i = 0; i < test::kRecordRoundTripCount; ++i) {
        shaders.push_back(GraphicsAPI::create_compute_shader(mDevice, program(test::kFirstRecordRoundTrip + i)));
        compile_now(shaders.back());
    }
    std::this_thread::sleep_for(3 * vk_backend::kHelperLinger);  // the helpers idle past their linger
    ComputeShader* late = GraphicsAPI::create_compute_shader(mDevice, program(test::kBindingsCompute));
    expect_bindings_read(late);
    EXPECT_TRUE(vk_backend::handed_over(late));
    set_compile_ahead(mDevice, false);
    const DeviceChurnRecord after = device_churn_record();
    EXPECT_EQ(after.mChurns - before.mChurns, 2 * helpers);
    EXPECT_EQ(after.mOnHelperThreads, 0u);
    EXPECT_EQ(after.mOverlapping, 0u);
    for (ComputeShader* shader : shaders) GraphicsAPI::destroy_compute_shader(shader);
    GraphicsAPI::destroy_compute_shader(late);
}

TEST(CompileAheadThreads, one_fewer_than_the_cpus_from_1_to_4) {
    const uint32_t cases[][2] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {5, 4}, {6, 4}, {64, 4}};
    for (const auto& c : cases) EXPECT_EQ(vk_backend::compile_ahead_threads(c[0]), c[1]) << c[0] << " CPUs";
}

// A buffer made with the uniform flag binds through the buffer operation to a name the program
// declares as a uniform block and is read as one; a buffer without the flag, or larger than one
// uniform binding covers, is reported and binds nothing.
TEST_F(ComputeTest, uniform_flagged_buffers_bind_to_uniform_blocks_and_others_are_refused) {
    const ComputeLimits limits = GraphicsAPI::get_compute_limits(mDevice);
    EXPECT_GE(limits.mMaxUniformRange, 16384u);  // what every conformant device offers
    ComputeShader* shader = GraphicsAPI::create_compute_shader(mDevice, program(test::kBindingsCompute));
    ASSERT_NE(shader, nullptr);
    constexpr uint32_t kCount = 70;
    const TestCB constants{kCount, 3.0f, 1, 0};
    GraphicsBuffer* block = GraphicsAPI::create_buffer(mDevice, sizeof constants, 16, EBufferType::GPU,
                                                       EBufferFlags::Uniform, "block");
    GraphicsAPI::cmdb_copy_buffer(mCmdb, upload_buffer(&constants, sizeof constants), 0, block, 0, sizeof constants);
    std::vector<float> values(kCount);
    for (uint32_t i = 0; i < kCount; ++i) values[i] = float(i);
    GraphicsBuffer* input = upload_buffer(values.data(), kCount * 4);
    GraphicsBuffer* output = GraphicsAPI::create_buffer(mDevice, kCount * 4, 4, EBufferType::GPU, EBufferFlags::None, "out");
    Texture* texture = texel_texture(10);
    const SamplerDesc samplerDesc{};
    Sampler* sampler = GraphicsAPI::create_sampler(mDevice, &samplerDesc);
    Texture* fixed[4] = {texture, texture, texture, texture};
    const float push = 0.25f;

    GraphicsAPI::cmdb_set_compute_shader_buffer(mCmdb, shader, "_TestCB", block);
    dispatch_bindings(shader, input, output, fixed, 1, sampler, &push, kCount);
    const std::vector<float> results = read_gpu_floats(output, kCount);
    for (uint32_t i = 0; i < kCount; ++i) EXPECT_FLOAT_EQ(results[i], float(i) * 3.0f + 10.0f + 0.25f) << i;
    expect_clean_log();

    // The refusals (the buffers are made only to be refused: no memory is touched).
    GraphicsBuffer* plain = GraphicsAPI::create_buffer(mDevice, sizeof constants, 16, EBufferType::GPU,
                                                       EBufferFlags::None, "plain");
    GraphicsBuffer* large = GraphicsAPI::create_buffer(mDevice, limits.mMaxUniformRange + 16, 16, EBufferType::GPU,
                                                       EBufferFlags::Uniform, "large");
    ASSERT_TRUE(take_log().empty());
    const std::string op = "Vulkan API: cmdb_set_compute_shader_buffer: _TestCB is a uniform block; a buffer of ";
    const std::string limit = " cannot be bound to it (at most " + std::to_string(limits.mMaxUniformRange) +
                              " bytes, made with the uniform flag).";
    const struct {
        GraphicsBuffer* buffer;
        std::string message;
    } refused[] = {
        {plain, op + "16 bytes without the uniform flag" + limit},
        {large, op + std::to_string(limits.mMaxUniformRange + 16) + " bytes" + limit},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.message);
        GraphicsAPI::cmdb_set_compute_shader_buffer(mCmdb, shader, "_TestCB", c.buffer);
        EXPECT_TRUE(mLog.only(assert_line(c.message)));
    }
    submit_and_wait();

    GraphicsAPI::destroy_buffer(large);
    GraphicsAPI::destroy_buffer(plain);
    GraphicsAPI::destroy_sampler(sampler);
    GraphicsAPI::destroy_texture(texture);
    GraphicsAPI::destroy_buffer(output);
    GraphicsAPI::destroy_buffer(block);
    GraphicsAPI::destroy_compute_shader(shader);
}

// One constant buffer set and uploaded before each of several dispatches of one recording, all
// submitted together: each dispatch reads the constants set for it, not the last ones.
TEST_F(ComputeTest, constant_uploads_recorded_together_keep_their_own_values) {
    ComputeShader* shader = GraphicsAPI::create_compute_shader(mDevice, program(test::kBindingsCompute));
    ASSERT_NE(shader, nullptr);
    constexpr uint32_t kCount = 100;
    const float scales[] = {2.0f, -3.0f, 0.25f};
    ConstantBuffer* cb = GraphicsAPI::create_constant_buffer(mDevice, sizeof(TestCB), EConstantBufferType::Staged);
    std::vector<float> values(kCount);
    for (uint32_t i = 0; i < kCount; ++i) values[i] = float(i);
    GraphicsBuffer* input = GraphicsAPI::create_buffer(mDevice, kCount * 4, 4, EBufferType::GPU, EBufferFlags::None, "in");
    GraphicsAPI::cmdb_copy_buffer(mCmdb, upload_buffer(values.data(), kCount * 4), 0, input, 0, kCount * 4);
    Texture* textures[4] = {texel_texture(10), texel_texture(20), texel_texture(30), texel_texture(40)};
    const SamplerDesc samplerDesc{};
    Sampler* sampler = GraphicsAPI::create_sampler(mDevice, &samplerDesc);
    const float push = 0.5f;
    GraphicsBuffer* outputs[3] = {};
    for (uint32_t k = 0; k < 3; ++k) {
        outputs[k] = GraphicsAPI::create_buffer(mDevice, kCount * 4, 4, EBufferType::GPU, EBufferFlags::None, "out");
        const TestCB constants{kCount, scales[k], 3, 0};
        GraphicsAPI::set_constant_buffer_data(cb, &constants, sizeof constants);
        GraphicsAPI::cmdb_upload_constant_buffer(mCmdb, cb);
        GraphicsAPI::cmdb_set_compute_shader_cbuffer(mCmdb, shader, "_TestCB", cb);
        dispatch_bindings(shader, input, outputs[k], textures, 3, sampler, &push, kCount);
    }
    // The input is then overwritten by a plain copy, which waits for nothing by itself: the
    // full barrier holds it back until the three dispatches have read the input (a hazard the
    // synchronization checks would report otherwise, failing the test).
    std::vector<float> zeros(kCount, 0.0f);
    GraphicsBuffer* cleared = upload_buffer(zeros.data(), kCount * 4);
    GraphicsAPI::cmdb_barrier_all(mCmdb);
    GraphicsAPI::cmdb_copy_buffer(mCmdb, cleared, 0, input, 0, kCount * 4);
    for (uint32_t k = 0; k < 3; ++k) {  // the first read submits all three dispatches at once
        const std::vector<float> results = read_gpu_floats(outputs[k], kCount);
        for (uint32_t i = 0; i < kCount; ++i) {
            EXPECT_FLOAT_EQ(results[i], float(i) * scales[k] + 10.0f * float(i % 3 + 1) + 0.5f) << k << " " << i;
        }
    }
    expect_clean_log();

    GraphicsAPI::destroy_sampler(sampler);
    for (Texture* t : textures) GraphicsAPI::destroy_texture(t);
    GraphicsAPI::destroy_buffer(input);
    for (GraphicsBuffer* b : outputs) GraphicsAPI::destroy_buffer(b);
    GraphicsAPI::destroy_constant_buffer(cb);
    GraphicsAPI::destroy_compute_shader(shader);
}

// A block larger than the push-constant range is refused for every pipeline kind, before any
// byte of it is read; a null block is reported by the operation itself.
TEST_F(ComputeTest, push_constants_larger_than_the_range_are_refused) {
    ComputeShader* shader = GraphicsAPI::create_compute_shader(mDevice, program(test::kBindingsCompute));
    ASSERT_NE(shader, nullptr);
    const uint8_t block[kPushConstantSize + 1] = {};
    GraphicsAPI::cmdb_set_compute_shader_constants(mCmdb, shader, block, sizeof block);
    EXPECT_TRUE(mLog.only(
        assert_line("Vulkan API: cmdb_set_compute_shader_constants of 65 bytes; the push-constant range holds 64.")));
    GraphicsAPI::cmdb_set_graphics_pipeline_constants(mCmdb, nullptr, block, sizeof block);
    EXPECT_TRUE(mLog.only(
        assert_line("Vulkan API: cmdb_set_graphics_pipeline_constants of 65 bytes; the push-constant range holds 64.")));
    GraphicsAPI::cmdb_set_rt_pipeline_constants(mCmdb, nullptr, block, sizeof block);
    EXPECT_TRUE(mLog.only(
        assert_line("Vulkan API: cmdb_set_rt_pipeline_constants of 65 bytes; the push-constant range holds 64.")));
    GraphicsAPI::cmdb_set_compute_shader_constants(mCmdb, shader, nullptr, 4);
    EXPECT_TRUE(mLog.only(assert_line("Vulkan API: cmdb_set_compute_shader_constants without data.")));
    GraphicsAPI::cmdb_set_compute_shader_constants(mCmdb, shader, block, kPushConstantSize);  // the whole range
    EXPECT_TRUE(mLog.take().empty());
    submit_and_wait();
    GraphicsAPI::destroy_compute_shader(shader);
}

namespace {

// What the debug-utils entry points were given, passed on to the real ones.
std::vector<std::pair<VkObjectType, std::string>> gNames;
std::vector<std::string> gLabels;
PFN_vkSetDebugUtilsObjectNameEXT gRealSetName = nullptr;
PFN_vkCmdBeginDebugUtilsLabelEXT gRealBeginLabel = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL record_name(VkDevice device, const VkDebugUtilsObjectNameInfoEXT* info) {
    gNames.emplace_back(info->objectType, info->pObjectName);
    return gRealSetName(device, info);
}
VKAPI_ATTR void VKAPI_CALL record_label(VkCommandBuffer cmdb, const VkDebugUtilsLabelEXT* label) {
    gLabels.push_back(std::string(label->pLabelName) + "/" + std::to_string(label->color[1]));
    gRealBeginLabel(cmdb, label);
}

}  // namespace

// Buffers, textures and pipelines carry the engine's names, and labels their name and colour, so
// that validation messages and captures name engine objects.
TEST_F(ComputeTest, buffers_textures_pipelines_and_labels_carry_engine_names) {
    ASSERT_TRUE(GraphicsAPI::has_device_features(mDevice, EDeviceFeature::Validation));
    gNames.clear();
    gLabels.clear();
    gRealSetName = mDevice->mDebugUtils.mSetObjectName;
    gRealBeginLabel = mDevice->mDebugUtils.mCmdBeginLabel;
    mDevice->mDebugUtils.mSetObjectName = record_name;
    mDevice->mDebugUtils.mCmdBeginLabel = record_label;
    GraphicsBuffer* buffer = GraphicsAPI::create_buffer(mDevice, 64, 0, EBufferType::GPU, EBufferFlags::None, "particles");
    GraphicsBuffer* unnamed = GraphicsAPI::create_buffer(mDevice, 64, 0, EBufferType::GPU, EBufferFlags::None, "");
    Texture* texture = GraphicsAPI::create_texture(mDevice, ETextureType::Tex2D, 4, 4, 1, 1, false,
                                                   ETextureFormat::RGBA8_UNorm, nullptr, ETextureVideoFlags::None, "albedo");
    ComputeShader* shader = GraphicsAPI::create_compute_shader(mDevice, program(test::kBindingsCompute));
    ASSERT_NE(shader, nullptr);
    const std::string pipelineName = program(test::kBindingsCompute)->mDebugName.c_str();
    ASSERT_FALSE(pipelineName.empty());
    const std::vector<std::pair<VkObjectType, std::string>> expected = {
        {VK_OBJECT_TYPE_BUFFER, "particles"}, {VK_OBJECT_TYPE_IMAGE, "albedo"}, {VK_OBJECT_TYPE_PIPELINE, pipelineName}};
    EXPECT_EQ(gNames, expected);  // the unnamed buffer is not named

    const float4 colour(0.0f, 0.5f, 0.0f, 1.0f);
    GraphicsAPI::cmdb_begin_debug_label(mCmdb, "blur", &colour);
    GraphicsAPI::cmdb_end_debug_label(mCmdb);
    submit_and_wait();
    EXPECT_EQ(gLabels, std::vector<std::string>{"blur/" + std::to_string(0.5f)});
    expect_clean_log();
    GraphicsAPI::destroy_compute_shader(shader);
    GraphicsAPI::destroy_texture(texture);
    GraphicsAPI::destroy_buffer(unnamed);
    GraphicsAPI::destroy_buffer(buffer);
}

TEST_F(ComputeTest, arrays_of_any_size_hold_512_descriptors) {
    ComputeShader* shader = GraphicsAPI::create_compute_shader(mDevice, program(test::kBindingsCompute));
    ASSERT_NE(shader, nullptr);
    const PipelineLayout& layout = *shader->mBinding.mLayout;
    ASSERT_EQ(layout.mSets.size(), 2u);
    ASSERT_EQ(layout.mSetLayouts.size(), 2u);
    // Set 1: the runtime array, the sampler and the array declared with 4 elements.
    EXPECT_EQ(layout.mSets[1].mDescriptorCounts[uint32_t(EBindingType::Texture)], 2 * kBindlessArraySize);
    EXPECT_EQ(layout.mSets[1].mDescriptorCounts[uint32_t(EBindingType::Sampler)], 1u);
    EXPECT_EQ(layout.mSets[0].mDescriptorCounts[uint32_t(EBindingType::StorageBuffer)], 2u);
    EXPECT_EQ(layout.mSets[0].mDescriptorCounts[uint32_t(EBindingType::ConstantBuffer)], 1u);
    EXPECT_EQ(shader->mBinding.mRing.size(), 1u);
    GraphicsAPI::destroy_compute_shader(shader);
}

// Sets holding a texture table alone stand on the device's one unwritten placeholder set until a
// table is written: a program that declares them costs their descriptors only once a caller fills
// them, and a table written later reads right beside one still on the placeholder.
TEST_F(ComputeTest, table_sets_share_a_placeholder_until_written) {
    ComputeShader* shader = GraphicsAPI::create_compute_shader(mDevice, program(test::kGrownSetsCompute));
    ASSERT_NE(shader, nullptr);
    const PipelineLayout& layout = *shader->mBinding.mLayout;
    ASSERT_EQ(layout.mSetLayouts.size(), 3u);
    EXPECT_EQ(layout.mGrownSets, 0b110u);
    ASSERT_NE(layout.mPlaceholderSet, VK_NULL_HANDLE);
    // One placeholder serves every pipeline of the device.
    ComputeShader* other = GraphicsAPI::create_compute_shader(mDevice, program(test::kGrownSetsCompute));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->mBinding.mLayout->mPlaceholderSet, layout.mPlaceholderSet);
    EXPECT_EQ(layout.mPlaceholderSet, mDevice->mTablePlaceholder);
    GraphicsAPI::destroy_compute_shader(other);
    ASSERT_EQ(shader->mBinding.mRing.size(), 1u);
    const DescriptorSetGroup& first = *shader->mBinding.mRing[0];
    EXPECT_EQ(first.mSets[1], layout.mPlaceholderSet);
    EXPECT_EQ(first.mSets[2], layout.mPlaceholderSet);
    EXPECT_EQ(first.mGrowPool, VK_NULL_HANDLE);

    GraphicsBuffer* output = GraphicsAPI::create_buffer(mDevice, 16, 4, EBufferType::GPU, EBufferFlags::None, "out");
    Texture* a[2] = {texel_texture(11), texel_texture(12)};
    Texture* b[3] = {texel_texture(21), texel_texture(22), texel_texture(23)};
    struct Case {
        uint32_t table, index;
        bool writeB;  // table B written too (else it stays on the placeholder)
        float red;
    };
    const Case cases[] = {{1, 1, false, 12}, {1, 0, true, 11}, {2, 2, true, 23}};
    for (const Case& c : cases) {
        const uint32_t push[2] = {c.table, c.index};
        GraphicsAPI::cmdb_set_compute_shader_constants(mCmdb, shader, push, sizeof push);
        GraphicsAPI::cmdb_set_compute_shader_buffer(mCmdb, shader, "_OutputBuffer", output);
        GraphicsAPI::cmdb_set_compute_shader_bindless_textures(mCmdb, shader, "_TablesA", a, 2);
        if (c.writeB) GraphicsAPI::cmdb_set_compute_shader_bindless_textures(mCmdb, shader, "_TablesB", b, 3);
        const DescriptorSetGroup& group = *shader->mBinding.mRing[shader->mBinding.mRingIndex];
        EXPECT_NE(group.mSets[1], layout.mPlaceholderSet);
        EXPECT_EQ(group.mSets[2] == layout.mPlaceholderSet, !c.writeB) << c.table << " " << c.index;
        GraphicsAPI::cmdb_dispatch(mCmdb, shader, 1, 1, 1, true);
        EXPECT_FLOAT_EQ(read_gpu_floats(output, 1)[0], c.red) << c.table << " " << c.index;
    }
    expect_clean_log();
    for (Texture* t : a) GraphicsAPI::destroy_texture(t);
    for (Texture* t : b) GraphicsAPI::destroy_texture(t);
    GraphicsAPI::destroy_buffer(output);
    GraphicsAPI::destroy_compute_shader(shader);
}

TEST_F(ComputeTest, unknown_binding_warns_and_still_transitions) {
    ComputeShader* shader = GraphicsAPI::create_compute_shader(mDevice, program(test::kFillCompute));
    const float4 clear(0, 0, 0, 0);
    Texture* texture = GraphicsAPI::create_texture(mDevice, ETextureType::Tex2D, 4, 4, 1, 1, true,
                                                   ETextureFormat::RGBA8_UNorm, &clear, ETextureVideoFlags::None, "t");
    GraphicsBuffer* buffer = GraphicsAPI::create_buffer(mDevice, 64, 4, EBufferType::GPU, EBufferFlags::None, "b");
    GraphicsBuffer* items[] = {buffer};

    GraphicsAPI::cmdb_set_compute_shader_texture(mCmdb, shader, "_Pixel", texture);
    EXPECT_EQ(texture->mLayout, VK_IMAGE_LAYOUT_GENERAL);
    GraphicsAPI::cmdb_set_compute_shader_buffer(mCmdb, shader, "_Pixelz", buffer);
    GraphicsAPI::cmdb_set_compute_shader_bindless_buffers(mCmdb, shader, "_Pix", items, 1);
    GraphicsAPI::cmdb_set_compute_shader_texture_mip(mCmdb, shader, "_Pixels", texture, 3);
    EXPECT_EQ(take_log(), (std::vector<std::string>{
                              "[WARNING][VulkanAPI] cmdb_set_compute_shader_texture unknown binding _Pixel",
                              "[WARNING][VulkanAPI] cmdb_set_compute_shader_buffer unknown binding _Pixelz",
                              "[WARNING][VulkanAPI] vk_backend::cmdb_set_compute_shader_bindless_buffers unknown binding _Pix",
                              "[WARNING][VulkanAPI] cmdb_set_compute_shader_texture_mip invalid mip for binding _Pixels.",
                          }));
    submit_and_wait();
    GraphicsAPI::destroy_buffer(buffer);
    GraphicsAPI::destroy_texture(texture);
    GraphicsAPI::destroy_compute_shader(shader);
}

// Windows of a buffer: a program writes from the window's start and only inside it; a window off
// the device's binding alignment, empty, larger than one binding may cover or reaching past the
// buffer is reported and binds nothing.
TEST_F(ComputeTest, buffer_windows_bind_aligned_ranges_and_refuse_the_rest) {
    const ComputeLimits limits = GraphicsAPI::get_compute_limits(mDevice);
    // What every conformant device offers.
    EXPECT_GE(limits.mMaxStorageRange, uint64_t(1) << 27);
    EXPECT_TRUE(limits.mStorageOffsetAlignment >= 1 && limits.mStorageOffsetAlignment <= 256 &&
                (limits.mStorageOffsetAlignment & (limits.mStorageOffsetAlignment - 1)) == 0);
    ComputeShader* shader = GraphicsAPI::create_compute_shader(mDevice, program(test::kFillCompute));
    ASSERT_NE(shader, nullptr);
    const uint64_t align = limits.mStorageOffsetAlignment < 4 ? 4 : limits.mStorageOffsetAlignment;
    const uint32_t floats = uint32_t(4 * align / 4 + 16);
    const uint64_t size = uint64_t(floats) * 4;
    const std::vector<float> initial(floats, -1.0f);
    GraphicsBuffer* buffer = GraphicsAPI::create_buffer(mDevice, size, 4, EBufferType::GPU, EBufferFlags::None, "windows");
    GraphicsAPI::cmdb_copy_buffer(mCmdb, upload_buffer(initial.data(), size), 0, buffer, 0, size);

    // Pixels (0..3, 0) of scale 2 into the window at 2 x alignment: 0, 2, 4, 6 there, -1 elsewhere.
    struct Push {
        uint32_t size[2];
        float scale;
    };
    const Push push{{4, 1}, 2.0f};
    GraphicsAPI::cmdb_set_compute_shader_buffer_range(mCmdb, shader, "_Pixels", buffer, 2 * align, 16);
    GraphicsAPI::cmdb_set_compute_shader_constants(mCmdb, shader, &push, sizeof push);
    GraphicsAPI::cmdb_dispatch(mCmdb, shader, 1, 1, 1, /* advance= */ true);
    GraphicsAPI::cmdb_barrier_buffer(mCmdb, buffer);
    std::vector<float> expected(floats, -1.0f);
    for (uint32_t i = 0; i < 4; ++i) expected[2 * align / 4 + i] = 2.0f * float(i);
    EXPECT_EQ(read_gpu_floats(buffer, floats), expected);
    expect_clean_log();

    struct Bad {
        uint64_t offset, bytes;
        std::string message;
    };
    const std::string op = "Vulkan API: cmdb_set_compute_shader_buffer_range: ";
    std::vector<Bad> bad = {
        {0, 0, op + "a window of 0 bytes; one binding covers 1 to " + std::to_string(limits.mMaxStorageRange) + " bytes."},
        {size - 12, 16, op + "bytes " + std::to_string(size - 12) + " to " + std::to_string(size + 4) +
                            " are outside the buffer of " + std::to_string(size) + " bytes."},
    };
    if (limits.mStorageOffsetAlignment > 1) {
        bad.push_back({limits.mStorageOffsetAlignment / 2, 16, op + "offset " + std::to_string(limits.mStorageOffsetAlignment / 2) +
                                                            " is not a multiple of the binding alignment " +
                                                            std::to_string(limits.mStorageOffsetAlignment) + "."});
    }
    for (const Bad& c : bad) {
        SCOPED_TRACE(c.message);
        GraphicsAPI::cmdb_set_compute_shader_buffer_range(mCmdb, shader, "_Pixels", buffer, c.offset, c.bytes);
        EXPECT_TRUE(mLog.only(assert_line(c.message)));
    }
    // A window larger than one binding may cover, in a buffer that holds it (created only for the
    // check: no memory is touched).
    GraphicsBuffer* large = GraphicsAPI::create_buffer(mDevice, limits.mMaxStorageRange + 4, 4, EBufferType::GPU,
                                                       EBufferFlags::None, "large");
    const std::vector<std::string> made = take_log();
    if (made.empty()) {
        GraphicsAPI::cmdb_set_compute_shader_buffer_range(mCmdb, shader, "_Pixels", large, 0, limits.mMaxStorageRange + 4);
        EXPECT_TRUE(mLog.only(assert_line(op + "a window of " + std::to_string(limits.mMaxStorageRange + 4) +
                                          " bytes; one binding covers 1 to " + std::to_string(limits.mMaxStorageRange) +
                                          " bytes.")));
    }
    submit_and_wait();
    GraphicsAPI::destroy_buffer(large);
    GraphicsAPI::destroy_buffer(buffer);
    GraphicsAPI::destroy_compute_shader(shader);
}

TEST_F(ComputeTest, descriptor_ring_advances_and_restarts_after_reset) {
    ComputeShader* shader = GraphicsAPI::create_compute_shader(mDevice, program(test::kFillCompute));
    ASSERT_NE(shader, nullptr);
    PipelineBinding& ring = shader->mBinding;
    GraphicsBuffer* a = GraphicsAPI::create_buffer(mDevice, 16 * 4, 4, EBufferType::GPU, EBufferFlags::None, "a");
    GraphicsBuffer* b = GraphicsAPI::create_buffer(mDevice, 16 * 4, 4, EBufferType::GPU, EBufferFlags::None, "b");
    struct Push {
        uint32_t size[2];
        float scale;
        float pad[13];
    };
    const Push one{{4, 4}, 1.0f, {}};
    const Push two{{4, 4}, 2.0f, {}};

    // Two dispatches in one recording, each on its own group: the first advances.
    GraphicsAPI::cmdb_set_compute_shader_buffer(mCmdb, shader, "_Pixels", a);
    GraphicsAPI::cmdb_set_compute_shader_constants(mCmdb, shader, &one);
    GraphicsAPI::cmdb_dispatch(mCmdb, shader, 1, 1, 1, /* advance= */ false);
    EXPECT_EQ(ring.mRingIndex, 0u);
    GraphicsAPI::cmdb_dispatch(mCmdb, shader, 1, 1, 1, /* advance= */ true);
    EXPECT_EQ(ring.mRingIndex, 1u);
    GraphicsAPI::cmdb_set_compute_shader_buffer(mCmdb, shader, "_Pixels", b);
    EXPECT_EQ(ring.mRing.size(), 2u);
    GraphicsAPI::cmdb_set_compute_shader_constants(mCmdb, shader, &two);
    GraphicsAPI::cmdb_dispatch(mCmdb, shader, 1, 1, 1, /* advance= */ true);
    // A zero group count records nothing and leaves the ring where it is.
    GraphicsAPI::cmdb_dispatch(mCmdb, shader, 0, 1, 1, /* advance= */ true);
    EXPECT_EQ(ring.mRingIndex, 2u);
    const std::vector<float> first = read_gpu_floats(a, 16);
    EXPECT_FLOAT_EQ(first[5], 2.0f);  // pixel (1, 1), scale 1
    const std::vector<float> second = read_gpu_floats(b, 16);
    EXPECT_FLOAT_EQ(second[5], 4.0f);  // same pixel, scale 2

    // After the reset the first binding restarts at group 0 and makes no new group.
    GraphicsAPI::cmdb_set_compute_shader_buffer(mCmdb, shader, "_Pixels", a);
    EXPECT_EQ(ring.mRingIndex, 0u);
    EXPECT_EQ(ring.mRing.size(), 2u);
    EXPECT_EQ(ring.mRingStamp, mCmdb->mResetCount);
    GraphicsAPI::destroy_buffer(a);
    GraphicsAPI::destroy_buffer(b);
    GraphicsAPI::destroy_compute_shader(shader);
}

// A dispatch past the device's group count along any dimension is undefined behaviour on the
// device (lavapipe happens to run it): nothing is recorded, with one error line naming the call;
// a dispatch of exactly the device's count runs.
TEST_F(ComputeTest, a_dispatch_past_the_device_group_count_records_nothing_with_an_error_line) {
    ComputeShader* shader = GraphicsAPI::create_compute_shader(mDevice, program(test::kFillCompute));
    ASSERT_NE(shader, nullptr);
    GraphicsBuffer* pixels = GraphicsAPI::create_buffer(mDevice, 16 * 4, 4, EBufferType::GPU, EBufferFlags::None, "p");
    const struct {
        uint32_t size[2];
        float scale;
        float pad[13];
    } push{{4, 4}, 1.0f, {}};
    const uint32_t* most = mDevice->mDeviceLimits.mGroupCount;
    GraphicsAPI::cmdb_set_compute_shader_buffer(mCmdb, shader, "_Pixels", pixels);
    GraphicsAPI::cmdb_set_compute_shader_constants(mCmdb, shader, &push);
    take_log();
    for (uint32_t d = 0; d < 3; ++d) {
        uint32_t counts[3] = {1, 1, 1};
        counts[d] = most[d] + 1;
        GraphicsAPI::cmdb_dispatch(mCmdb, shader, counts[0], counts[1], counts[2], /* advance= */ true);
        EXPECT_EQ(shader->mBinding.mRingIndex, 0u) << d;
        char line[256];
        std::snprintf(line, sizeof line,
                      "[ERROR][Vulkan API] cmdb_dispatch: %u x %u x %u groups; the device launches at most %u x %u x %u.",
                      counts[0], counts[1], counts[2], most[0], most[1], most[2]);
        EXPECT_TRUE(mLog.only(line)) << d;
    }
    // The device's own count along x is recorded and runs (the program ends past its 4 x 4).
    GraphicsAPI::cmdb_dispatch(mCmdb, shader, most[0], 1, 1, /* advance= */ true);
    EXPECT_EQ(shader->mBinding.mRingIndex, 1u);
    submit_and_wait();
    EXPECT_FLOAT_EQ(read_gpu_floats(pixels, 16)[5], 2.0f);  // pixel (1, 1)
    EXPECT_TRUE(mLog.take().empty());
    GraphicsAPI::destroy_buffer(pixels);
    GraphicsAPI::destroy_compute_shader(shader);
}

// cmdb_dispatch_rows records a count of groups as rows along z as wide as the device launches
// along x: at a stand-in count of 4 groups (the device's count lowered, as a device launching fewer
// would report it), a count past one row runs as the grid (4, height, rows) and every invocation
// of the count runs once for each y; a count within one row runs as (groups, height, 1), the grid
// cmdb_dispatch(groups, height, 1) records. At the device's own count a row is 65,535
// groups. An empty count records nothing; a height past the device's count is refused by name.
TEST_F(ComputeTest, dispatch_rows_runs_every_invocation_once_in_rows_as_wide_as_the_device_launches) {
    ComputeShader* shader = GraphicsAPI::create_compute_shader(mDevice, program(test::kRowsCompute));
    ASSERT_NE(shader, nullptr);
    constexpr uint32_t kLanes = 4;  // the program's groups
    struct Case {
        uint32_t width;        // the device's count along x, lowered or its own
        uint32_t invocations;  // the count of flat invocations
        uint32_t height;
        uint32_t grid[3];
    };
    const uint32_t own = mDevice->mDeviceLimits.mGroupCount[0];
    ASSERT_GE(own, kDispatchRowGroups);
    const Case cases[] = {
        {4, 37, 1, {4, 1, 3}},   // 10 groups: rows of 4, 4 and 2, the last row's tail past the count
        {4, 37, 2, {4, 2, 3}},   // the same rows for each y
        {4, 17, 1, {4, 1, 2}},   // 5 groups: one past a row
        {4, 16, 1, {4, 1, 1}},   // exactly one row
        {4, 3, 3, {1, 3, 1}},    // within one row: as cmdb_dispatch records it
        {own, 4 * 65536, 1, {kDispatchRowGroups, 1, 2}},  // the device's own rows
        {own, 4 * 1000 + 1, 1, {1001, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " wide, " << c.invocations << " x " << c.height);
        mDevice->mDeviceLimits.mGroupCount[0] = c.width;
        const uint64_t bytes = 16 + uint64_t(c.invocations) * c.height * 4;
        GraphicsBuffer* visits = GraphicsAPI::create_buffer(mDevice, bytes, 4, EBufferType::GPU, EBufferFlags::None, "v");
        const std::vector<uint8_t> zeros(bytes, 0);
        GraphicsAPI::cmdb_update_buffer(mCmdb, visits, 0, zeros.data(), bytes);
        GraphicsAPI::cmdb_set_compute_shader_constants(mCmdb, shader, &c.invocations, sizeof c.invocations);
        GraphicsAPI::cmdb_set_compute_shader_buffer(mCmdb, shader, "_Visits", visits);
        GraphicsAPI::cmdb_dispatch_rows(mCmdb, shader, (c.invocations + kLanes - 1) / kLanes, c.height, true);
        const std::vector<uint32_t> words = read_gpu<uint32_t>(visits, uint32_t(bytes / 4));
        EXPECT_EQ(std::vector<uint32_t>(words.begin(), words.begin() + 3), std::vector<uint32_t>(c.grid, c.grid + 3));
        uint32_t wrong = 0;
        for (uint64_t i = 4; i < words.size(); ++i) wrong += words[i] != 1u;
        EXPECT_EQ(wrong, 0u);
        GraphicsAPI::destroy_buffer(visits);
        EXPECT_TRUE(take_log().empty());
    }

    const uint32_t ring = shader->mBinding.mRingIndex;
    GraphicsAPI::cmdb_dispatch_rows(mCmdb, shader, 0, 1, true);
    EXPECT_EQ(shader->mBinding.mRingIndex, ring);
    const uint32_t* most = mDevice->mDeviceLimits.mGroupCount;
    GraphicsAPI::cmdb_dispatch_rows(mCmdb, shader, 1, most[1] + 1, true);
    EXPECT_EQ(shader->mBinding.mRingIndex, ring);
    char line[256];
    std::snprintf(line, sizeof line,
                  "[ERROR][Vulkan API] cmdb_dispatch_rows: 1 x %u x 1 groups; the device launches at most %u x %u x %u.",
                  most[1] + 1, most[0], most[1], most[2]);
    EXPECT_TRUE(mLog.only(line));
    GraphicsAPI::destroy_compute_shader(shader);
}

TEST_F(ComputeTest, refused_creations_leave_callers_safe) {
    // What a caller gets for a shader the library does not have, passed straight on.
    const CompiledShader* missing = program(kShaderCount - 1);
    EXPECT_EQ(missing, nullptr);
    take_log();
    ComputeShader* shader = GraphicsAPI::create_compute_shader(mDevice, missing);
    EXPECT_EQ(shader, nullptr);
    CompiledShader garbage(*memory_globals::default_allocator());
    for (uint8_t byte : {1, 2, 3, 4, 5, 6, 7, 8}) garbage.mCode.push_back(byte);
    EXPECT_EQ(GraphicsAPI::create_compute_shader(mDevice, &garbage), nullptr);
    const GraphicsPipelineDesc desc;
    EXPECT_EQ(GraphicsAPI::create_graphics_pipeline(mDevice, &desc, program(test::kTriangleVertex), nullptr),
              nullptr);
    EXPECT_EQ(GraphicsAPI::create_rt_pipeline(mDevice, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(take_log(), (std::vector<std::string>{
                              assert_line("Vulkan API: create_compute_shader: no shader."),
                              assert_line("Vulkan API: create_compute_shader: the shader code of \"\" is not SPIR-V."),
                              assert_line("Vulkan API: create_graphics_pipeline: no shader."),
                              assert_line("Vulkan API: create_rt_pipeline: no shader."),
                          }));

    // Everything downstream takes the null pipeline and records nothing.
    GraphicsAPI::cmdb_set_compute_shader_buffer(mCmdb, shader, "_Pixels", nullptr);
    GraphicsAPI::cmdb_dispatch(mCmdb, shader, 1, 1, 1, true);
    GraphicsAPI::cmdb_draw(mCmdb, nullptr, 1, 1, EPrimitiveTopology::Triangle, false);
    GraphicsAPI::cmdb_trace_rays(mCmdb, nullptr, 1, 1, 1);
    GraphicsAPI::destroy_compute_shader(shader);
    EXPECT_EQ(take_log().size(), 4u);
    submit_and_wait();
}

TEST_F(ComputeTest, time_query_measures_submitted_work) {
    ComputeShader* shader = GraphicsAPI::create_compute_shader(mDevice, program(test::kFillCompute));
    GraphicsBuffer* pixels =
        GraphicsAPI::create_buffer(mDevice, 512 * 512 * 4, 4, EBufferType::GPU, EBufferFlags::None, "pixels");
    TimeQuery* query = GraphicsAPI::create_time_query(mDevice);
    const uint32_t push[3] = {512, 512, 0x3F800000u};

    // Never ended: reads as zeros, without waiting.
    uint64_t begin = 1, end = 1, micros = 1;
    GraphicsAPI::get_time_query_result(query, &begin, &end, &micros);
    EXPECT_EQ(begin + end + micros, 0u);

    GraphicsAPI::cmdb_begin_time_query(mCmdb, query);
    GraphicsAPI::cmdb_set_compute_shader_buffer(mCmdb, shader, "_Pixels", pixels);
    GraphicsAPI::cmdb_set_compute_shader_constants(mCmdb, shader, push, sizeof push);
    GraphicsAPI::cmdb_dispatch(mCmdb, shader, 64, 64, 1, true);
    GraphicsAPI::cmdb_end_time_query(mCmdb, query);
    submit_and_wait();
    GraphicsAPI::get_time_query_result(query, &begin, &end, &micros);
    EXPECT_GT(end, begin);
    EXPECT_GT(micros, 0u);
    // The result was taken: a second read is zeros.
    GraphicsAPI::get_time_query_result(query, &begin, &end, &micros);
    EXPECT_EQ(begin + end + micros, 0u);
    expect_clean_log();

    // Recorded but never submitted: the read does not block, reports and gives zeros.
    GraphicsAPI::cmdb_begin_time_query(mCmdb, query);
    GraphicsAPI::cmdb_end_time_query(mCmdb, query);
    GraphicsAPI::reset_command_buffer(mCmdb);
    GraphicsAPI::get_time_query_result(query, &begin, &end, &micros);
    EXPECT_EQ(begin + end + micros, 0u);
    EXPECT_EQ(take_log(), std::vector<std::string>{assert_line("Vulkan API: The time query was not submitted; it reads as zero.")});

    GraphicsAPI::destroy_time_query(query);
    GraphicsAPI::destroy_buffer(pixels);
    GraphicsAPI::destroy_compute_shader(shader);
}
