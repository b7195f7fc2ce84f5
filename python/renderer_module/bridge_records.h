// The records Python hands to the GPU bridge: BridgeStartupParams (QelRenderer.startup),
// BridgeUpdateDesc (allocate_scene_buffers) and BridgeUpdateData (update_scene_buffers). The
// shared SceneReference and BridgeSceneBuffers are in renderer/interop_transform.h.
//
// BridgeStartupParams and BridgeUpdateData are plain records copied by bytes. BridgeUpdateDesc
// owns its reference list; copies duplicate it from the source's allocator.
//
// The reference list's allocator: the module's default allocator exists only between startup and
// shutdown, and a description may outlive a run. The list therefore takes the default allocator
// when it first allocates (not at construction) and keeps the allocator of its block from then
// on: the memory system keeps an allocator with live blocks alive at shutdown (reported as a
// leak), so the block is always freed through an allocator that exists. A description without a
// block never holds an allocator that a shutdown could destroy.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "renderer/interop_transform.h"
#include "renderer/readback_components.h"

namespace qel {

// ERenderMode and EDebugView limits the bridge checks (the engine's values).
inline constexpr uint32_t kRenderModeCount = 4;    // Forward, FastPathTracer, RefPathTracer, Debug
inline constexpr uint32_t kLastDebugView = 15;     // 0-14 named views, 15 the overdraw view
inline constexpr uint32_t kDebugViewCount = 16;

struct BridgeStartupParams {
    // The ordinal of the CUDA device from Python; the module's start-up replaces it in its own copy
    // with the retained CudaDevice pointer, which is how GPUBridge::startup receives the device.
    uint64_t cudaDevice = 0;
    uint32_t deviceParam0 = 0;  // EDeviceSelection of the Vulkan device (0: the best device)
    uint32_t deviceParam1 = 0;  // vendor (selection 1) or device index (selection 2)
    uint32_t maxViewportWidth = 1024;
    uint32_t maxViewportHeight = 1024;
    uint32_t renderMode = 1;  // ERenderMode::FastPathTracer
    uint32_t debugView = 0;   // EDebugView::Meshlet
    bool openWindow = false;
    // The most devices one render_batch is spread over; 0: as many as the machine suits.
    uint32_t maxBatchDevices = 0;
};

struct BridgeUpdateData {
    uint32_t numCameras = 0;
    uint64_t camPosPtr = 0;
    uint64_t camRotPtr = 0;
    uint32_t numRigidGeom = 0;
    uint64_t rigidGeomPosPtr = 0;
    uint64_t rigidGeomRotPtr = 0;
    uint64_t deformVertexPosPtr = 0;
    uint64_t deformVertexUVsPtr = 0;
    uint64_t deformTriangleIndicesPtr = 0;
    uint32_t numDeformVertices = 0;
    uint32_t numDeformTriangles = 0;
    uint32_t numDeformObjects = 0;
    uint64_t cudaStream = 0;
};

// Thrown by the reference accessors for an index at or beyond the count; the binding layer turns
// it into IndexError with this text.
inline constexpr const char* kIndexOutOfRange = "Index out of range";

class BridgeUpdateDesc {
public:
    BridgeUpdateDesc() = default;
    ~BridgeUpdateDesc();
    BridgeUpdateDesc(const BridgeUpdateDesc& other);
    BridgeUpdateDesc& operator=(const BridgeUpdateDesc& other);

    uint32_t numRigidGeom = 0;
    uint32_t numCameras = 0;
    uint32_t numDeformVertices = 0;
    uint32_t numDeformTriangles = 0;
    uint32_t numDeformObjects = 0;
    uint32_t numEnvs = 1;

    // Throw std::out_of_range(kIndexOutOfRange) for index >= reference_size().
    SceneReference get_reference(uint32_t index) const;
    void set_reference(uint32_t index, const SceneReference& value);
    // New entries are empty references. False (nothing changed) when the list must grow and no
    // allocator is available (the module is not started) or the allocation fails.
    bool reference_resize(uint32_t size);
    uint32_t reference_size() const { return mSize; }
    uint32_t reference_capacity() const { return mCapacity; }
    const SceneReference* references() const { return mReferences; }

    // How many descriptions hold a reference list now (the module's leak report names them).
    static uint32_t lists_held();

private:
    void copy_from(const BridgeUpdateDesc& other);
    void release();

    Allocator* mAllocator = nullptr;  // the allocator of mReferences; null while there is no block
    SceneReference* mReferences = nullptr;
    uint32_t mSize = 0;
    uint32_t mCapacity = 0;
    // The process whose engine allocator holds mReferences. A forked child never gives the block
    // back: that allocator is the parent's engine's, whose lock a thread of the parent may have
    // held at the fork.
    int32_t mProcess = 0;
};

// ---- Packed colour-buffer layout ----
//
// Camera c's images come one per environment, tightly packed RGB8 rows, each image rounded up to a
// multiple of 12 bytes (four pixels); camera c's block of numEnvs images follows the blocks of the
// cameras before it. The last group's padding bytes belong to no pixel.

// Bytes of one packed w x h image.
inline uint64_t packed_color_size(uint32_t width, uint32_t height) {
    return packed_rgb8_groups(width, height) * kPackRGB8GroupBytes;
}

}  // namespace qel
