#include "gpu/rendering_profiler.h"

#include <time.h>

#include "core/hash.h"
#include "core/log.h"
#include "gpu/graphics_api.h"

namespace qel {

uint64_t steady_micros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
}

RenderingProfiler::RenderingProfiler(Allocator& allocator)
    : mAllocator(&allocator),
      mCpuScopes(allocator),
      mQueries(allocator),
      mGpuScopes(allocator),
      mLastCpuScopes(allocator),
      mLastGpuScopes(allocator) {}

RenderingProfiler::~RenderingProfiler() {
    QEL_ASSERT_MSG(mQueries.empty(), "RenderingProfiler: destroyed with its time queries; call release first.");
}

void RenderingProfiler::init(GraphicsDevice* device) {
    mDevice = device;
    mCpuScopes.reserve(kMaxProfileScopes);
    mGpuScopes.reserve(kMaxProfileScopes);
    mLastCpuScopes.reserve(kMaxProfileScopes);
    mLastGpuScopes.reserve(kMaxProfileScopes);
    for (uint32_t i = 0; i < kMaxProfileScopes; ++i) mQueries.push_back(GraphicsAPI::create_time_query(device));
}

void RenderingProfiler::release() {
    for (TimeQuery* query : mQueries) GraphicsAPI::destroy_time_query(query);
    mQueries.clear();
    mCpuScopes.clear();
    mGpuScopes.clear();
    mLastCpuScopes.clear();
    mLastGpuScopes.clear();
    mCpuDepth = 0;
    mGpuDepth = 0;
    mDevice = nullptr;
}

uint32_t RenderingProfiler::begin_cpu_scope(const char* name) {
    const uint32_t depth = mCpuDepth++;
    if (mCpuScopes.size() >= kMaxProfileScopes) return kNoProfileScope;
    mCpuScopes.push_back(ProfileScope{name, depth, steady_micros(), 0, 0});
    return mCpuScopes.size() - 1;
}

void RenderingProfiler::end_cpu_scope(uint32_t index) {
    if (mCpuDepth > 0) --mCpuDepth;
    if (index >= mCpuScopes.size()) return;
    ProfileScope& scope = mCpuScopes[index];
    scope.mEnd = steady_micros();
    scope.mElapsed = scope.mEnd - scope.mBegin;
}

uint32_t RenderingProfiler::begin_gpu_scope(CommandBuffer* cmdb, const char* name) {
    const uint32_t index = mGpuScopes.size();
    const uint32_t depth = mGpuDepth++;
    if (index >= kMaxProfileScopes) return kNoProfileScope;
    if (index >= mQueries.size()) {
        // No query for it (the profiler was not initialised): nothing is recorded.
        report_index_out_of_range();
        return kNoProfileScope;
    }
    const uint32_t hash = hash_u32(uint32_t(reinterpret_cast<uintptr_t>(name)));
    const float4 colour(float(hash & 0xFFu) / 255.0f, float((hash >> 8) & 0xFFu) / 255.0f,
                        float((hash >> 16) & 0xFFu) / 255.0f, 1.0f);
    GraphicsAPI::cmdb_begin_debug_label(cmdb, name, &colour);
    GraphicsAPI::cmdb_begin_time_query(cmdb, mQueries[index]);
    mGpuScopes.push_back(ProfileScope{name, depth, 0, 0, 0});
    return index;
}

void RenderingProfiler::end_gpu_scope(CommandBuffer* cmdb, uint32_t index) {
    if (mGpuDepth > 0) --mGpuDepth;
    if (index >= mGpuScopes.size()) return;
    GraphicsAPI::cmdb_end_time_query(cmdb, mQueries[index]);
    GraphicsAPI::cmdb_end_debug_label(cmdb);
}

void RenderingProfiler::end_frame() {
    mLastCpuScopes = mCpuScopes;
    for (uint32_t i = 0; i < mGpuScopes.size() && i < mQueries.size(); ++i) {
        ProfileScope& scope = mGpuScopes[i];
        GraphicsAPI::get_time_query_result(mQueries[i], &scope.mBegin, &scope.mEnd, &scope.mElapsed);
    }
    mLastGpuScopes = mGpuScopes;
    mCpuScopes.clear();
    mGpuScopes.clear();
}

}  // namespace qel
