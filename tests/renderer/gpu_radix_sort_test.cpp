// GPURadixSort against numpy's stable argsort of the same keys, and the device limits the sort's
// programs rely on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "asset_gpu/gpu_asset_test.h"
#include "renderer/passes/radix_sort.h"
#include "support/run_process.h"

namespace qel {
namespace {

// numpy.argsort(keys, kind="stable"), through tests/renderer/splat_reference.py.
std::vector<uint32_t> numpy_stable_argsort(const std::vector<uint32_t>& keys) {
    // Named after the process: ctest runs this program's tests as parallel processes.
    const std::string prefix = ::testing::TempDir() + std::to_string(getpid());
    // Both files hold raw 4-byte words with no header, so the element count comes from the key
    // vector alone.
    const std::string in = prefix + "_radix_keys.bin", out = prefix + "_radix_order.bin";
    FILE* file = std::fopen(in.c_str(), "wb");
    if (file == nullptr) return {};
    std::fwrite(keys.data(), 4, keys.size(), file);
    std::fclose(file);
    const test::ProcessResult r = test::run_process(QEL_PROJECT_PYTHON, {QEL_SPLAT_REFERENCE_SCRIPT, "argsort", in, out});
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
    // After a failed run the code carries on, and a missing or short output file becomes an empty
    // result.
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::vector<uint32_t> order(keys.size());
    file = std::fopen(out.c_str(), "rb");
    if (file == nullptr) return {};
    const size_t read = std::fread(order.data(), 4, order.size(), file);
    std::fclose(file);
    std::remove(in.c_str());
    std::remove(out.c_str());
    // An empty vector means failure. The caller tells it apart by size, which works because every
    // key set it passes has at least one key.
    return read == order.size() ? order : std::vector<uint32_t>{};
}

// Fixture that owns one sorter and the transient pool it draws on, both built on the base
// fixture's device. Tests go through sort(), which does the whole round trip from upload to
// readback.
class RadixSortTest : public test::GpuAssetTest {
protected:
    bool start_with_system() const override { return false; }
    void SetUp() override {
        GpuAssetTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked here before mDevice is used.
        if (HasFatalFailure()) return;
        mPool = std::make_unique<TransientPool>(heap());
        mPool->startup(mDevice, 16, 16);
        mSort = std::make_unique<GPURadixSort>(heap());
        ASSERT_TRUE(mSort->setup(mDevice));
        ASSERT_TRUE(mSort->ready()) << "the device's limits carry the sort";
    }
    // gtest calls this even when SetUp stopped early, hence the null checks. The sorter and the
    // pool are let go before the base class tears down.
    void TearDown() override {
        if (mSort) mSort->release();
        if (mPool) mPool->shutdown();
        mSort.reset();
        mPool.reset();
        GpuAssetTest::TearDown();
    }

    // Sorts keys with payload i * 2654435761 (distinct, unordered) on the GPU; returns keys and
    // payloads as they come back.
    void sort(const std::vector<uint32_t>& keys, std::vector<uint32_t>& outKeys, std::vector<uint32_t>& outPayload) {
        const uint32_t n = uint32_t(keys.size());
        std::vector<uint32_t> payload(n);
        // The multiplier is odd, so multiplication modulo 2^32 maps different indices to different
        // payloads: 0 gives 0, 1 gives 2654435761, 2 wraps to 1013904226.
        for (uint32_t i = 0; i < n; ++i) payload[i] = i * 2654435761u;
        const uint64_t bytes = uint64_t(n) * 4;
        // One staging buffer carries both arrays, keys first and payloads from offset `bytes`. For
        // 3841 keys the payloads start at byte 15364. The readback buffer has the same layout.
        GraphicsBuffer* staging =
            GraphicsAPI::create_buffer(mDevice, bytes * 2, 4, EBufferType::Upload, EBufferFlags::None, "staging");
        GraphicsBuffer* keyBuffer = GraphicsAPI::create_buffer(mDevice, bytes, 4, EBufferType::GPU, EBufferFlags::None, "keys");
        GraphicsBuffer* payloadBuffer =
            GraphicsAPI::create_buffer(mDevice, bytes, 4, EBufferType::GPU, EBufferFlags::None, "payload");
        GraphicsBuffer* readback =
            GraphicsAPI::create_buffer(mDevice, bytes * 2, 4, EBufferType::Readback, EBufferFlags::None, "readback");
        GraphicsAPI::set_buffer_data(staging, keys.data(), bytes, 0);
        GraphicsAPI::set_buffer_data(staging, payload.data(), bytes, bytes);
        run([&](CommandBuffer* cmdb) {
            GraphicsAPI::cmdb_copy_buffer(cmdb, staging, 0, keyBuffer, 0, bytes);
            GraphicsAPI::cmdb_copy_buffer(cmdb, staging, bytes, payloadBuffer, 0, bytes);
            // The sort leaves its result in the buffers it was given, so the copies below read
            // back from the same two.
            EXPECT_TRUE(mSort->sort({mPool.get(), n, cmdb, keyBuffer, payloadBuffer}));
            GraphicsAPI::cmdb_copy_buffer(cmdb, keyBuffer, 0, readback, 0, bytes);
            GraphicsAPI::cmdb_copy_buffer(cmdb, payloadBuffer, 0, readback, bytes, bytes);
        });
        const std::vector<uint8_t> back = read(readback, bytes * 2);
        outKeys.resize(n);
        outPayload.resize(n);
        std::memcpy(outKeys.data(), back.data(), bytes);
        std::memcpy(outPayload.data(), back.data() + bytes, bytes);
        for (GraphicsBuffer* b : {staging, keyBuffer, payloadBuffer, readback}) GraphicsAPI::destroy_buffer(b);
    }

