/*
 * Each injection point owns one list in a table sized at construction, and the point number is the
 * index into it. Registration appends to a list, the sort reorders every list in place, and
 * invoking passes one list to the static walker, which hands the caller the combined result.
 */
#include "renderer/callback_system.h"

#include "core/log.h"

namespace qel {

CallbackSystem::CallbackSystem(Allocator& allocator) : mPoints(allocator, kInjectionPointCount) {}

void CallbackSystem::register_callback(uint8_t point, const CallbackRecord& record) {
    if (point >= kInjectionPointCount) {
        QEL_REPORT("Callback system: injection point not available.");
        return;
    }
    mPoints[point].push_back(record);
}

bool CallbackSystem::invoke_list(const Vector<CallbackRecord>& list, Renderer* renderer, void* payload) {
    bool result = true;
    for (uint32_t i = 0; i < list.size() && result; ++i) result = list[i].callback(renderer, payload, list[i].user);
    return result;
}

bool CallbackSystem::invoke_injection_point(uint8_t point, Renderer* renderer, void* payload) {
    return invoke_list(mPoints[point], renderer, payload);  // a point outside reports "i < mSize"
}

void CallbackSystem::sort_injection_points() {
    // Insertion sort on "strictly greater": stable, and the lists hold one record per component.
    for (Vector<CallbackRecord>& list : mPoints) {
        for (uint32_t i = 1; i < list.size(); ++i) {
            const CallbackRecord record = list[i];
            uint32_t j = i;
            // With priorities 1, 5, 5 the first 5 shifts the 1 right and takes its place; the
            // second 5 stops behind it.
            while (j > 0 && record.priority > list[j - 1].priority) {
                list[j] = list[j - 1];
                --j;
            }
            list[j] = record;
        }
    }
}

}  // namespace qel
