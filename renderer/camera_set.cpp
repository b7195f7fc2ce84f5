/*
 * Turns scene cameras into fixed-size GPU records held in CPU memory, then mirrors them to the GPU
 * through an upload buffer. A record has to be packed before the upload that carries it, since the
 * uploads read only the CPU copies. Both buffers hold one slot more than the scene has cameras and
 * are remade when that count changes, which drops their contents, so scene and main records both
 * need uploading again afterwards.
 */
#include "renderer/camera_set.h"

#include <cstddef>
#include <cstring>

#include "asset_system/db/asset_db.h"
#include "asset_system/db/scene_instance.h"
#include "core/log.h"
#include "core/singleton.h"
#include "gpu/graphics_api.h"

namespace qel {

CameraSet::CameraSet(Allocator& allocator) : mAllocator(&allocator), mCameras(allocator) {
    std::memset(static_cast<void*>(&mMainCamera), 0, sizeof mMainCamera);
}

CameraSet::~CameraSet() = default;

void CameraSet::init(GraphicsDevice* device) {
    mDevice = device;
    CameraAsset camera;
    camera.uuid = ~uint64_t(0);
    build_gpu_camera(camera, mMainCamera);
    // No texture manager yet: nothing to look up until the first scene resolves the camera.
    mMainCamera.lutTexture = kNoBindlessIndex;
    mMainCamera.lutSampler = kNoBindlessIndex;
    DataBuffer empty;
    // Without an asset database the sampler id stays 0, which release takes as nothing to give
    // back.
    if (AssetDB* db = Singleton<AssetDB>::get())
        mSampler = db->create_asset("linear_clamp_sampler", EAssetType::Sampler, &empty, 0, /* loadNow= */ true);
}

void CameraSet::pack_camera(const CameraAsset& camera, TextureManager& textures, GPUCamera& out, bool report) const {
    // Stays the default profile when the camera names none or its data is not ready; resolving
    // then uses this same profile, so packed values and indices agree.
    CameraProfileAsset profile;
    if (camera.cameraProfileURI != 0) {
        AssetDB* db = Singleton<AssetDB>::get();
        const void* data = db != nullptr ? db->get_asset_data(camera.cameraProfileURI) : nullptr;
        if (data != nullptr) std::memcpy(&profile, data, sizeof profile);
    }
    pack_gpu_camera(camera, profile, out, report);
    resolve_camera_indices(profile, mSampler, textures, out);
}

void CameraSet::update(const SceneInstance& scene, TextureManager& textures) {
    uint32_t n = scene.camera_count();
    uint32_t old = mCameras.size();
    mCameras.resize(n);
    // Zeroed before the loop below reads its frame index, which is how a new camera gets frame 0.
    for (uint32_t i = old; i < n; ++i) std::memset(static_cast<void*>(&mCameras[i]), 0, sizeof(GPUCamera));
    // A camera keeps counting its frames over the repacks (its sample sequence goes on); a camera
    // new to the set starts at frame 0.
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t frame = mCameras[i].frame_index();
        pack_camera(scene.cameras[i]->camera, textures, mCameras[i]);
        mCameras[i].set_frame_index(frame);
    }
}

void CameraSet::pack_main_camera(const CameraAsset& camera, TextureManager& textures) {
    // The main camera repeats the scene's first camera, whose own record reports its values.
    pack_camera(camera, textures, mMainCamera, /* report= */ false);
}

