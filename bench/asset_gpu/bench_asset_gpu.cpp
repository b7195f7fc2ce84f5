// The GPU side of the assets: TextureManager::upload of 200 1024 x 1024 RGBA8 textures with
// their mips against one batched upload written directly against Vulkan (every image created
// and copied in one submission, one wait); the environment-map bake of a 2048 x 1024 map per
// pass; the blue-noise tables' init and upload.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "asset_system/db/asset_loaders.h"
#include "asset_system/db/asset_system.h"
#include "asset_system/db/ldbn.h"
#include "asset_system/db/texture_manager.h"
#include "asset_system/db/texture_processor.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"
#include "support/gpu_asset_engine.h"
#include "support/gpu_bench_main.h"
#include "support/raw_vulkan.h"

using namespace qel;
using qel::bench::check;
using qel::bench::RawVulkan;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kTextureCount = 200;
constexpr uint32_t kSide = 1024;
// 1024 is 2 to the 10th, so the full chain is the base level plus ten halvings, from 1024 down to
// 1: 11 levels.
constexpr uint32_t kMips = 11;

uint64_t chain_bytes() { return texture_chain_texels(kSide, kSide, kMips) * 4; }

Allocator& heap() { return *memory_globals::default_allocator(); }

using Engine = qel::bench::GpuAssetEngine;

// Times only TextureManager::upload. The assets are made once by hand, while each iteration builds
// a new manager, so no iteration can reuse what an earlier one uploaded. Naming the textures to
// the manager and releasing its GPU resources both happen outside the clock.
void BM_TextureManagerUpload200_Engine(benchmark::State& state) {
    Engine engine;
    engine.open();
    AssetDB& db = *Singleton<AssetDB>::get();
    std::vector<AssetId> ids;
    const DataBuffer empty{};
    for (uint32_t i = 0; i < kTextureCount; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "bench_texture_%u", i);
        const AssetId id = db.create_asset(name, EAssetType::Texture, &empty, uint32_t(ETextureLoadFlags::Empty), true);
        // The entry's data is cast and filled straight after creation, so create_asset must
        // already have left a TextureAsset there. The fields set below stand in for what decoding
        // a file would give, and must agree with the number of bytes in texels.
        auto* t = static_cast<TextureAsset*>(db.get_entry(id)->data.data);
        t->type = ETextureType::Tex2D;
        t->format = ETextureFormat::RGBA8_UNorm;
        t->width = t->height = kSide;
        t->depth = 1;
        t->mips = kMips;
        t->texels.resize(uint32_t(chain_bytes()));
        // memset keeps the low byte of its value. The indices stop at 199, so each texture gets a
        // byte of its own.
        std::memset(t->texels.data(), int(i), t->texels.size());
        ids.push_back(id);
    }
    for (auto _ : state) {
        TextureManager manager(heap());
        manager.set_device(engine.mDevice);
        for (AssetId id : ids) manager.texture_2d_index(id);
        const auto start = Clock::now();
        manager.upload(engine.mQueue, engine.mCmdb);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        manager.release_gpu_resources();
    }
    // With the sizes above one iteration moves 200 chains, and the Vulkan twin reports the same
    // count, so the two rates can be compared directly.
    state.SetBytesProcessed(int64_t(state.iterations() * kTextureCount * chain_bytes()));
    for (AssetId id : ids) db.release_asset(id, /* destroy= */ true);
    engine.close();
}

