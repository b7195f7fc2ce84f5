// Test environment of the engine libraries that run without a GPU: the memory system with a
// tracking default allocator, the calling thread registered, and the StringCache, as a module
// sets them up. Every test ends with the scratch allocator back where it started and no block
// left allocated.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/buffer_allocators.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "support/memory_test.h"

namespace qel::test {

class EngineTest : public MemoryTest {
protected:
    void SetUp() override {
        MemoryTest::SetUp();
        Singleton<StringCache>::create(heap());
        mScratchStart = scratch_offset();
    }

    void TearDown() override {
        EXPECT_EQ(scratch_offset(), mScratchStart) << "scratch memory left behind";
        Singleton<StringCache>::destroy();
        MemoryTest::TearDown();
    }

    static uint32_t scratch_offset() { return memory_globals::scratch_allocator()->offset(); }
    uint32_t scratch_start() const { return mScratchStart; }

private:
    uint32_t mScratchStart = 0;
};

// Byte image of a record, for comparisons that include padding and union bytes.
template <typename T>
std::vector<unsigned char> bytes_of(const T& record) {
    std::vector<unsigned char> bytes(sizeof(T));
    std::memcpy(bytes.data(), static_cast<const void*>(&record), sizeof(T));
    return bytes;
}

}  // namespace qel::test
