/*
 * Holds pushed events in one growable array and hands them out in push order by advancing a read
 * index, so a poll moves no elements. The array, the index and an independent input-polled flag
 * are file-level state without locking. Destroying the queue resets all three, and a later push
 * starts afresh.
 */
#include "core/window_events.h"

#include "core/memory_globals.h"
#include "core/vector.h"

namespace qel {

namespace {

Vector<WindowEvent>* gQueue = nullptr;
uint32_t gReadPosition = 0;
bool gInputPolled = false;

}  // namespace

void push_window_event(const WindowEvent& event) {
    if (gQueue == nullptr) {
        Allocator* allocator = memory_globals::default_allocator();
        if (allocator == nullptr) return;  // reported by the accessor: no memory system
        gQueue = allocator_new<Vector<WindowEvent>>(*allocator, *allocator);
        if (gQueue == nullptr) return;
    }
    gQueue->push_back(event);
}

bool poll_window_event(WindowEvent& out) {
    if (gQueue == nullptr || gReadPosition >= gQueue->size()) return false;
    out = (*gQueue)[gReadPosition++];
    if (gReadPosition == gQueue->size()) {
        // Fully read: the storage is kept for the next poll's events, read from 0 again.
        gQueue->resize(0);
        gReadPosition = 0;
    }
    return true;
}

void destroy_window_event_queue() {
    gInputPolled = false;
    if (gQueue != nullptr) {
        Allocator& allocator = gQueue->allocator();
        allocator_delete(allocator, gQueue);
    }
    gQueue = nullptr;
    gReadPosition = 0;
}

// The read position never passes the size, so the unsigned subtraction cannot wrap: three pushes
// and one poll give 3 - 1 = 2.
uint32_t pending_window_events() { return gQueue != nullptr ? gQueue->size() - gReadPosition : 0; }

void set_window_input_polled() { gInputPolled = true; }
bool window_input_polled() { return gInputPolled; }
void clear_window_input_polled() { gInputPolled = false; }

}  // namespace qel
