// CallbackSystem: the renderer's injection points. Each of the eight points keeps a list of
// callback records; raising a point walks its list in order and stops at the first callback that
// returns false. Lists are sorted once (highest priority first, equal priorities keep their
// registration order); records registered after the sort are appended unsorted.
#pragma once

#include <cstdint>

#include "core/vector.h"
#include "gpu/gpu_types.h"

namespace qel {

class Renderer;

enum class EInjectionPoint : uint8_t {
    Startup = 0,
    Shutdown = 1,
    Resize = 2,
    SceneLoaded = 3,
    SceneUnloaded = 4,
    Update = 5,
    PreRender = 6,
    PostRender = 7,
};
inline constexpr uint32_t kInjectionPointCount = 8;

struct StartupPayload {
    uint32_t format;
    uint32_t width;
    uint32_t height;
    const char* resourcesPath;
};
struct ResizePayload {
    uint32_t width;
    uint32_t height;
};
struct UpdatePayload {
    float deltaTime;
};
struct RenderPayload {
    CommandBuffer* commandBuffer;
    RenderTexture* target;
    int32_t cameraIndex;
};

using InjectionCallback = bool (*)(Renderer* renderer, void* payload, void* user);

struct CallbackRecord {
    InjectionCallback callback = nullptr;
    void* user = nullptr;
    uint8_t priority = 255;
};

class CallbackSystem {
public:
    explicit CallbackSystem(Allocator& allocator);

    // Appends a record; a point outside the table is reported and ignored.
    void register_callback(uint8_t point, const CallbackRecord& record);
    // Walks the point's list; true for an empty list. A point outside the table reports "i < mSize".
    bool invoke_injection_point(uint8_t point, Renderer* renderer, void* payload);
    void sort_injection_points();
    void clear() {
        for (Vector<CallbackRecord>& list : mPoints) list.clear();
    }
    static bool invoke_list(const Vector<CallbackRecord>& list, Renderer* renderer, void* payload);

    const Vector<CallbackRecord>& list(uint8_t point) const { return mPoints[point]; }

private:
    Vector<Vector<CallbackRecord>> mPoints;
};

}  // namespace qel
