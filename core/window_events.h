// The window-event queue: one queue per module (process-wide state of this engine copy) that the
// GPU backend's window callbacks fill while it polls the window system, and that the renderer's
// window component drains once per update.
//
// Everything runs on the module's main thread (the window system calls back only inside the
// poll), so nothing here locks. The queue is made from memory_globals::default_allocator by the
// first push and freed by destroy_window_event_queue, which the backend calls when it destroys
// the window: the queue goes with the window and must be gone before the memory system shuts
// down.
#pragma once

#include <cstdint>
#include <cstring>

namespace qel {

enum class EWindowEventType : uint32_t {
    Close = 0,        // the window asked to close; first payload word 0
    Reserved = 1,     // never pushed; readers treat it like Close
    MouseMove = 2,    // f32 x, f32 y: the cursor in screen coordinates
    Scroll = 3,       // f32 vertical offset
    MouseButton = 4,  // u32 button (0 left, 1 middle, 2 right), then a byte: 1 pressed, 0 released
    KeyDown = 5,      // i32 key code of the window system
    KeyUp = 6,        // i32 key code
};

// An input event: its type, then two 32-bit payload words whose meaning depends on the type.
// Payload bytes a type does not use are zero.
struct WindowEvent {
    uint32_t type;
    uint8_t payload[8];

    static WindowEvent make(EWindowEventType type) {
        WindowEvent event{};
        event.type = uint32_t(type);
        return event;
    }
    static WindowEvent close() { return make(EWindowEventType::Close); }
    static WindowEvent mouse_move(float x, float y) {
        WindowEvent event = make(EWindowEventType::MouseMove);
        event.set_word(0, &x);
        event.set_word(1, &y);
        return event;
    }
    static WindowEvent scroll(float offset) {
        WindowEvent event = make(EWindowEventType::Scroll);
        event.set_word(0, &offset);
        return event;
    }
    static WindowEvent mouse_button(uint32_t button, bool pressed) {
        WindowEvent event = make(EWindowEventType::MouseButton);
        event.set_word(0, &button);
        event.payload[4] = pressed ? 1 : 0;
        return event;
    }
    static WindowEvent key(EWindowEventType type, int32_t keyCode) {
        WindowEvent event = make(type);
        event.set_word(0, &keyCode);
        return event;
    }

    // Readers of the payload words.
    float f32(uint32_t word) const { return read_word<float>(word); }
    uint32_t u32(uint32_t word) const { return read_word<uint32_t>(word); }
    int32_t i32(uint32_t word) const { return read_word<int32_t>(word); }
    uint8_t pressed() const { return payload[4]; }

private:
    template <typename T>
    void set_word(uint32_t word, const T* value) {
        std::memcpy(payload + word * 4u, value, 4);
    }
    template <typename T>
    T read_word(uint32_t word) const {
        T value;
        std::memcpy(&value, payload + (word & 1u) * 4u, 4);
        return value;
    }
};
static_assert(sizeof(WindowEvent) == 12, "type word and two payload words");

// Appends a copy of the event; the first push makes the queue.
void push_window_event(const WindowEvent& event);
// The event at the read position, which then advances; false when there is no queue or every
// event was read. Reading the last queued event empties the queue and resets the read position,
// so that the next push is read from position 0.
bool poll_window_event(WindowEvent& out);
// Clears the input-polled flag and frees the queue (queued events are dropped).
void destroy_window_event_queue();
// Events queued and not read yet.
uint32_t pending_window_events();

// Set by the backend after every successful poll of the window system.
void set_window_input_polled();
bool window_input_polled();
void clear_window_input_polled();

}  // namespace qel
