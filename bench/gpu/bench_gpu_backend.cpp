// The GPU backend's overhead: each operation through the engine against the same work written
// directly against the Vulkan API, in the same run on the same driver.
//
// The validation layer is switched off here (the benchmark command's environment turns it on
// for everything): its checks would dwarf both sides.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/memory_globals.h"
#include "support/gpu_bench_main.h"
#include "support/raw_vulkan.h"
#include "gpu/graphics_api.h"
#include "gpu/vk_command_buffer.h"
#include "gpu/vk_device.h"
#include "gpu/vk_resources.h"

using namespace qel;
using qel::bench::check;
using qel::bench::RawVulkan;

namespace {

using Clock = std::chrono::steady_clock;

// 64 MiB is 67108864 bytes. The constant is 64 bits wide so that products with the iteration count
// are too: 50 copies come to 3355443200 bytes, more than a signed 32-bit integer holds.
constexpr uint64_t kCopyBytes = 64ull << 20;
constexpr uint32_t kTextureSize = 2048;
constexpr uint32_t kTextureMips = 12;  // 2048 down to 1
// Serves both as the capacity that timed() reserves and as the iteration count of the empty-submit
// benchmarks, so those runs store their samples without a reallocation.
constexpr uint32_t kLatencySamples = 1000;

// Adds up four bytes per texel over the chain: 16777216 for mip 0, 4194304 for mip 1, and so on
// down to 4 for the last, 22369620 in total. The staging buffers and the pixel data have this
// size, so it must agree with the tightly packed offsets that the raw side computes for its copy
// regions.
uint64_t mip_chain_bytes() {
    uint64_t bytes = 0;
    for (uint32_t mip = 0; mip < kTextureMips; ++mip) {
        // The shift reaches 1 at mip 11 (2048 >> 11). The clamp would keep a side from becoming 0
        // if the chain were made longer than that.
        uint64_t side = std::max(1u, kTextureSize >> mip);
        bytes += side * side * 4;
    }
    return bytes;
}

// ---- The engine side ----

struct Engine {
    // open() creates the device and the command buffer and close() destroys them; the queue is
    // fetched from the device and is not destroyed on its own.
    GraphicsDevice* mDevice = nullptr;
    CommandQueue* mQueue = nullptr;
    CommandBuffer* mCmdb = nullptr;

