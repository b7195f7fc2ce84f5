/*
 * Both acquire calls follow one path: the description is hashed to a key, take_slot finds or makes
 * the key's entry and marks a slot in its mask, and the resource is created only if that slot is
 * still null. The handle carries key and slot back to release, which clears the bit but leaves the
 * resource for the next taker. The map, its masks and the reference size are the shared state.
 * startup has to come before the first acquire, since creation uses its device and size, and
 * shutdown has to come before destruction.
 */
#include "gpu/transient_pool.h"

#include <bit>
#include <cstring>

#include "core/hash.h"
#include "core/log.h"
#include "gpu/graphics_api.h"

namespace qel {

namespace {

constexpr const char* kCategory = "TransientPool";

struct RenderTextureDesc {
    uint32_t mFormat;
    uint16_t mType;
    uint8_t mUav;
    uint8_t mSamples;
    uint32_t mDivisor;
};
static_assert(sizeof(RenderTextureDesc) == 12, "hashed as laid out: no padding");

struct BufferDesc {
    uint32_t mSize;
    uint32_t mStride;
    uint32_t mType;
    uint32_t mFlags;
};
static_assert(sizeof(BufferDesc) == 16, "hashed as laid out: no padding");

// Rounds up, so a non-zero size never becomes 0: 1081 by 2 gives 541. The sum is 64-bit because
// size + divisor - 1 can pass 32 bits; divisor must not be 0.
uint32_t divided(uint32_t size, uint32_t divisor) { return uint32_t((uint64_t(size) + divisor - 1) / divisor); }

}  // namespace

uint64_t transient_render_texture_key(ETextureType type, ESampleCount samples, bool uav, ETextureFormat format,
                                      uint32_t divisor) {
    const RenderTextureDesc desc{uint32_t(format), uint16_t(type), uint8_t(uav ? 1 : 0), uint8_t(samples),
                                 divisor == 0 ? 1u : divisor};
    return murmur_hash_64a(&desc, sizeof desc, kTransientKeySeed);
}

// Texture and buffer keys share one seed and one map, so nothing in a key tells its kind;
// take_slot compares mKind for that.
uint64_t transient_buffer_key(uint32_t size, uint32_t stride, EBufferFlags flags, EBufferType type) {
    // The initialiser is positional and puts type before flags, the reverse of the parameters.
    const BufferDesc desc{size, stride, uint32_t(type), uint32_t(flags)};
    return murmur_hash_64a(&desc, sizeof desc, kTransientKeySeed);
}

TransientPool::TransientPool(Allocator& allocator) : mAllocator(&allocator), mEntries(allocator) {}

// Destroys no GPU resource: the entries hold raw pointers, which shutdown must have destroyed
// before.
TransientPool::~TransientPool() = default;

void TransientPool::startup(GraphicsDevice* device, uint32_t width, uint32_t height) {
    mDevice = device;
    mWidth = width;
    mHeight = height;
}

void TransientPool::resize(uint32_t width, uint32_t height) {
    // Keys hold the divisor, not the resulting size, so a texture of the old size would otherwise
    // be found again under the same key.
    destroy_resources();
    mWidth = width;
    mHeight = height;
}

void TransientPool::shutdown() {
    destroy_resources();
    mEntries.clear();
}

void TransientPool::destroy_resources() {
    for (auto& e : mEntries) {
        TransientEntry& entry = e.value;
        // Clearing the mask does not reach the handles still held, whose pointers end here;
        // callers give them back before resize or shutdown.
        entry.mInUse = 0;
        for (void*& resource : entry.mResources) {
            if (resource == nullptr) continue;
            if (entry.mKind == ETransientKind::RenderTexture) {
                GraphicsAPI::destroy_render_texture(static_cast<RenderTexture*>(resource));
            } else {
                GraphicsAPI::destroy_buffer(static_cast<GraphicsBuffer*>(resource));
            }
            resource = nullptr;
        }
    }
}

uint8_t TransientPool::take_slot(uint64_t key, ETransientKind kind, TransientEntry*& entry) {
    entry = nullptr;
    auto it = mEntries.find(key);
    if (it == mEntries.end()) {
        TransientEntry& created = mEntries[key];
        // The map returns a shared fallback object when it cannot insert. It must not be written
        // to, and entry stays null so that the caller does not log a full pool.
        if (&created == &failed_access_result<TransientEntry>()) return kTransientNoSlot;  // out of memory, reported
        created.mKind = kind;
        created.mInUse = 1;
        entry = &created;
        return 0;
    }
    if (it->value.mKind != kind) {
        // Another kind's resources live under this key: handing one out would give the caller
        // a buffer as a texture or the reverse. The request gets nothing instead.
        QEL_REPORT("TransientPool: Hash collision.");
        return kTransientNoSlot;
    }
    // Set before the full check: a non-null entry with no slot tells the caller that all slots are
    // taken, not that the kinds differ.
    entry = &it->value;
    if (entry->mInUse == 0xFFFFu) return kTransientNoSlot;
    // The count of trailing ones is the lowest free slot: mask 0b0111 gives slot 3 and becomes
    // 0b1111. A full mask would give 16, past the array, hence the check above.
    const uint8_t slot = uint8_t(std::countr_one(entry->mInUse));
    entry->mInUse = uint16_t(entry->mInUse | (1u << slot));
    return slot;
}

TransientHandle TransientPool::acquire_render_texture(ETextureType type, ESampleCount samples, bool uav,
                                                      ETextureFormat format, uint32_t divisor) {
    // The key function maps 0 to 1 for itself only; divided needs it here too.
    if (divisor == 0) divisor = 1;
    const uint64_t key = transient_render_texture_key(type, samples, uav, format, divisor);
    TransientEntry* entry = nullptr;
    const uint8_t slot = take_slot(key, ETransientKind::RenderTexture, entry);
    if (slot == kTransientNoSlot) {
        if (entry != nullptr) QEL_LOG_ERROR(kCategory, "Pool is out of render texture of a given type.");
        return TransientHandle{};
    }
    // If creation gives null, the slot stays marked, but the handle still names it, so release
    // frees it and a later acquire tries again.
    if (entry->mResources[slot] == nullptr) {
        const float4 clear(0.0f, 0.0f, 0.0f, 1.0f);
        entry->mResources[slot] = GraphicsAPI::create_render_texture(mDevice, type, divided(mWidth, divisor),
                                                                     divided(mHeight, divisor), 1, 1, samples, uav,
                                                                     format, &clear, "Temp RT");
    }
    return TransientHandle{key, entry->mResources[slot], slot};
}

TransientHandle TransientPool::acquire_buffer(uint32_t size, uint32_t stride, EBufferFlags flags, EBufferType type) {
    const uint64_t key = transient_buffer_key(size, stride, flags, type);
    TransientEntry* entry = nullptr;
    const uint8_t slot = take_slot(key, ETransientKind::Buffer, entry);
    if (slot == kTransientNoSlot) {
        if (entry != nullptr) QEL_LOG_ERROR(kCategory, "Pool is out of buffers of a given type.");
        return TransientHandle{};
    }
    if (entry->mResources[slot] == nullptr) {
        entry->mResources[slot] = GraphicsAPI::create_buffer(mDevice, size, stride, type, flags, "Temp Buffer");
    }
    return TransientHandle{key, entry->mResources[slot], slot};
}

void TransientPool::release(TransientHandle& handle) {
    // An empty handle's slot, 255, stops here, before it could be a shift count.
    if (handle.mSlot < kTransientSlots) {
        auto it = mEntries.find(handle.mKey);
        if (it != mEntries.end()) it->value.mInUse = uint16_t(it->value.mInUse & ~(1u << handle.mSlot));
    }
    handle = TransientHandle{};
}

}  // namespace qel
