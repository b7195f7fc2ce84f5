// CameraSet on the GPU: slot layout of "CamBuff", what upload and upload_main_camera copy, and the
// bindless indices of scene and main cameras.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "asset_gpu/gpu_asset_test.h"
#include "asset_system/db/scene_instance.h"
#include "asset_system/db/texture_manager.h"
#include "renderer/camera_set.h"
#include "support/temp_dir.h"

namespace qel {
namespace {

// Checks that the cameras CameraSet holds on the CPU reach its GPU buffer byte for byte, scene
// cameras first and the main camera in the last slot. Data goes from a SceneInstance through
// update into the set, then through upload and upload_main_camera, recorded in a command buffer,
// to the GPU buffer, which is read back and compared. Lookup-table indices are tested with a real
// profile asset loaded from temporary files, and a profile that cannot be loaded must give one
// report and the default values.
class CameraSetTest : public test::GpuAssetTest {
protected:
    // Copies the whole struct, any padding included, so comparisons cover every byte that an
    // upload copies and not just selected fields.
    std::vector<uint8_t> bytes_of(const GPUCamera& c) {
        std::vector<uint8_t> out(sizeof c);
        std::memcpy(out.data(), &c, sizeof c);
        return out;
    }
    // Takes the half-open range from i to i + 1 camera sizes. Nothing is checked here, so the
    // buffer must hold at least i + 1 slots.
    std::vector<uint8_t> slot(const std::vector<uint8_t>& buffer, uint32_t i) {
        return {buffer.begin() + i * kGPUCameraSize, buffer.begin() + (i + 1) * kGPUCameraSize};
    }
    // A camera-profile asset with a 3D lookup table, loaded from a file.
    AssetId profile_with_lut() {
        std::string grid = "LUT_3D_SIZE 2\n";
        // A 3D table of size 2 needs 2 * 2 * 2 = 8 rows.
        for (int i = 0; i < 8; ++i) grid += "0.5 0.5 0.5\n";
        mTemp.write("grade.cube", grid);
        const std::string path = mTemp.write(
            "profile.json", R"({"color_management": {"tone_mapper": "lut", "lut_uri": "grade.cube"}})");
        // No bytes are handed over: the profile's content comes from the file at path. Loading at
        // once lets the caller check the status right after.
        const DataBuffer empty{};
        return db().create_asset(path.c_str(), EAssetType::CameraProfile, &empty, 0, /* loadNow= */ true);
    }
    test::TempDir mTemp;
};

TEST_F(CameraSetTest, slots_hold_scene_cameras_then_the_main_camera) {
    TextureManager textures(heap());
    SceneInstance scene(heap());
    CameraSet set(heap());
    set.init(mDevice);
    EXPECT_EQ(set.camera(kMainCameraIndex).lutTexture, kNoBindlessIndex);
    EXPECT_EQ(set.camera(kMainCameraIndex).lutSampler, kNoBindlessIndex);
    EXPECT_EQ(set.camera(kMainCameraIndex).resolution().x, 256u);

    // No scene cameras: one slot, the main camera at 0, and upload copies nothing.
    set.update(scene, textures);
    run([&](CommandBuffer* cmdb) { ASSERT_TRUE(set.upload_main_camera(cmdb)); });
    EXPECT_EQ(set.slot_count(), 1u);
    // The main camera is already on the GPU, and its slot in the upload buffer is now overwritten
    // with junk. If upload copied even that one slot, the junk would replace the camera and the
    // comparison below would fail.
    std::vector<uint8_t> junk(kGPUCameraSize, 0x5A);
    GraphicsAPI::set_buffer_data(set.upload_buffer(), junk.data(), junk.size(), 0);
    run([&](CommandBuffer* cmdb) { ASSERT_TRUE(set.upload(cmdb)); });
    EXPECT_EQ(read_gpu_buffer(set.gpu_buffer(), kGPUCameraSize), bytes_of(set.camera(kMainCameraIndex)));

    // Three cameras, the second with a profile that has a lookup table.
    const AssetId profile = profile_with_lut();
    ASSERT_EQ(db().get_entry(profile)->status, EAssetStatus::Ready);
    // Position and width differ per camera, so swapped slots would show up in the byte comparison.
    // Only camera 1 gets the profile, which leaves camera 0 to prove the case without a lookup
    // table.
    for (int i = 0; i < 3; ++i) {
        CameraEntity* entity = allocator_new<CameraEntity>(heap());
        entity->camera.position = {float(i), 1.0f, -5.0f};
        entity->camera.resolution = {uint32_t(640 + i), 480};
        if (i == 1) entity->camera.cameraProfileURI = profile;
        scene.cameras.push_back(entity);
    }
    const std::vector<uint8_t> mainBefore = bytes_of(set.camera(kMainCameraIndex));
    set.update(scene, textures);
    EXPECT_EQ(bytes_of(set.camera(kMainCameraIndex)), mainBefore) << "update touched the main camera";
    ASSERT_EQ(set.count(), 3u);
    // The cast needs loaded asset data, which the Ready check above ensures.
    const AssetId lut = static_cast<const CameraProfileAsset*>(db().get_entry(profile)->data.data)->colorManagement.lutURI;
    EXPECT_EQ(set.camera(1).lutTexture, textures.texture_3d_index(lut));
    EXPECT_NE(set.camera(1).lutTexture, kNoBindlessIndex);
    EXPECT_EQ(set.camera(1).lutSampler, textures.sampler_index(set.sampler()));
    EXPECT_EQ(set.camera(1).tone_mapper(), EToneMapper::LUT);
    EXPECT_EQ(set.camera(0).lutTexture, kNoBindlessIndex);
    EXPECT_EQ(set.camera(0).distortionTexture, kNoBindlessIndex);

    run([&](CommandBuffer* cmdb) {
        ASSERT_TRUE(set.upload(cmdb));
        ASSERT_TRUE(set.upload_main_camera(cmdb));
    });
    // Three scene cameras plus the main one, which has moved from slot 0 to slot 3.
    EXPECT_EQ(set.slot_count(), 4u);
    std::vector<uint8_t> gpu = read_gpu_buffer(set.gpu_buffer(), 4 * kGPUCameraSize);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(slot(gpu, i), bytes_of(set.camera(i))) << "slot " << i;
    EXPECT_EQ(slot(gpu, 3), bytes_of(set.camera(kMainCameraIndex))) << "main camera at byte 1152";

    // upload_main_camera rewrites the last slot only.
    set.camera(kMainCameraIndex).set_frame_index(9);
    set.camera(0).set_frame_index(5);  // changed on the CPU, not uploaded
    run([&](CommandBuffer* cmdb) { ASSERT_TRUE(set.upload_main_camera(cmdb)); });
    std::vector<uint8_t> after = read_gpu_buffer(set.gpu_buffer(), 4 * kGPUCameraSize);
    EXPECT_TRUE(std::equal(gpu.begin(), gpu.begin() + 3 * kGPUCameraSize, after.begin()));
    EXPECT_EQ(slot(after, 3), bytes_of(set.camera(kMainCameraIndex)));

    // The main camera repacked from a camera with that profile gets the same indices.
    CameraAsset main;
    main.cameraProfileURI = profile;
    // Uses the same TextureManager as update did, so the indices can be compared directly with
    // those of camera 1.
    set.pack_main_camera(main, textures);
    EXPECT_EQ(set.camera(kMainCameraIndex).lutTexture, set.camera(1).lutTexture);
    EXPECT_EQ(set.camera(kMainCameraIndex).lutSampler, set.camera(1).lutSampler);
    EXPECT_EQ(set.camera(kMainCameraIndex).distortionTexture, kNoBindlessIndex);

    // Out of range gives the report and the main camera, never memory past the list.
    EXPECT_EQ(&set.camera(3), &set.camera(kMainCameraIndex));
    EXPECT_TRUE(mLog.only(test::assert_line("i < mSize")));

    set.release();
    EXPECT_EQ(set.gpu_buffer(), nullptr);
    EXPECT_EQ(set.count(), 0u);
    db().release_asset(profile, /* destroy= */ true);
}

TEST_F(CameraSetTest, a_profile_not_ready_is_reported_and_the_default_used) {
    TextureManager textures(heap());
    CameraSet set(heap());
    set.init(mDevice);
    CameraAsset camera;
    // The test writes no file of this name, so loading the profile fails while the camera is
    // packed.
    camera.cameraProfileURI = make_asset_id("missing.json", EAssetType::CameraProfile);
    GPUCamera out{};
    set.pack_camera(camera, textures, out);
    std::vector<std::string> lines = problems();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Failed to load asset: "), std::string::npos) << lines[0];
    GPUCamera expected{};
    // The reference is packed from the same camera with a default-constructed profile, which is
    // what the fallback has to match.
    pack_gpu_camera(camera, CameraProfileAsset(), expected);
    EXPECT_EQ(out.fov(), expected.fov());
    EXPECT_EQ(out.lutTexture, kNoBindlessIndex);
    set.release();
}

}  // namespace
}  // namespace qel
