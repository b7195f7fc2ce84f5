/*
 * Times nested CPU and GPU scopes within a frame and draws the last published frame as coloured
 * timelines. A begin call appends a ProfileScope and returns its index, which the caller passes to
 * the matching end call before end_frame empties the lists. CPU records take their times at once,
 * while GPU records stay zero until end_frame reads their queries. GPU scopes are recorded only
 * after init, and release must come before destruction.
 */
#include "gpu/rendering_profiler.h"

#include <cstdio>
#include <time.h>

#include "core/hash.h"
#include "core/log.h"
#include "gpu/graphics_api.h"

#if QEL_WITH_UI
#include <imgui.h>
#endif

namespace qel {

// CLOCK_MONOTONIC does not jump when the wall clock is set, so the difference of two calls is a
// valid duration. Nanoseconds are cut, not rounded: 2 s and 5,999 ns give 2,000,005.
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
    // The depth rises even when the list is full, because end_cpu_scope lowers it whatever index
    // it gets. A refused 129th scope therefore leaves the nesting level balanced once it has
    // ended.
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
    // The colour comes from the low 32 bits of the name's address, not from its text, so equal
    // strings at different addresses can differ in colour. A hash of 0x00FF8000 gives the
    // components 0, 128/255 and 1.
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
    // A refused scope opened neither a label nor a query, so both end calls must be skipped for
    // it. Otherwise the two close in the reverse of their opening order.
    if (index >= mGpuScopes.size()) return;
    GraphicsAPI::cmdb_end_time_query(cmdb, mQueries[index]);
    GraphicsAPI::cmdb_end_debug_label(cmdb);
}

void RenderingProfiler::end_frame() {
    mLastCpuScopes = mCpuScopes;
    for (uint32_t i = 0; i < mGpuScopes.size() && i < mQueries.size(); ++i) {
        ProfileScope& scope = mGpuScopes[i];
        // Fills the records in place before they are copied to the last-frame list; copying first
        // would publish zeros.
        GraphicsAPI::get_time_query_result(mQueries[i], &scope.mBegin, &scope.mEnd, &scope.mElapsed);
    }
    mLastGpuScopes = mGpuScopes;
    mCpuScopes.clear();
    mGpuScopes.clear();
}

void RenderingProfiler::draw_window() {
#if QEL_WITH_UI
    if (ImGui::GetCurrentContext() == nullptr) return;  // no UI layer in this module
    ImGui::SetNextWindowSize(ImVec2(960.0f, 250.0f), ImGuiCond_Once);
    if (ImGui::Begin("Rendering Profiler")) {
        if (ImGui::CollapsingHeader("GPU", ImGuiTreeNodeFlags_DefaultOpen)) draw_timeline(mLastGpuScopes, "GPU");
        if (ImGui::CollapsingHeader("CPU", ImGuiTreeNodeFlags_DefaultOpen)) draw_timeline(mLastCpuScopes, "CPU");
    }
    // ImGui requires End after Begin even when Begin returns false for a collapsed window.
    ImGui::End();
#endif
}

void RenderingProfiler::draw_timeline(const Vector<ProfileScope>& scopes, const char* title) {
#if QEL_WITH_UI
    // A scope counts when it has a real extent of more than a microsecond.
    auto counts = [](const ProfileScope& scope) {
        return scope.mBegin != 0 && scope.mEnd != 0 && scope.mBegin != scope.mEnd && scope.mElapsed > 1;
    };
    // If no scope counts, first keeps this start value, which leads to the message below instead
    // of a division by a zero span.
    uint64_t first = UINT64_MAX;
    uint64_t last = 0;
    uint32_t maxDepth = 0;
    for (const ProfileScope& scope : scopes) {
        if (!counts(scope)) continue;
        first = scope.mBegin < first ? scope.mBegin : first;
        last = scope.mEnd > last ? scope.mEnd : last;
        maxDepth = scope.mDepth > maxDepth ? scope.mDepth : maxDepth;
    }
    if (scopes.empty() || first == UINT64_MAX || last <= first) {
        ImGui::TextUnformatted("No scope recorded.");
        return;
    }
    ImGui::BeginChild(title, ImVec2(0.0f, float(maxDepth + 1) * kTimelineRowHeight + kTimelinePadding), true);
    ImDrawList* drawList = ImGui::GetWindowDrawList();
    const float width = ImGui::GetContentRegionAvail().x;
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const double span = double(last - first);
    char label[256];
    for (uint32_t j = 0; j < scopes.size(); ++j) {
        const ProfileScope& scope = scopes[j];
        if (!counts(scope)) continue;
        // Time maps linearly to the width: with first 1000, last 5000 and width 800, a begin of
        // 2000 lands at 200. The units cancel, so raw GPU timestamps work as well as microseconds.
        // Subtracting as integers keeps large values exact.
        const float x0 = origin.x + float(double(scope.mBegin - first) / span * width);
        const float x1 = origin.x + float(double(scope.mEnd - first) / span * width);
        const float y0 = origin.y + float(scope.mDepth) * kTimelineRowHeight;
        const float y1 = y0 + kTimelineRowHeight;
        // The colour follows the list position, so a scope can change colour when the number of
        // scopes before it changes. The OR forces full alpha.
        drawList->AddRectFilled(ImVec2(x0, y0), ImVec2(x1, y1), hash_u32(j + 666) | IM_COL32_A_MASK);
        std::snprintf(label, sizeof label, "%s: %.2f ms", scope.mName, double(scope.mElapsed) * 0.001);
        drawList->AddText(ImVec2(x0 + 3.0f, y0 + 2.0f), IM_COL32_WHITE, label);
    }
    ImGui::EndChild();
#else
    (void)scopes;
    (void)title;
#endif
}

}  // namespace qel
