// RenderingProfiler: named, nested timing scopes per frame, on the CPU (a steady microsecond
// clock) and on the GPU (one TimeQuery and one debug label per scope). end_frame publishes the
// scopes of the frame just finished; it runs after the frame's submissions were waited for.
// At most kMaxProfileScopes scopes per list and frame; GPU scope i uses query i.
//
// Scope names are not copied: the caller's strings must outlive the frame. One thread: the
// renderer's.
#pragma once

#include <cstdint>

#include "core/vector.h"
#include "gpu/gpu_types.h"

namespace qel {

inline constexpr uint32_t kMaxProfileScopes = 128;
inline constexpr uint32_t kNoProfileScope = 0xFFFFFFFFu;

struct ProfileScope {
    const char* mName;
    uint32_t mDepth;    // nesting level when opened, 0 outermost
    uint64_t mBegin;    // CPU scopes: microseconds; GPU scopes: raw timestamps
    uint64_t mEnd;
    uint64_t mElapsed;  // microseconds
};

// Microseconds of the process's steady clock.
uint64_t steady_micros();

class RenderingProfiler {
public:
    explicit RenderingProfiler(Allocator& allocator);
    ~RenderingProfiler();
    RenderingProfiler(const RenderingProfiler&) = delete;
    RenderingProfiler& operator=(const RenderingProfiler&) = delete;

    // Keeps the device, reserves the lists and makes the 128 time queries.
    void init(GraphicsDevice* device);
    // Destroys the queries, empties every list, depths 0, no device.
    void release();

    // The scope's index, or kNoProfileScope past 128 scopes (the depth still grows).
    uint32_t begin_cpu_scope(const char* name);
    // Lowers the depth; an index outside the list does nothing more.
    void end_cpu_scope(uint32_t index);
    uint32_t begin_gpu_scope(CommandBuffer* cmdb, const char* name);
    void end_gpu_scope(CommandBuffer* cmdb, uint32_t index);
    // Publishes this frame's scopes (reading every GPU scope's timestamps) and empties the
    // current lists; the depths are kept.
    void end_frame();
    // Draws the "Rendering Profiler" window with the last frame's GPU and CPU timelines; call it
    // inside a UI frame (between imgui_new_frame and imgui_render). Nothing without the UI layer.
    void draw_window();

    const Vector<ProfileScope>& last_cpu_scopes() const { return mLastCpuScopes; }
    const Vector<ProfileScope>& last_gpu_scopes() const { return mLastGpuScopes; }
    const Vector<ProfileScope>& cpu_scopes() const { return mCpuScopes; }
    const Vector<ProfileScope>& gpu_scopes() const { return mGpuScopes; }

    // Timeline geometry: the height of one nesting row and the child region's extra height.
    static constexpr float kTimelineRowHeight = 30.0f;
    static constexpr float kTimelinePadding = 8.0f;

private:
    // One list as rows of coloured bars; "No scope recorded." when nothing counts.
    static void draw_timeline(const Vector<ProfileScope>& scopes, const char* title);

    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    Vector<ProfileScope> mCpuScopes;
    uint32_t mCpuDepth = 0;
    Vector<TimeQuery*> mQueries;
    Vector<ProfileScope> mGpuScopes;
    uint32_t mGpuDepth = 0;
    Vector<ProfileScope> mLastCpuScopes;
    Vector<ProfileScope> mLastGpuScopes;
};

}  // namespace qel
