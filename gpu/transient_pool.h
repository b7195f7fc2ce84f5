// TransientPool: temporary render targets and buffers, handed out by description and taken
// back, so that the GPU resources are made once and reused frame after frame. A description is
// hashed into a 64-bit key; each key owns up to 16 resources of that description, made on first
// need and kept until the pool is resized or shut down. Render-target sizes are the pool's
// reference size divided (rounding up) by an integer divisor.
//
// Callers hold a TransientHandle while they use its resource and give it back with release;
// a handle whose resource is null (all slots taken, or a key of the other kind) holds nothing.
// Single-threaded: the renderer's thread acquires and releases.
#pragma once

#include <cstdint>

#include "core/hash_map.h"
#include "gpu/gpu_types.h"

namespace qel {

inline constexpr uint32_t kTransientSlots = 16;
inline constexpr uint64_t kTransientNoKey = 0xFFFFFFFFFFFFFFFFull;
inline constexpr uint8_t kTransientNoSlot = 255;
inline constexpr uint64_t kTransientKeySeed = 666;

enum class ETransientKind : uint16_t { RenderTexture = 0, Buffer = 1 };

struct TransientHandle {
    uint64_t mKey = kTransientNoKey;
    void* mResource = nullptr;  // a RenderTexture or a GraphicsBuffer by the acquire that made it
    uint8_t mSlot = kTransientNoSlot;

    RenderTexture* render_texture() const { return static_cast<RenderTexture*>(mResource); }
    GraphicsBuffer* buffer() const { return static_cast<GraphicsBuffer*>(mResource); }
    bool empty() const { return mResource == nullptr; }
};

struct TransientEntry {
    ETransientKind mKind;
    uint16_t mInUse;  // bit i set while slot i is handed out
    void* mResources[kTransientSlots];
};

// The keys of the two descriptions: MurmurHash64A (seed 666) over their packed bytes.
//   render texture, 12 bytes: u32 format, u16 type, u8 uav, u8 sample count, u32 divisor (0 -> 1)
//   buffer, 16 bytes: u32 size, u32 stride, u32 type, u32 flags
uint64_t transient_render_texture_key(ETextureType type, ESampleCount samples, bool uav, ETextureFormat format,
                                      uint32_t divisor);
uint64_t transient_buffer_key(uint32_t size, uint32_t stride, EBufferFlags flags, EBufferType type);

class TransientPool {
public:
    explicit TransientPool(Allocator& allocator);
    ~TransientPool();
    TransientPool(const TransientPool&) = delete;
    TransientPool& operator=(const TransientPool&) = delete;

    void startup(GraphicsDevice* device, uint32_t width, uint32_t height);
    // Destroys every pooled resource (entries stay, masks clear), then takes the new size.
    void resize(uint32_t width, uint32_t height);
    // Destroys every pooled resource and empties the map.
    void shutdown();

    TransientHandle acquire_render_texture(ETextureType type, ESampleCount samples, bool uav, ETextureFormat format,
                                           uint32_t divisor);
    TransientHandle acquire_buffer(uint32_t size, uint32_t stride, EBufferFlags flags, EBufferType type);
    // Gives the slot back and empties the handle; an empty handle changes nothing.
    void release(TransientHandle& handle);

    uint32_t width() const { return mWidth; }
    uint32_t height() const { return mHeight; }
    const HashMap<uint64_t, TransientEntry>& entries() const { return mEntries; }

    // A free slot of the key's entry (made on first use), or kTransientNoSlot: all 16 taken, or
    // the key holds resources of the other kind (a hash collision, reported).
    uint8_t take_slot(uint64_t key, ETransientKind kind, TransientEntry*& entry);

private:
    void destroy_resources();

    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    uint32_t mWidth = 0;
    uint32_t mHeight = 0;
    HashMap<uint64_t, TransientEntry> mEntries;
};

}  // namespace qel