    // The order matters: the backend is chosen before the device is created, and the queue and the
    // command buffer come from that device.
    void open() {
        GraphicsAPI::set_backend(EGraphicsAPI::Vulkan);
        mDevice = GraphicsAPI::create_device(EDeviceSelection::Best, 0);
        mQueue = GraphicsAPI::get_command_queue(mDevice, EQueueType::Graphics, 0);
        mCmdb = GraphicsAPI::create_command_buffer(mDevice, EQueueType::Graphics);
    }
    // Undoes open() in reverse. Callers destroy their own buffers and textures before this,
    // because those belong to the device too.
    void close() {
        GraphicsAPI::destroy_command_buffer(mCmdb);
        GraphicsAPI::destroy_device(mDevice);
        GraphicsAPI::unset_backend();
    }
    // Expects a command buffer that is recording, which the callers arrange by resetting it in the
    // timed body. Waiting here is what allows the next iteration to reset the same command buffer,
    // and the callers to destroy resources right after the loop.
    void submit_and_wait() {
        GraphicsAPI::close_command_buffer(mCmdb);
        GraphicsAPI::submit_command_buffer(mQueue, mCmdb);
        GraphicsAPI::wait_command_queue(mQueue);
    }
};

// Times each iteration on its own and reports the median as well as the mean.
template <typename Fn>
void timed(benchmark::State& state, Fn&& body) {
    // The library works out its mean from the times it is handed, but a median needs the
    // individual values, so they are kept here as well.
    std::vector<double> samples;
    samples.reserve(kLatencySamples);
    for (auto _ : state) {
        auto start = Clock::now();
        body();
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // This value counts because the benchmarks are registered with UseManualTime. The clock
        // has already been read, so storing the sample is not part of the measured time.
        state.SetIterationTime(seconds);
        samples.push_back(seconds);
    }
    // Sorts just enough to put the middle element in its place. For an even count that is the
    // upper of the two middle values: with 1000 samples it is index 500, the 501st smallest. At
    // least one sample must exist, which the fixed iteration counts see to.
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    state.counters["median_us"] = samples[samples.size() / 2] * 1e6;
}

// ---- Device creation ----

void BM_DeviceCreation_Engine(benchmark::State& state) {
    // The backend is set once, outside the timed body, so an iteration covers creating and
    // destroying a device and nothing else.
    GraphicsAPI::set_backend(EGraphicsAPI::Vulkan);
    timed(state, [] {
        GraphicsDevice* device = GraphicsAPI::create_device(EDeviceSelection::Best, 0);
        GraphicsAPI::destroy_device(device);
    });
    GraphicsAPI::unset_backend();
}

void BM_DeviceCreation_Vulkan(benchmark::State& state) {
    timed(state, [] {
        // A new object per iteration puts both opening and closing inside the measured time, as on
        // the engine side.
        RawVulkan raw;
        raw.open_device();
        raw.close_device();
    });
}

// ---- Empty submission and wait ----

void BM_EmptySubmitWait_Engine(benchmark::State& state) {
    Engine engine;
    engine.open();
    timed(state, [&] {
        // Nothing is recorded between the reset and the close, so what remains is the fixed cost
        // of resetting, closing, submitting and waiting.
        GraphicsAPI::reset_command_buffer(engine.mCmdb);
        engine.submit_and_wait();
    });
    engine.close();
}

void BM_EmptySubmitWait_Vulkan(benchmark::State& state) {
    RawVulkan raw;
    raw.open_device();
    raw.open_recording();
    timed(state, [&] {
        raw.begin();
        raw.submit_and_wait();
    });
    raw.close_recording();
    raw.close_device();
}

// ---- 64 MiB buffer copy ----

void BM_CopyBuffer64MiB_Engine(benchmark::State& state) {
    Engine engine;
    engine.open();
    // Both buffers are created before the loop so that allocation is not timed. They are not
    // filled, since the cost of the copy does not rest on particular contents.
    GraphicsBuffer* src = GraphicsAPI::create_buffer(engine.mDevice, kCopyBytes, 0, EBufferType::GPU, EBufferFlags::None, "src");
    GraphicsBuffer* dst = GraphicsAPI::create_buffer(engine.mDevice, kCopyBytes, 0, EBufferType::GPU, EBufferFlags::None, "dst");
    timed(state, [&] {
        GraphicsAPI::reset_command_buffer(engine.mCmdb);
        GraphicsAPI::cmdb_copy_buffer(engine.mCmdb, src, 0, dst, 0, kCopyBytes);
        engine.submit_and_wait();
    });
    state.SetBytesProcessed(int64_t(state.iterations() * kCopyBytes));
    GraphicsAPI::destroy_buffer(src);
    GraphicsAPI::destroy_buffer(dst);
    engine.close();
}

void BM_CopyBuffer64MiB_Vulkan(benchmark::State& state) {
    RawVulkan raw;
    raw.open_device();
    raw.open_recording();
    const VkBufferUsageFlags usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    RawVulkan::Buffer src = raw.buffer(kCopyBytes, usage, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    RawVulkan::Buffer dst = raw.buffer(kCopyBytes, usage, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    timed(state, [&] {
        raw.begin();
        VkBufferCopy region{0, 0, kCopyBytes};
        vkCmdCopyBuffer(raw.mCmd, src.mBuffer, dst.mBuffer, 1, &region);
        // Makes the copy's writes visible to later commands on the queue, among them the next
        // iteration's copy into the same buffer. The source is only read, so it needs no barrier.
        VkBufferMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2};
        barrier.srcStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
        barrier.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        barrier.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        // Equal, ignored families mean that the barrier does not transfer ownership between
        // queues.
        barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.buffer = dst.mBuffer;
        barrier.size = VK_WHOLE_SIZE;
        VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dependency.bufferMemoryBarrierCount = 1;
        dependency.pBufferMemoryBarriers = &barrier;
        vkCmdPipelineBarrier2(raw.mCmd, &dependency);
        raw.submit_and_wait();
    });
    state.SetBytesProcessed(int64_t(state.iterations() * kCopyBytes));
    raw.release(src);
    raw.release(dst);
    raw.close_recording();
    raw.close_device();
}

// ---- 2048 x 2048 RGBA8 texture with its 12 mips: fill the staging buffer, copy, wait ----

void BM_TextureUpload2048Mips_Engine(benchmark::State& state) {
    Engine engine;
    engine.open();
    const uint64_t bytes = mip_chain_bytes();
    // The pixels are prepared once on the host; copying them into the staging buffer is part of
    // each timed iteration, on both sides.
    std::vector<uint8_t> pixels(bytes, 0x5A);
    GraphicsBuffer* staging = GraphicsAPI::create_buffer(engine.mDevice, bytes, 0, EBufferType::Upload, EBufferFlags::None, "staging");
    Texture* texture = GraphicsAPI::create_texture(engine.mDevice, ETextureType::Tex2D, kTextureSize, kTextureSize, 1,
                                                   kTextureMips, false, ETextureFormat::RGBA8_UNorm, nullptr,
                                                   ETextureVideoFlags::None, "texture");
    timed(state, [&] {
        GraphicsAPI::set_buffer_data(staging, pixels.data(), bytes, 0);
        GraphicsAPI::reset_command_buffer(engine.mCmdb);
        GraphicsAPI::cmdb_copy_buffer_to_texture(engine.mCmdb, staging, 0, texture);
        engine.submit_and_wait();
    });
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
    GraphicsAPI::destroy_texture(texture);
    GraphicsAPI::destroy_buffer(staging);
    engine.close();
}

void BM_TextureUpload2048Mips_Vulkan(benchmark::State& state) {
    RawVulkan raw;
    raw.open_device();
    raw.open_recording();
    const uint64_t bytes = mip_chain_bytes();
    std::vector<uint8_t> pixels(bytes, 0x5A);
    // Host-visible memory can be mapped for the copy, and host-coherent memory needs no explicit
    // flush before the submission reads it.
    RawVulkan::Buffer staging = raw.buffer(bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                           VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    VkImageCreateInfo imageInfo{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    imageInfo.imageType = VK_IMAGE_TYPE_2D;
    imageInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
    imageInfo.extent = {kTextureSize, kTextureSize, 1};
    imageInfo.mipLevels = kTextureMips;
    imageInfo.arrayLayers = 1;
    imageInfo.samples = VK_SAMPLE_COUNT_1_BIT;
    imageInfo.tiling = VK_IMAGE_TILING_OPTIMAL;
    imageInfo.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    VkImage image;
    check(vkCreateImage(raw.mDevice, &imageInfo, nullptr, &image));
    // The image's size and alignment needs are known only once it exists, so the order is create,
    // query, allocate, bind, and the image cannot be used before the bind.
    VkMemoryRequirements requirements;
    vkGetImageMemoryRequirements(raw.mDevice, image, &requirements);
    VkDeviceMemory memory = raw.allocate(requirements, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    check(vkBindImageMemory(raw.mDevice, image, memory, 0));

    std::vector<VkBufferImageCopy> regions;
    // Mips lie one after another without padding: mip 0 starts at 0, mip 1 at 16777216, mip 2 at
    // 20971520. A row length of zero in a region means tightly packed rows, and the last offset
    // plus the last mip's 4 bytes equals mip_chain_bytes().
    uint64_t offset = 0;
    for (uint32_t mip = 0; mip < kTextureMips; ++mip) {
        uint32_t side = std::max(1u, kTextureSize >> mip);
        VkBufferImageCopy region{};
        region.bufferOffset = offset;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, mip, 0, 1};
        region.imageExtent = {side, side, 1};
        regions.push_back(region);
        offset += uint64_t(side) * side * 4;
    }
    // Records one barrier that moves the 12 mips to a new layout together, so they must share the
    // same old layout when it is called.
    auto transition = [&](VkImageLayout from, VkImageLayout to, VkPipelineStageFlags2 srcStage, VkAccessFlags2 srcAccess,
                          VkPipelineStageFlags2 dstStage, VkAccessFlags2 dstAccess) {
        VkImageMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
        barrier.srcStageMask = srcStage;
        barrier.srcAccessMask = srcAccess;
        barrier.dstStageMask = dstStage;
        barrier.dstAccessMask = dstAccess;
        barrier.oldLayout = from;
        barrier.newLayout = to;
        barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = image;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, kTextureMips, 0, 1};
        VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dependency.imageMemoryBarrierCount = 1;
        dependency.pImageMemoryBarriers = &barrier;
        vkCmdPipelineBarrier2(raw.mCmd, &dependency);
    };
    const VkAccessFlags2 memoryAccess = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    // Tracks the image's layout across iterations. The first transition starts from UNDEFINED,
    // which may discard the contents, and later ones start from GENERAL, where the previous
    // iteration left the image.
    VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
    timed(state, [&] {
        void* data = nullptr;
        vkMapMemory(raw.mDevice, staging.mMemory, 0, bytes, 0, &data);
        std::memcpy(data, pixels.data(), bytes);
        vkUnmapMemory(raw.mDevice, staging.mMemory);
        raw.begin();
        // Waits for earlier work on the image before the copy writes to it; the copy below
        // requires the layout set here.
        transition(layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, memoryAccess,
                   VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        vkCmdCopyBufferToImage(raw.mCmd, staging.mBuffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, uint32_t(regions.size()),
                               regions.data());
        // Leaves the image in GENERAL with the copied texels visible to later commands. The
        // variable below must be updated to match, or the next iteration would name the wrong old
        // layout.
        transition(VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                   VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, memoryAccess);
        layout = VK_IMAGE_LAYOUT_GENERAL;
        raw.submit_and_wait();
    });
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
    vkFreeMemory(raw.mDevice, memory, nullptr);
    vkDestroyImage(raw.mDevice, image, nullptr);
    raw.release(staging);
    raw.close_recording();
    raw.close_device();
}

}  // namespace

// Each pair uses the same fixed iteration count on both sides, so their results rest on equally
// many samples. Manual time is required because timed() reports its own measurements.
BENCHMARK(BM_DeviceCreation_Engine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_DeviceCreation_Vulkan)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_EmptySubmitWait_Engine)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kLatencySamples);
BENCHMARK(BM_EmptySubmitWait_Vulkan)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kLatencySamples);
BENCHMARK(BM_CopyBuffer64MiB_Engine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_CopyBuffer64MiB_Vulkan)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_TextureUpload2048Mips_Engine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_TextureUpload2048Mips_Vulkan)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

int main(int argc, char** argv) { return bench::run_gpu_benchmarks(argc, argv); }