    std::unique_ptr<TransientPool> mPool;
    std::unique_ptr<GPURadixSort> mSort;
};

TEST_F(RadixSortTest, key_sets_sort_as_numpy_stable_argsort_with_payloads_following) {
    std::mt19937 rng(42);
    // `mask` selects the bits that vary and `fixed` sets the rest: mask 0xFF000000 with fixed
    // 0x00C0FFEE yields keys such as 0x12C0FFEE.
    auto random_keys = [&](uint32_t n, uint32_t mask, uint32_t fixed) {
        std::vector<uint32_t> k(n);
        for (uint32_t& v : k) v = (rng() & mask) | fixed;
        return k;
    };
    std::vector<uint32_t> allOnesMixed = random_keys(5000, 0xFFFFFFFFu, 0);
    // Every even index becomes all ones, giving at least 2500 equal keys scattered through the
    // input.
    for (uint32_t i = 0; i < 5000; i += 2) allOnesMixed[i] = 0xFFFFFFFFu;
    std::vector<uint32_t> ascending(4000);
    for (uint32_t i = 0; i < 4000; ++i) ascending[i] = i * 3u;
    const struct {
        const char* name;
        std::vector<uint32_t> keys;
    } cases[] = {
        {"one key", {0xDEADBEEFu}},
        {"one partition", random_keys(3840, 0xFFFFFFFFu, 0)},
        {"one key into a second partition", random_keys(3841, 0xFFFFFFFFu, 0)},
        {"a million random keys", random_keys(1000000, 0xFFFFFFFFu, 0)},
        {"all keys equal", std::vector<uint32_t>(10000, 0x5A5A5A5Au)},
        {"keys differing only in the top byte", random_keys(9000, 0xFF000000u, 0x00C0FFEEu)},
        {"every bit set, in a partial partition", std::vector<uint32_t>(3000, 0xFFFFFFFFu)},
        {"every bit set among random keys", allOnesMixed},
        {"keys already sorted", ascending},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint32_t> order = numpy_stable_argsort(c.keys);
        // Stops here when the reference produced nothing, before `order` is used to index the
        // results.
        ASSERT_EQ(order.size(), c.keys.size());
        std::vector<uint32_t> keys, payload;
        sort(c.keys, keys, payload);
        // Mismatches are counted rather than asserted one by one, so a bad sort of a million keys
        // reports two numbers.
        size_t wrongKeys = 0, wrongPayloads = 0;
        for (size_t i = 0; i < order.size(); ++i) {
            wrongKeys += keys[i] != c.keys[order[i]];
            // Key values cannot show two equal keys swapped, but payloads can. For keys {5, 5} the
            // order is {0, 1}; payloads coming back as {2654435761, 0} count two wrong payloads
            // and no wrong key.
            wrongPayloads += payload[i] != order[i] * 2654435761u;
        }
        EXPECT_EQ(wrongKeys, 0u);
        EXPECT_EQ(wrongPayloads, 0u) << "equal keys keep their input order";
    }
    EXPECT_TRUE(problems().empty());
}

TEST_F(RadixSortTest, zero_keys_record_nothing) {
    // With a count of zero the sort must succeed even though both buffers are null.
    run([&](CommandBuffer* cmdb) { EXPECT_TRUE(mSort->sort({mPool.get(), 0, cmdb, nullptr, nullptr})); });
    EXPECT_TRUE(problems().empty());
}

TEST(RadixSortLimits, devices_short_of_the_programs_needs_are_refused_with_the_reason) {
    // Shared memory and both 256 thread limits sit exactly at what is needed, so this also checks
    // that the comparisons accept equality.
    const ComputeLimits enough{16, 1u << 27, 65535, kRadixSortSharedMemory, 256, 256};
    // Starts non-null so that the check below proves a successful call resets it to null.
    const char* reason = "unset";
    EXPECT_TRUE(radix_sort_supported(enough, &reason));
    EXPECT_EQ(reason, nullptr);
    // Each row falls short in a single limit and is ample in the others, so the expected text
    // identifies which check refused it. Either thread limit at 128 gives the same "256 threads"
    // reason.
    const struct {
        ComputeLimits limits;
        const char* reason;
    } cases[] = {
        {{16, 1u << 27, 65535, kRadixSortSharedMemory - 1, 1024, 1024}, "shared memory"},
        {{16, 1u << 27, 65535, 32768, 128, 1024}, "256 threads"},
        {{16, 1u << 27, 65535, 32768, 1024, 128}, "256 threads"},
        {{16, 1u << 27, 255, 32768, 1024, 1024}, "dispatch"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(radix_sort_supported(c.limits, &reason));
        // Must be fatal: building a std::string from a null pointer on the next line would be
        // undefined behaviour.
        ASSERT_NE(reason, nullptr);
        EXPECT_NE(std::string(reason).find(c.reason), std::string::npos) << reason;
    }
}

}  // namespace
}  // namespace qel