// The baseline keeps one staging buffer that holds a single chain, and all 200 images copy from
// it. Everything is recorded into one command buffer and submitted once, so the clock covers image
// creation, memory, views, recording and a single wait.
void BM_TextureManagerUpload200_Vulkan(benchmark::State& state) {
    RawVulkan raw;
    raw.open_device();
    raw.open_recording();
    const uint64_t bytes = chain_bytes();
    std::vector<uint8_t> pixels(bytes, 0x5A);
    // Host-coherent memory makes the host's writes available without an explicit flush, which is
    // why the loop below can simply unmap after its memcpy.
    RawVulkan::Buffer staging = raw.buffer(bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                           VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    // One copy region per level, packed tightly in the buffer: level 0 starts at 0, level 1 at
    // 4,194,304, level 2 at 5,242,880, and the offset ends at 5,592,404 bytes. The images share
    // one shape, so the list is built once and reused for each.
    std::vector<VkBufferImageCopy> regions;
    uint64_t offset = 0;
    for (uint32_t mip = 0; mip < kMips; ++mip) {
        const uint32_t side = std::max(1u, kSide >> mip);
        VkBufferImageCopy region{};
        region.bufferOffset = offset;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, mip, 0, 1};
        region.imageExtent = {side, side, 1};
        regions.push_back(region);
        offset += uint64_t(side) * side * 4;
    }
    std::vector<VkImage> images(kTextureCount);
    std::vector<VkDeviceMemory> memories(kTextureCount);
    std::vector<VkImageView> views(kTextureCount);
    for (auto _ : state) {
        const auto start = Clock::now();
        raw.begin();
        for (uint32_t i = 0; i < kTextureCount; ++i) {
            VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
            info.imageType = VK_IMAGE_TYPE_2D;
            info.format = VK_FORMAT_R8G8B8A8_UNORM;
            info.extent = {kSide, kSide, 1};
            info.mipLevels = kMips;
            info.arrayLayers = 1;
            info.samples = VK_SAMPLE_COUNT_1_BIT;
            info.tiling = VK_IMAGE_TILING_OPTIMAL;
            info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
            check(vkCreateImage(raw.mDevice, &info, nullptr, &images[i]));
            VkMemoryRequirements requirements;
            vkGetImageMemoryRequirements(raw.mDevice, images[i], &requirements);
            memories[i] = raw.allocate(requirements, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
            // Offset 0 fits because each image has an allocation to itself. Vulkan wants the
            // memory bound before a view of the image is created, so this comes ahead of
            // vkCreateImageView.
            check(vkBindImageMemory(raw.mDevice, images[i], memories[i], 0));
            VkImageViewCreateInfo viewInfo{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
            viewInfo.image = images[i];
            viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
            viewInfo.format = info.format;
            viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, kMips, 0, 1};
            check(vkCreateImageView(raw.mDevice, &viewInfo, nullptr, &views[i]));
            // The host writes every texture's texels, as the engine does.
            void* data = nullptr;
            vkMapMemory(raw.mDevice, staging.mMemory, 0, bytes, 0, &data);
            // The copies run only after submission, so rewriting the shared buffer while recording
            // is harmless here: the bytes are the same each time.
            std::memcpy(data, pixels.data(), bytes);
            vkUnmapMemory(raw.mDevice, staging.mMemory);

            VkImageMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
            // A new image has no earlier work to wait for and no contents to keep, hence no source
            // stage and the undefined old layout. The transition covers all levels and must
            // precede the copy, which expects the transfer destination layout.
            barrier.srcStageMask = VK_PIPELINE_STAGE_2_NONE;
            barrier.dstStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
            barrier.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
            barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
            barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            barrier.image = images[i];
            barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, kMips, 0, 1};
            VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
            dependency.imageMemoryBarrierCount = 1;
            dependency.pImageMemoryBarriers = &barrier;
            vkCmdPipelineBarrier2(raw.mCmd, &dependency);
            vkCmdCopyBufferToImage(raw.mCmd, staging.mBuffer, images[i], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                   uint32_t(regions.size()), regions.data());
            // The dependency still points at this barrier, so changing its fields is enough to
            // record the second transition. It makes the copied texels visible to later reads and
            // moves the image to the layout for sampling.
            barrier.srcStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
            barrier.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
            barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
            barrier.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT;
            barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
            barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
            vkCmdPipelineBarrier2(raw.mCmd, &dependency);
        }
        raw.submit_and_wait();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        // The wait above has finished the GPU's use of the images, so they can go now. Creation is
        // therefore timed and destruction is not.
        for (uint32_t i = 0; i < kTextureCount; ++i) {
            vkDestroyImageView(raw.mDevice, views[i], nullptr);
            vkDestroyImage(raw.mDevice, images[i], nullptr);
            vkFreeMemory(raw.mDevice, memories[i], nullptr);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kTextureCount * bytes));
    raw.release(staging);
    raw.close_recording();
    raw.close_device();
}

