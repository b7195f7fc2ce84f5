// CameraSet: the GPUCamera records of a rendering scene, one per scene camera plus the main camera,
// mirrored into the GPU buffer "CamBuff" (n + 1 slots of 384 bytes, the main camera in the last)
// through the upload buffer "CamUpBuff". Records are handed out by index, kMainCameraIndex meaning
// the main camera. Every record's bindless indices are resolved (kNoBindlessIndex for none).
#pragma once

#include <cstdint>

#include "core/vector.h"
#include "renderer/gpu_camera.h"

namespace qel {

struct CommandBuffer;
struct GraphicsBuffer;
struct GraphicsDevice;
class SceneInstance;

inline constexpr uint32_t kMainCameraIndex = 0xFFFFFFFFu;
inline constexpr uint32_t kGPUCameraSize = uint32_t(sizeof(GPUCamera));

class CameraSet {
public:
    explicit CameraSet(Allocator& allocator);
    ~CameraSet();
    CameraSet(const CameraSet&) = delete;
    CameraSet& operator=(const CameraSet&) = delete;

    // Keeps the device, packs the default main camera (indices none) and creates the sampler
    // asset "linear_clamp_sampler".
    void init(GraphicsDevice* device);
    // One record per camera entity of `scene`, packed with its profile and resolved; a camera
    // already in the set keeps its frame index. The main camera is not touched.
    void update(const SceneInstance& scene, TextureManager& textures);
    // Packs `camera` into the main record and resolves its indices as update does; replaced
    // values are not logged (the main camera is the scene's first camera, logged by update).
    void pack_main_camera(const CameraAsset& camera, TextureManager& textures);
    // Packs and resolves one record: the camera's profile payload when it names one (reported
    // "Failed to load asset: %s" when not ready), else the default profile. `report`: whether
    // replaced values are logged (pack_gpu_camera).
    void pack_camera(const CameraAsset& camera, TextureManager& textures, GPUCamera& out, bool report = true) const;
    // Writes the n scene records into "CamUpBuff" and records one copy into "CamBuff"; with no
    // scene cameras nothing is written or recorded. False when the buffers cannot be made.
    bool upload(CommandBuffer* cmdb);
    // Records the write of scene camera `index`'s samples-and-frame word (byte 292) into
    // "CamBuff", its bytes taken now: every image carries its own frame index to the programs,
    // and the rest of the record (the poses the interop writes on the GPU) stays. False for an
    // index out of range or when the buffers cannot be made.
    bool upload_frame(CommandBuffer* cmdb, uint32_t index);
    // Writes the main record into slot n of "CamUpBuff" and records its 384-byte copy.
    bool upload_main_camera(CommandBuffer* cmdb);

    GPUCamera& camera(uint32_t index);
    const GPUCamera& camera(uint32_t index) const;
    uint32_t count() const { return mCameras.size(); }
    uint32_t slot_count() const { return mSlotCount; }

    // Forgets the scene cameras; the main camera stays.
    void clear() { mCameras.clear(); }
    void release_buffers();
    void release();

    GraphicsBuffer* gpu_buffer() const { return mGPUBuffer; }        // "CamBuff"
    GraphicsBuffer* upload_buffer() const { return mUploadBuffer; }  // "CamUpBuff"
    AssetId sampler() const { return mSampler; }

private:
    bool ensure_buffers();

    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    GPUCamera mMainCamera;
    Vector<GPUCamera> mCameras;
    GraphicsBuffer* mGPUBuffer = nullptr;
    GraphicsBuffer* mUploadBuffer = nullptr;
    uint32_t mSlotCount = 0;
    AssetId mSampler = 0;
};

}  // namespace qel