bool CameraSet::ensure_buffers() {
    uint32_t slots = mCameras.size() + 1;
    // Three scene cameras need 4 slots, 1536 bytes at 384 each. Fewer cameras also remake the
    // buffers, because the main camera's slot must come right after the last scene camera.
    if (slots == mSlotCount && mGPUBuffer != nullptr && mUploadBuffer != nullptr) return true;
    release_buffers();
    if (mDevice == nullptr) {
        QEL_REPORT("CameraSet: no device.");
        return false;
    }
    uint64_t bytes = uint64_t(slots) * kGPUCameraSize;
    mGPUBuffer = GraphicsAPI::create_buffer(mDevice, bytes, kGPUCameraSize, EBufferType::GPU, EBufferFlags::None,
                                            "CamBuff");
    mUploadBuffer = GraphicsAPI::create_buffer(mDevice, bytes, kGPUCameraSize, EBufferType::Upload,
                                               EBufferFlags::None, "CamUpBuff");
    // One of the two may exist; it is freed as well, so the next call starts from nothing.
    if (mGPUBuffer == nullptr || mUploadBuffer == nullptr) {
        QEL_LOG_ERROR("CameraSet", "Failed to create the camera buffers (%u slots).", slots);
        release_buffers();
        return false;
    }
    mSlotCount = slots;
    return true;
}

bool CameraSet::upload(CommandBuffer* cmdb) {
    if (!ensure_buffers()) return false;
    uint32_t n = mCameras.size();
    if (n == 0) return true;
    GraphicsAPI::set_buffer_data(mUploadBuffer, mCameras.data(), uint64_t(n) * kGPUCameraSize, 0);
    // Spans all slots, the main camera's included, so the copy also carries whatever the upload
    // buffer holds in that last slot.
    GraphicsAPI::cmdb_copy_buffer(cmdb, mUploadBuffer, 0, mGPUBuffer, 0, uint64_t(mSlotCount) * kGPUCameraSize);
    return true;
}

bool CameraSet::upload_frame(CommandBuffer* cmdb, uint32_t index) {
    if (index >= mCameras.size() || !ensure_buffers()) return false;
    // For camera 2 this is 2 * 384 + 292 = 1060; just four bytes there change.
    const uint64_t offset = uint64_t(index) * kGPUCameraSize + offsetof(GPUCamera, samplesFrame);
    GraphicsAPI::cmdb_update_buffer(cmdb, mGPUBuffer, offset, &mCameras[index].samplesFrame, sizeof(uint32_t));
    return true;
}

bool CameraSet::upload_main_camera(CommandBuffer* cmdb) {
    if (!ensure_buffers()) return false;
    uint64_t offset = uint64_t(mCameras.size()) * kGPUCameraSize;
    GraphicsAPI::set_buffer_data(mUploadBuffer, &mMainCamera, kGPUCameraSize, offset);
    GraphicsAPI::cmdb_copy_buffer(cmdb, mUploadBuffer, offset, mGPUBuffer, offset, kGPUCameraSize);
    return true;
}

GPUCamera& CameraSet::camera(uint32_t index) {
    if (index == kMainCameraIndex) return mMainCamera;
    QEL_ASSERT_MSG(index < mCameras.size(), "i < mSize");
    // Out of range: the main camera rather than memory beyond the list.
    return index < mCameras.size() ? mCameras[index] : mMainCamera;
}

// The other overload changes no member, so lending it a non-const this only selects a record.
const GPUCamera& CameraSet::camera(uint32_t index) const { return const_cast<CameraSet*>(this)->camera(index); }

void CameraSet::release_buffers() {
    if (mGPUBuffer != nullptr) GraphicsAPI::destroy_buffer(mGPUBuffer);
    if (mUploadBuffer != nullptr) GraphicsAPI::destroy_buffer(mUploadBuffer);
    mGPUBuffer = nullptr;
    mUploadBuffer = nullptr;
    mSlotCount = 0;
}

// Buffers go before the device pointer is dropped; after this, ensure_buffers fails until init is
// called again.
void CameraSet::release() {
    mCameras.clear();
    release_buffers();
    if (mSampler != 0 && Singleton<AssetDB>::exists())
        Singleton<AssetDB>::get()->release_asset(mSampler, /* destroy= */ true);
    mSampler = 0;
    mDevice = nullptr;
}

}  // namespace qel
