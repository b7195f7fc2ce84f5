/*
 * Follows textures, samplers and environment CDFs from index request to GPU object. Asking a
 * TextureManager for an asset's index reserves a dense slot in the list of that kind, and upload()
 * later fills the slots, so index n is element n of the matching GPU list. Texel checks copy
 * images into a readback buffer and compare them with the CPU bytes. Assets that fail to load or
 * do not fit their list must still fill their slot with a fallback, or later indices would point
 * at the wrong object. Indices have to be requested before upload(), and GPU objects released
 * before the device goes away.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "asset_system/db/asset_cache.h"
#include "asset_system/db/asset_loaders.h"
#include "asset_system/db/ibl_asset.h"
#include "asset_system/db/image_codecs.h"
#include "asset_system/db/texture_manager.h"
#include "gpu/vk_command_buffer.h"
#include "gpu_asset_test.h"
#include "support/temp_dir.h"

using namespace qel;
using qel::test::TempDir;

namespace {

class TextureManagerTest : public test::GpuAssetTest {
protected:
    // The manager's GPU objects go first and the base teardown last, because the manager was built
    // on the heap and device that the base fixture provides.
    void TearDown() override {
        if (mManager != nullptr) {
            mManager->release_gpu_resources();
            delete mManager;
        }
        test::GpuAssetTest::TearDown();
    }
    // Creates the shared manager on first use and gives it the device. Tests that build their own
    // TextureManager never call this, so mManager stays null and TearDown has nothing to release
    // for them.
    TextureManager& manager() {
        if (mManager == nullptr) {
            mManager = new TextureManager(heap());
            mManager->set_device(mDevice);
        }
        return *mManager;
    }

    // A Ready texture asset filled here (flag Empty), texels a pattern seeded by the name.
    AssetId make_texture(const char* name, ETextureType type, ETextureFormat format, uint32_t w, uint32_t h,
                         uint32_t depth, uint32_t mips) {
        const DataBuffer empty{};
        const AssetId id = db().create_asset(name, EAssetType::Texture, &empty, uint32_t(ETextureLoadFlags::Empty), true);
        auto* t = static_cast<TextureAsset*>(db().get_entry(id)->data.data);
        t->type = type;
        t->format = format;
        t->width = w;
        t->height = h;
        t->depth = depth;
        t->mips = mips;
        const uint32_t layers = type == ETextureType::Tex3D ? 1 : depth;
        // Depth counts slices in a volume and array layers elsewhere, six for a cube. The chain
        // covers width and height only, so a volume multiplies it by its slices, which suits the
        // single-mip volume used here: 33 * 33 * 33 texels of 16 bytes make 574992 bytes.
        const uint64_t texels = texture_chain_texels(w, h, mips) * layers * (type == ETextureType::Tex3D ? depth : 1);
        const std::vector<uint8_t> bytes = test::pattern(texels * texture_format_bytes_per_texel(format), uint32_t(id));
        t->texels.resize(uint32_t(bytes.size()));
        std::memcpy(t->texels.data(), bytes.data(), bytes.size());
        return id;
    }
    // Points into the database entry, so it is good only while the asset stays loaded. Textures
    // from make_texture stay loaded through upload(), which lets tests use their payload
    // afterwards.
    static const TextureAsset* payload(AssetId id) {
        return static_cast<const TextureAsset*>(db().get_entry(id)->data.data);
    }

    // The bytes of one mip of one layer (all slices of a volume), copied straight with Vulkan.
    std::vector<uint8_t> read_texture(Texture* texture, uint32_t mip, uint32_t layer) {
        // Sizes halve rounding down and stop at 1: mip 5 of a 37 by 20 texture is 1 by 1, because
        // 20 >> 5 is 0 and is raised to 1.
        const uint32_t w = std::max(1u, texture->mWidth >> mip), h = std::max(1u, texture->mHeight >> mip);
        const uint32_t d = texture->mType == ETextureType::Tex3D ? texture->mDepthOrLayers : 1;
        const uint32_t bpp = texture_format_bytes_per_texel(texture_format(texture));
        const uint64_t size = uint64_t(w) * h * d * bpp;
        GraphicsBuffer* readback = GraphicsAPI::create_buffer(mDevice, size, 4, EBufferType::Readback, EBufferFlags::None, "readback");
        run([&](CommandBuffer* cmdb) {
            cmdb->use_texture(texture, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
            // The layout change has to be recorded before the copy, since vkCmdCopyImageToBuffer
            // expects the image to be in the layout passed to it.
            cmdb->flush_barriers();
            // Zero row length and image height mean tightly packed rows in Vulkan, so the bytes
            // line up with the CPU texels without any padding to skip.
            VkBufferImageCopy region{};
            // A volume has one array layer, so its base layer must be 0; its slices are reached
            // through the depth of the extent instead.
            region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, mip, d > 1 ? 0 : layer, 1};
            region.imageExtent = {w, h, d};
            vkCmdCopyImageToBuffer(cmdb->mCommandBuffer, texture->mImage, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                   readback->mBuffer, 1, &region);
        });
        std::vector<uint8_t> bytes = read(readback, size);
        GraphicsAPI::destroy_buffer(readback);
        return bytes;
    }
    // Maps back only the formats the tests create, and readback sizes depend on it. Anything else
    // counts as four bytes per texel, so a test using a format of another size needs its own case
    // here.
    static ETextureFormat texture_format(const Texture* texture) {
        switch (texture->mFormat) {
            case VK_FORMAT_R8G8B8A8_SRGB: return ETextureFormat::RGBA8_SRGB;
            case VK_FORMAT_R16G16B16A16_SFLOAT: return ETextureFormat::RGBA16_Float;
            case VK_FORMAT_R32G32B32A32_SFLOAT: return ETextureFormat::RGBA32_Float;
            default: return ETextureFormat::RGBA8_UNorm;
        }
    }
    // Every mip and layer of the GPU texture equals the CPU texels, laid out layer by layer.
    void expect_same_texels(Texture* gpu, const std::vector<uint8_t>& cpu, const TextureAsset& shape) {
        ASSERT_NE(gpu, nullptr);
        const uint32_t bpp = texture_format_bytes_per_texel(shape.format);
        const uint32_t layers = shape.type == ETextureType::Tex3D ? 1 : shape.depth;
        uint64_t at = 0;
        for (uint32_t layer = 0; layer < layers; ++layer) {
            for (uint32_t mip = 0; mip < shape.mips; ++mip) {
                const std::vector<uint8_t> got = read_texture(gpu, mip, layer);
                // Checked before the comparison, so std::equal cannot run past the end of the CPU
                // array when the GPU texture is larger than expected.
                ASSERT_LE(at + got.size(), cpu.size());
                EXPECT_TRUE(std::equal(got.begin(), got.end(), cpu.begin() + int64_t(at))) << "layer " << layer << " mip " << mip;
                at += got.size();
            }
        }
        // The walk must also end exactly at the last CPU byte; otherwise texels that no mip or
        // layer accounts for would go unnoticed.
        EXPECT_EQ(at, cpu.size());
        (void)bpp;
    }

    TextureManager* mManager = nullptr;
};

}  // namespace

TEST_F(TextureManagerTest, indices_are_dense_per_kind_in_first_request_order) {
    TextureManager& m = manager();
    // Id 0 stands for no asset: it gets the all-ones index and takes no slot, as the first real
    // requests below still receive 0.
    for (uint32_t index : {m.texture_2d_index(0), m.texture_3d_index(0), m.texture_cube_index(0), m.sampler_index(0),
                           m.env_cdf_index(0)}) {
        EXPECT_EQ(index, 0xFFFFFFFFu);
    }
    EXPECT_EQ(m.sampler_index(make_asset_id("default_sampler", EAssetType::Sampler)), 0u);
    EXPECT_EQ(m.texture_2d_index(11), 0u);
    EXPECT_EQ(m.texture_2d_index(22), 1u);
    // 22 already holds 2D slot 1 but starts at 0 here, because each kind numbers its own list. The
    // ids name no real assets, so handing out an index needs no database entry.
    EXPECT_EQ(m.texture_3d_index(22), 0u);
    EXPECT_EQ(m.texture_2d_index(11), 0u);
    EXPECT_EQ(m.texture_2d_index(33), 2u);
    EXPECT_EQ(m.sampler_index(11), 1u);
    EXPECT_EQ(m.env_cdf_index(44), 0u);
    EXPECT_EQ(m.texture_cube_index(44), 0u);
    m.clear();
    EXPECT_EQ(m.texture_2d_index(33), 0u);
    EXPECT_EQ(m.texture_3d_index(33), 0u);
    EXPECT_EQ(m.sampler_index(33), 0u);
    EXPECT_EQ(m.env_cdf_index(33), 0u);
    EXPECT_EQ(m.texture_cube_index(33), 0u);
}

// A scene binds 4,096 2D textures (eight arrays of 512) and 512 of each other kind: one more of
// a kind is over the limit, named with its count and limit, the first such list in this order.
TEST_F(TextureManagerTest, lists_past_what_the_programs_bind_are_over_the_limit) {
    struct Case {
        uint32_t textures2D, textures3D, cubes, samplers;
        const char* kind;  // null: within the limits
        uint32_t count, limit;
    };
    // The first case sits exactly on every limit and passes. The last exceeds two limits at once,
    // and the 2D list is the one reported.
    const Case cases[] = {
        {4096, 512, 512, 512, nullptr, 0, 0},          {4097, 0, 0, 0, "2D textures", 4097, 4096},
        {0, 513, 0, 0, "3D textures", 513, 512},       {0, 0, 513, 0, "cube textures", 513, 512},
        {0, 0, 0, 513, "samplers", 513, 512},          {4097, 513, 0, 0, "2D textures", 4097, 4096},
    };
    for (const Case& c : cases) {
        // A new manager per case keeps counts from adding up, and it needs no device because only
        // the index lists are counted. Ids start at 1000 to stay clear of 0, which would take no
        // slot.
        TextureManager m(heap());
        for (uint32_t i = 0; i < c.textures2D; ++i) m.texture_2d_index(AssetId(1000 + i));
        for (uint32_t i = 0; i < c.textures3D; ++i) m.texture_3d_index(AssetId(1000 + i));
        for (uint32_t i = 0; i < c.cubes; ++i) m.texture_cube_index(AssetId(1000 + i));
        for (uint32_t i = 0; i < c.samplers; ++i) m.sampler_index(AssetId(1000 + i));
        const char* kind = nullptr;
        uint32_t count = 0, limit = 0;
        EXPECT_EQ(m.over_limit(kind, count, limit), c.kind != nullptr) << c.textures2D;
        if (c.kind == nullptr) continue;
        EXPECT_STREQ(kind, c.kind);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(limit, c.limit);
    }
}

TEST_F(TextureManagerTest, upload_without_a_device_reports_and_makes_nothing) {
    // Built here rather than through manager(), which would set the device. The texture request
    // below gives upload() something it would otherwise have to create.
    TextureManager m(heap());
    m.texture_2d_index(make_texture("plain", ETextureType::Tex2D, ETextureFormat::RGBA8_UNorm, 4, 4, 1, 1));
    m.upload(mQueue, mCmdb);
    EXPECT_TRUE(logged(problems(), "Texture Manager: upload without a device."));
    EXPECT_EQ(m.env_cdf_buffer(), nullptr);
    EXPECT_EQ(m.textures_2d().size(), 0u);
}

TEST_F(TextureManagerTest, samplers_alone_give_a_one_byte_cdf_buffer_and_no_gpu_object) {
    const DataBuffer empty{};
    const AssetId sampler = db().create_asset("default_sampler", EAssetType::Sampler, &empty, 0, true);
    manager().sampler_index(sampler);
    manager().upload(mQueue, mCmdb);
    ASSERT_NE(manager().env_cdf_buffer(), nullptr);
    EXPECT_EQ(manager().env_cdf_buffer()->mSize, 1u);
    EXPECT_EQ(manager().env_cdf_buffer()->mStride, 1u);
    // The sampler holds slot 0, yet no sampler object is made while no texture is registered. The
    // CDF buffer exists all the same, although no environment asked for one.
    EXPECT_EQ(manager().samplers().size(), 0u);
    EXPECT_EQ(problems(), std::vector<std::string>{});
}

TEST_F(TextureManagerTest, gpu_textures_equal_the_cpu_texels_at_every_mip) {
    TextureManager& m = manager();
    // Six mips are the full chain of this size: 37x20, 18x10, 9x5, 4x2, 2x1 and 1x1. The odd sizes
    // exercise the rounding at each step.
    const AssetId mipped = make_texture("mipped", ETextureType::Tex2D, ETextureFormat::RGBA8_UNorm, 37, 20, 1, 6);
    const AssetId lut = make_texture("lut", ETextureType::Tex3D, ETextureFormat::RGBA32_Float, 33, 33, 33, 1);
    const AssetId cube = make_texture("cube", ETextureType::Cube, ETextureFormat::RGBA16_Float, 8, 8, 6, 4);
    const AssetId plain = make_texture("plain", ETextureType::Tex2D, ETextureFormat::RGBA8_SRGB, 16, 16, 1, 1);
    const DataBuffer empty{};
    const AssetId sampler = db().create_asset("default_sampler", EAssetType::Sampler, &empty, 0, true);
    const AssetId clamp = db().create_asset("linear_clamp_sampler", EAssetType::Sampler, &empty, 0, true);
    EXPECT_EQ(m.sampler_index(sampler), 0u);
    // plain was created after mipped but is requested first, so slots that followed creation order
    // would fail the texel comparison.
    EXPECT_EQ(m.texture_2d_index(plain), 0u);
    EXPECT_EQ(m.texture_2d_index(mipped), 1u);
    EXPECT_EQ(m.texture_3d_index(lut), 0u);
    EXPECT_EQ(m.texture_cube_index(cube), 0u);
    EXPECT_EQ(m.sampler_index(clamp), 1u);
    std::vector<uint8_t> cpu[4];
    const AssetId ids[4] = {plain, mipped, lut, cube};
    // Copied before upload(), so the expected bytes do not depend on what upload() leaves in the
    // assets.
    for (int i = 0; i < 4; ++i) cpu[i].assign(payload(ids[i])->texels.data(), payload(ids[i])->texels.data() + payload(ids[i])->texels.size());

    m.upload(mQueue, mCmdb);
    EXPECT_EQ(problems(), std::vector<std::string>{});
    ASSERT_EQ(m.textures_2d().size(), 2u);
    ASSERT_EQ(m.textures_3d().size(), 1u);
    ASSERT_EQ(m.textures_cube().size(), 1u);
    ASSERT_EQ(m.samplers().size(), 2u);
    EXPECT_NE(m.samplers()[0], nullptr);
    EXPECT_NE(m.samplers()[1], nullptr);
    EXPECT_EQ(m.env_cdf_buffer()->mSize, 1u);
    EXPECT_EQ(m.env_cdf_buffer()->mStride, 2u);
    expect_same_texels(m.textures_2d()[0], cpu[0], *payload(plain));
    expect_same_texels(m.textures_2d()[1], cpu[1], *payload(mipped));
    expect_same_texels(m.textures_3d()[0], cpu[2], *payload(lut));
    expect_same_texels(m.textures_cube()[0], cpu[3], *payload(cube));

    // Released, cleared and uploaded again in another order.
    m.release_gpu_resources();
    EXPECT_EQ(m.textures_2d().size(), 0u);
    EXPECT_EQ(m.env_cdf_buffer(), nullptr);
    m.clear();
    // mipped had slot 1 before and now gets 0, so clear() has forgotten the old order. The second
    // upload reads the same CPU texels again, which works only because the first one left them
    // loaded.
    EXPECT_EQ(m.texture_2d_index(mipped), 0u);
    m.upload(mQueue, mCmdb);
    ASSERT_EQ(m.textures_2d().size(), 1u);
    expect_same_texels(m.textures_2d()[0], cpu[1], *payload(mipped));
    EXPECT_EQ(m.samplers().size(), 0u);
}

TEST_F(TextureManagerTest, create_texture_with_data_without_all_mips_makes_mip_zero_only) {
    const AssetId id = make_texture("mipped", ETextureType::Tex2D, ETextureFormat::RGBA8_UNorm, 16, 8, 1, 5);
    const TextureAsset* t = payload(id);
    // Sized for all five mips, 171 texels or 684 bytes, although only mip 0 is wanted from the
    // call below.
    GraphicsBuffer* upload = GraphicsAPI::create_buffer(mDevice, t->texels.size(), 4, EBufferType::Upload, EBufferFlags::None, "upload");
    Texture* gpu = create_texture_with_data(mDevice, mQueue, mCmdb, upload, t, 0, /* allMips= */ false);
    ASSERT_NE(gpu, nullptr);
    EXPECT_EQ(gpu->mMipCount, 1u);
    const std::vector<uint8_t> got = read_texture(gpu, 0, 0);
    // The comparison runs over the bytes read back, 16 * 8 * 4 = 512, and mip 0 lies at the start
    // of the CPU texels.
    EXPECT_TRUE(std::equal(got.begin(), got.end(), t->texels.data()));
    // The texture and buffer were made outside any manager, so the test owns them and has to
    // destroy both.
    GraphicsAPI::destroy_texture(gpu);
    GraphicsAPI::destroy_buffer(upload);
}

