// A test fixture that runs each test inside the memory system, as a module does: a tracking
// default allocator and the calling thread registered. Every test ends with no block left.
#pragma once

#include <gtest/gtest.h>

#include "core/memory_globals.h"

namespace qel::test {

class MemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        memory_globals::init(ESystemAllocatorType::Track);
        memory_globals::register_thread();
    }
    void TearDown() override {
        memory_globals::unregister_thread();
        EXPECT_TRUE(memory_globals::no_leaks()) << memory_globals::allocated_bytes() << " bytes left";
        memory_globals::shutdown();
    }
    static Allocator& heap() { return *memory_globals::default_allocator(); }
};

}  // namespace qel::test
