/*
 * Manages the memory behind a description's list of scene references. The list is one raw block,
 * held together with the allocator that made it and the id of the process that took it. Copying,
 * releasing and growing all change the block and the shared count of held lists together, so a
 * description adds one to that count exactly while it has a block. The counts of geometry, cameras
 * and environments are plain values copied alongside.
 */
#include "python/renderer_module/bridge_records.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "core/memory_globals.h"

namespace qel {

namespace {

// Descriptions holding a reference list, for the leak report at shutdown.
std::atomic<uint32_t> gListsHeld{0};

}  // namespace

uint32_t BridgeUpdateDesc::lists_held() { return gListsHeld.load(); }

BridgeUpdateDesc::~BridgeUpdateDesc() { release(); }

BridgeUpdateDesc::BridgeUpdateDesc(const BridgeUpdateDesc& other) { copy_from(other); }

BridgeUpdateDesc& BridgeUpdateDesc::operator=(const BridgeUpdateDesc& other) {
    // Self-assignment must be skipped, since release would drop the very list copy_from is about
    // to read.
    if (this != &other) {
        release();
        copy_from(other);
    }
    return *this;
}

// Expects this object to hold no block, as after construction or release; an existing one would be
// overwritten and lost.
void BridgeUpdateDesc::copy_from(const BridgeUpdateDesc& other) {
    numRigidGeom = other.numRigidGeom;
    numCameras = other.numCameras;
    numDeformVertices = other.numDeformVertices;
    numDeformTriangles = other.numDeformTriangles;
    numDeformObjects = other.numDeformObjects;
    numEnvs = other.numEnvs;
    if (other.mSize == 0) return;
    // The duplicate comes from the source's allocator, sized to the count.
    void* block = other.mAllocator->allocate(uint64_t(other.mSize) * sizeof(SceneReference), alignof(SceneReference));
    // Thrown before the list members or gListsHeld change, so a failed copy leaves no block to
    // give back.
    if (block == nullptr) throw std::bad_alloc();
    mAllocator = other.mAllocator;
    mReferences = static_cast<SceneReference*>(block);
    mProcess = getpid();
    ++gListsHeld;
    std::memcpy(mReferences, other.mReferences, uint64_t(other.mSize) * sizeof(SceneReference));
    mSize = other.mSize;
    mCapacity = other.mSize;
}

void BridgeUpdateDesc::release() {
    if (mReferences != nullptr) {
        if (mProcess == getpid()) mAllocator->deallocate(mReferences);
        // The count falls even when the block is kept, because it counts descriptions, not freed
        // memory.
        --gListsHeld;
    }
    mAllocator = nullptr;
    mReferences = nullptr;
    mSize = 0;
    mCapacity = 0;
}

SceneReference BridgeUpdateDesc::get_reference(uint32_t index) const {
    if (index >= mSize) throw std::out_of_range(kIndexOutOfRange);
    return mReferences[index];
}

void BridgeUpdateDesc::set_reference(uint32_t index, const SceneReference& value) {
    if (index >= mSize) throw std::out_of_range(kIndexOutOfRange);
    mReferences[index] = value;
}

bool BridgeUpdateDesc::reference_resize(uint32_t size) {
    if (size > mCapacity) {
        // The engine's Vector growth: the larger of the request and twice the capacity plus 10.
        const uint64_t capacity = std::max<uint64_t>(size, uint64_t(mCapacity) * 2 + 10);
        // Tests the grown capacity, not just the request, which also keeps the later narrowing to
        // 32 bits lossless. From capacity 0 a request for 1 gives 10, and a request for 11 then
        // gives 30.
        if (capacity * sizeof(SceneReference) > 0xFFFFFFFFull) return false;
        Allocator* allocator = mReferences != nullptr ? mAllocator : memory_globals::default_allocator();
        if (allocator == nullptr) return false;
        void* block = allocator->allocate(capacity * sizeof(SceneReference), alignof(SceneReference));
        if (block == nullptr) return false;
        SceneReference* references = static_cast<SceneReference*>(block);
        if (mSize != 0) std::memcpy(references, mReferences, uint64_t(mSize) * sizeof(SceneReference));
        if (mReferences != nullptr)
            mAllocator->deallocate(mReferences);
        else
            ++gListsHeld;
        mAllocator = allocator;
        mReferences = references;
        mProcess = getpid();
        mCapacity = uint32_t(capacity);
    }
    // Entries between the old and new size are cleared even within the existing capacity: going
    // from 5 to 2 to 4 resets entries 2 and 3, so old references don't reappear.
    for (uint32_t i = mSize; i < size; ++i) mReferences[i] = SceneReference{};
    mSize = size;
    return true;
}

}  // namespace qel