// The environment-map passes on a 2048 x 1024 lat-long map, each timed on its own.
void BM_IblBake2048(benchmark::State& state) {
    Engine engine;
    engine.open();
    TextureProcessor& processor = *Singleton<TextureProcessor>::get();
    // The radiance pass frees its source's texels: each of its runs gets a new source, made untimed.
    const auto make_source = [] {
        TextureAsset* source = create_texture_asset(heap());
        source->type = ETextureType::Tex2D;
        source->format = ETextureFormat::RGBA32_Float;
        source->width = 2048;
        source->height = 1024;
        source->depth = source->mips = 1;
        source->texels.resize(2048u * 1024u * 16u);
        float* f = reinterpret_cast<float*>(source->texels.data());
        // The product wraps at 32 bits and the shift keeps its top byte, so values run from 0 to
        // 255/64 in steps of 1/64, scattered but the same on each run. For example i = 1 gives 158
        // / 64 = 2.46875 and i = 2 gives 60 / 64 = 0.9375.
        for (uint32_t i = 0; i < 2048u * 1024u * 4u; ++i) f[i] = float((i * 2654435761u) >> 24) / 64.0f;
        return source;
    };
    TextureAsset* source = make_source();
    TextureAsset radiance(heap()), prefiltered(heap());
    Vector<uint8_t> cdf(heap()), sh(heap());
    uint32_t level = 0;
    // The passes feed one another: the CDF is built from the radiance map, and the prefilter and
    // SH passes read both. Running the first two here, untimed, gives whichever pass is chosen its
    // inputs.
    processor.build_radiance_map(*source, radiance);
    processor.build_environment_cdf(radiance, cdf, level);
    const int pass = int(state.range(0));
    for (auto _ : state) {
        // The untimed radiance build above has already emptied the source, so the first iteration
        // makes a new one for whichever pass runs. After that only pass 0 empties it again.
        if (source->texels.empty()) {
            destroy_texture_asset(source);
            source = make_source();
        }
        const auto start = Clock::now();
        bool ok = false;
        switch (pass) {
            case 0: ok = processor.build_radiance_map(*source, radiance); break;
            case 1: ok = processor.build_environment_cdf(radiance, cdf, level); break;
            case 2: ok = processor.prefilter_environment(radiance, cdf, prefiltered); break;
            default: ok = processor.project_diffuse_sh(radiance, cdf, sh); break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (!ok) state.SkipWithError("pass failed");
    }
    static const char* const kNames[] = {"radiance map + mips", "CDF", "prefilter", "SH"};
    state.SetLabel(kNames[pass]);
    destroy_texture_asset(source);
    engine.close();
}

// Times init and upload together. Each iteration uses a new LDBN, so init cannot profit from an
// earlier round, and the release stays outside the clock.
void BM_LdbnInitAndUpload(benchmark::State& state) {
    Engine engine;
    engine.open();
    for (auto _ : state) {
        LDBN ldbn(heap());
        const auto start = Clock::now();
        ldbn.init(engine.mDevice, QEL_ASSETS_DIR);
        ldbn.upload(engine.mQueue, engine.mCmdb);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        ldbn.release();
    }
    engine.close();
}

}  // namespace

// Manual time makes the library report what SetIterationTime was given, which leaves the untimed
// setup inside the loops out of the result. The fixed count keeps runs short, as one iteration
// carries over a gigabyte of texels.
BENCHMARK(BM_TextureManagerUpload200_Engine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TextureManagerUpload200_Vulkan)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
// DenseRange includes both ends, so this registers four benchmarks, one for each pass from 0 to 3.
BENCHMARK(BM_IblBake2048)->DenseRange(0, 3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LdbnInitAndUpload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

int main(int argc, char** argv) { return bench::run_gpu_benchmarks(argc, argv); }