TEST_F(TextureManagerTest, textures_not_ready_or_misfit_get_fallbacks_and_short_cdfs_are_zero_filled) {
    TempDir dir;
    TextureManager& m = manager();
    // A file texture that fails, one still Created (loaded at upload), a cube that is not square,
    // a 2D texture registered as a cube, a sampler that failed.
    const DataBuffer empty{};
    const std::string missing = dir.path("missing.png");
    const AssetId failed = db().create_asset(missing.c_str(), EAssetType::Texture, &empty, 0, true);
    EXPECT_EQ(problems(), std::vector<std::string>{"[WARNING][ASSETDB] Failed to load texture: " + missing +
                                                   " - the file does not exist or cannot be opened"});
    // One that fails when the upload loads it (a file gone between scene load and upload).
    const std::string goneLater = dir.path("gone_later.png");
    // With loadNow false nothing is read yet, so the missing file is first noticed inside
    // upload().
    const AssetId lateFailure = db().create_asset(goneLater.c_str(), EAssetType::Texture, &empty, 0, false);
    std::vector<uint8_t> rgba(4 * 4 * 4, 200);
    const std::string later = dir.path("later.png");
    ASSERT_TRUE(write_image_png(later.c_str(), 4, 4, 4, rgba.data(), 0));
    const AssetId created = db().create_asset(later.c_str(), EAssetType::Texture, &empty, 0, /* loadNow= */ false);
    const AssetId oblong = make_texture("oblong", ETextureType::Cube, ETextureFormat::RGBA8_UNorm, 8, 4, 6, 1);
    const AssetId flat = make_texture("flat", ETextureType::Tex2D, ETextureFormat::RGBA8_UNorm, 8, 8, 1, 1);
    const AssetId badSampler = db().create_asset("no_such_keyword_sampler", EAssetType::Sampler, &empty, 0, false);
    mLog.take();
    EXPECT_EQ(m.texture_2d_index(failed), 0u);
    EXPECT_EQ(m.texture_2d_index(created), 1u);
    EXPECT_EQ(m.texture_cube_index(oblong), 0u);
    EXPECT_EQ(m.texture_cube_index(flat), 1u);
    m.sampler_index(badSampler);

    // A real environment whose CDF is cut short before upload.
    std::vector<float> sky(64 * 32 * 3, 1.0f);
    const std::string skyPath = dir.path("sky.hdr");
    ASSERT_TRUE(write_image_hdr(skyPath.c_str(), 64, 32, 3, sky.data()));
    const AssetId ibl = db().create_asset(skyPath.c_str(), EAssetType::IBL, &empty, 0, true);
    ASSERT_EQ(db().get_entry(ibl)->status, EAssetStatus::Ready);
    auto* environment = static_cast<IBLAsset*>(db().get_entry(ibl)->data.data);
    // The whole CDF is saved before the cut, because the first 1000 uploaded bytes are compared
    // with it later.
    std::vector<uint8_t> fullCdf(environment->cdf.data(), environment->cdf.data() + environment->cdf.size());
    environment->cdf.resize(1000);
    EXPECT_EQ(m.env_cdf_index(ibl), 0u);
    // The environment's radiance map is a texture asset of its own and takes a slot in the
    // ordinary 2D list.
    EXPECT_EQ(m.texture_2d_index(environment->radiance), 2u);
    EXPECT_EQ(m.texture_2d_index(lateFailure), 3u);
    // Empties the log, so the lines examined below come from upload() alone.
    mLog.take();

    m.upload(mQueue, mCmdb);
    const std::vector<std::string> lines = problems();
    // A texture that failed to load was said by its load stage, once, as a warning: the user's
    // file, not the program, is wrong.
    EXPECT_FALSE(logged(lines, missing));
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[WARNING][ASSETDB] Failed to load texture: " + goneLater +
                             " - the file does not exist or cannot be opened"),
              1);
    EXPECT_FALSE(logged(lines, "ASSERT_FAILURE] Failed to load texture"));
    EXPECT_TRUE(logged(lines, "Texture Cube: oblong is not square."));
    EXPECT_TRUE(logged(lines, "Texture Manager: flat does not fit its texture list."));
    EXPECT_TRUE(logged(lines, "Texture Manager: The CDF has the wrong size."));
    EXPECT_TRUE(logged(lines, "Rendering Scene: Failed to load sampler."));
    // Misfits have to be turned away before they reach Vulkan, so even the oblong cube must leave
    // the validation count at zero.
    EXPECT_EQ(validation_errors_so_far(), 0u);

    // Failed textures keep their slots. Dropping slot 0 would move the later file and the radiance
    // map away from indices 1 and 2, which were already handed out.
    ASSERT_EQ(m.textures_2d().size(), 4u);
    ASSERT_EQ(m.textures_cube().size(), 2u);
    // The fallback is opaque black. Comparing with exactly four bytes also fixes its size at one
    // texel, and reading face 5 below shows that the cube fallback has its last layer filled too.
    const uint8_t black[4] = {0, 0, 0, 255};
    EXPECT_EQ(read_texture(m.textures_2d()[0], 0, 0), std::vector<uint8_t>(black, black + 4));
    EXPECT_EQ(read_texture(m.textures_2d()[3], 0, 0), std::vector<uint8_t>(black, black + 4));
    EXPECT_EQ(read_texture(m.textures_cube()[0], 0, 5), std::vector<uint8_t>(black, black + 4));
    EXPECT_EQ(read_texture(m.textures_cube()[1], 0, 0), std::vector<uint8_t>(black, black + 4));
    EXPECT_EQ(m.textures_2d()[1]->mWidth, 4u);  // the Created one, loaded now
    EXPECT_EQ(read_texture(m.textures_2d()[1], 0, 0)[0], 200);
    ASSERT_EQ(m.samplers().size(), 1u);
    // The failed sampler still yields a usable object, so its index does not lead to a null entry.
    EXPECT_NE(m.samplers()[0], nullptr);
    // The buffer keeps the full CDF size although only 1000 bytes were left: those are copied, and
    // the remaining 33960 must be zero rather than stale memory.
    ASSERT_EQ(m.env_cdf_buffer()->mSize, 34960u);
    const std::vector<uint8_t> cdf = read_gpu_buffer(m.env_cdf_buffer(), 34960);
    EXPECT_TRUE(std::equal(cdf.begin(), cdf.begin() + 1000, fullCdf.begin()));
    EXPECT_TRUE(std::all_of(cdf.begin() + 1000, cdf.end(), [](uint8_t b) { return b == 0; }));

    // CPU texels: the file texture is unloaded; the environment's filled maps and the
    // creator-filled textures keep theirs, since nothing could make them again.
    EXPECT_EQ(db().get_entry(created)->status, EAssetStatus::Created);
    EXPECT_EQ(db().get_entry(environment->radiance)->status, EAssetStatus::Ready);
    EXPECT_EQ(db().get_entry(flat)->status, EAssetStatus::Ready);
}
