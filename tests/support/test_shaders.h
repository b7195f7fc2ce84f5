// The test shader library the build makes from shaders/test/test.manifest, with the indices of
// its programs, and a fixture that loads it.
#pragma once

#include <gtest/gtest.h>

#include "core/memory_globals.h"
#include "gpu/shader_library.h"

namespace qel::test {

// Indices of the test library (shaders/test/test.manifest).
inline constexpr uint32_t kBindingsCompute = 0;
inline constexpr uint32_t kTriangleVertex = 1;
inline constexpr uint32_t kTriangleFragment = 2;
inline constexpr uint32_t kRayQueryCompute = 3;
inline constexpr uint32_t kTraceRayGen = 4;
inline constexpr uint32_t kTraceMiss = 5;
inline constexpr uint32_t kTraceClosestHit = 6;
inline constexpr uint32_t kFillCompute = 7;
inline constexpr uint32_t kTransformCompute = 8;
// Round trips of the renderer's record headers: GPUCamera, EntityData, InstanceData,
// MaterialData, LightData, EnvMapData, GlobalConstants, MeshVertex, RayCastResult.
inline constexpr uint32_t kFirstRecordRoundTrip = 9;
inline constexpr uint32_t kRecordRoundTripCount = 9;
// The ray query writing the TLAS instance index of each hit (-1 on a miss) instead of its distance.
inline constexpr uint32_t kRayQueryInstanceCompute = 18;
// Two texture tables in sets 1 and 2 (the layout's grown sets), read one element at a time.
inline constexpr uint32_t kGrownSetsCompute = 19;
// A path tracer's rays with nothing else (the ray_query benchmark): FastPathTracer's, RefPathTracer's.
inline constexpr uint32_t kBareRaysFastCompute = 20;
inline constexpr uint32_t kBareRaysRefCompute = 21;
// Counts the visits of each invocation of a grid recorded as rows (cmdb_dispatch_rows).
inline constexpr uint32_t kRowsCompute = 22;

// The memory system for one test, and the test library loaded from the build's directory.
class TestShaderLibraryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        memory_globals::init(ESystemAllocatorType::Track);
        memory_globals::register_thread();
        mLibrary = allocator_new<ShaderLibrary>(allocator(), allocator());
        mLibrary->set_resources_path(QEL_TEST_SHADER_DIR);
        mLibrary->load();
    }
    void TearDown() override {
        allocator_delete(allocator(), mLibrary);
        memory_globals::unregister_thread();
        EXPECT_TRUE(memory_globals::no_leaks());
        memory_globals::shutdown();
    }
    Allocator& allocator() { return *memory_globals::default_allocator(); }
    ShaderLibrary& library() { return *mLibrary; }

private:
    ShaderLibrary* mLibrary = nullptr;
};

}  // namespace qel::test
