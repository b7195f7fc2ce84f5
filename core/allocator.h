// The Allocator interface, the object creation idiom and the heap allocators.
//
// Every engine object, container, string and singleton is allocated from an explicit Allocator
// and freed through the same one. Heap blocks carry their header inside the block: with
// h = max(alignment, 16), the 16 bytes before the returned pointer hold a u64 (total size for
// SystemAllocator, owner pointer for TrackAllocator) and the u32 h.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

namespace qel {

class Allocator {
public:
    Allocator() = default;
    virtual ~Allocator() = default;
    Allocator(const Allocator&) = delete;
    Allocator& operator=(const Allocator&) = delete;

    // Returns at least `size` bytes aligned to `alignment` (a power of two), or null.
    virtual void* allocate(uint64_t size, uint32_t alignment) = 0;
    // Resizes a block (null acts as allocate); the first bytes keep their contents.
    virtual void* reallocate(void* block, uint64_t size, uint32_t alignment) = 0;
    // Releases a block; null does nothing.
    virtual void deallocate(void* block) = 0;
    // Bytes the allocator books for the block.
    virtual uint64_t allocation_size(void* block) = 0;
};

// Aligned blocks from the C runtime heap.
class SystemAllocator : public Allocator {
public:
    void* allocate(uint64_t size, uint32_t alignment) override;
    void* reallocate(void* block, uint64_t size, uint32_t alignment) override;
    void deallocate(void* block) override;
    uint64_t allocation_size(void* block) override;
};

// SystemAllocator with atomic live-byte and live-block counters, for the leak check.
class TrackAllocator : public Allocator {
public:
    void* allocate(uint64_t size, uint32_t alignment) override;
    void* reallocate(void* block, uint64_t size, uint32_t alignment) override;
    void deallocate(void* block) override;
    uint64_t allocation_size(void* block) override;

    uint64_t live_bytes() const { return mLiveBytes.load(std::memory_order_relaxed); }
    uint64_t live_blocks() const { return mLiveBlocks.load(std::memory_order_relaxed); }

private:
    SystemAllocator mSystem;
    std::atomic<uint64_t> mLiveBytes{0};
    std::atomic<uint64_t> mLiveBlocks{0};
};

// Header size of the heap allocators: the larger of the alignment and 16.
constexpr uint32_t heap_header_size(uint32_t alignment) { return alignment > 16u ? alignment : 16u; }

// The u32 at 8 to 5 bytes before a heap block: its header size h.
inline uint32_t heap_block_header_size(const void* block) {
    return *reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(block) - 8);
}

// The start of the heap allocation that holds a heap block: h bytes before the block.
inline uint8_t* heap_block_start(void* block) { return static_cast<uint8_t*>(block) - heap_block_header_size(block); }

// For allocators that nest their blocks inside SystemAllocator blocks, h = heap_header_size
// bytes in: moves the nested `block` to `size` bytes at `alignment`, keeping its first bytes.
// Returns the new enclosing block (the payload starts h bytes in; place_nested_block writes the
// header), or null with the old block untouched.
uint8_t* reallocate_nested_block(SystemAllocator& system, void* block, uint64_t size, uint32_t alignment);

// Writes the header of the nested block h bytes into `outer`: `owner` 16 bytes before the
// block and h 8 bytes before it (the last 4 header bytes are the caller's). Returns the block.
void* place_nested_block(uint8_t* outer, uint32_t h, Allocator* owner);

// Allocates a T (alignment at least 8) from `allocator` and constructs it in place.
template <typename T, typename... Args>
T* allocator_new(Allocator& allocator, Args&&... args) {
    constexpr uint32_t alignment = alignof(T) > 8 ? alignof(T) : 8;
    void* memory = allocator.allocate(sizeof(T), alignment);
    if (memory == nullptr) return nullptr;
    return new (memory) T(std::forward<Args>(args)...);
}

// Runs the destructor of a non-null object, then gives its block back to `allocator`.
template <typename T>
void allocator_delete(Allocator& allocator, T* object) {
    object->~T();
    allocator.deallocate(object);
}

}  // namespace qel
