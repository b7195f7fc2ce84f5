/*
 * Checks the window event queue through its free functions: events come out in push order, reading
 * resumes where it stopped, destruction discards unread events along with the polled flag, and
 * events keep a fixed 12-byte image. The queue is shared global state rather than a fixture
 * member, so the fixture destroys it after each test; otherwise unread events would reach the next
 * one. A push brings a queue into being when there is none.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/window_events.h"
#include "support/memory_test.h"

using namespace qel;

namespace {

// Every test starts and ends without a queue, as a window's life does.
class WindowEventQueue : public test::MemoryTest {
protected:
    void TearDown() override {
        // The queue's storage counts in memory_globals, so it is released before the base fixture
        // tears down.
        destroy_window_event_queue();
        test::MemoryTest::TearDown();
    }

    // Polls until false, which leaves the queue fully read, the state the position reset depends
    // on.
    static std::vector<WindowEvent> drain() {
        std::vector<WindowEvent> events;
        WindowEvent event;
        while (poll_window_event(event)) events.push_back(event);
        return events;
    }
};

// Compares the whole object, so payload words an event type does not use must match as well.
bool same_bytes(const WindowEvent& a, const WindowEvent& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST_F(WindowEventQueue, events_come_back_in_push_order_then_false) {
    const WindowEvent pushed[] = {WindowEvent::key(EWindowEventType::KeyDown, 65),
                                  WindowEvent::mouse_button(2, true), WindowEvent::mouse_move(10.5f, -3.0f)};
    for (const WindowEvent& event : pushed) push_window_event(event);

    WindowEvent out;
    for (const WindowEvent& expected : pushed) {
        ASSERT_TRUE(poll_window_event(out));
        EXPECT_TRUE(same_bytes(out, expected)) << "type " << out.type;
    }
    EXPECT_FALSE(poll_window_event(out));
    EXPECT_EQ(pending_window_events(), 0u);
}

TEST_F(WindowEventQueue, push_after_a_full_drain_reads_from_position_zero) {
    push_window_event(WindowEvent::scroll(1.0f));
    push_window_event(WindowEvent::scroll(2.0f));
    ASSERT_EQ(drain().size(), 2u);

    // A partial read keeps its place; the full read of what follows resets it.
    push_window_event(WindowEvent::key(EWindowEventType::KeyUp, 7));
    push_window_event(WindowEvent::key(EWindowEventType::KeyUp, 8));
    WindowEvent out;
    ASSERT_TRUE(poll_window_event(out));
    EXPECT_EQ(out.i32(0), 7);
    EXPECT_EQ(pending_window_events(), 1u);
    // Pushed while 8 is still unread: 7 is gone, 9 queues behind 8, and the drain must return
    // exactly 8, 9.
    push_window_event(WindowEvent::key(EWindowEventType::KeyUp, 9));
    std::vector<WindowEvent> rest = drain();
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].i32(0), 8);
    EXPECT_EQ(rest[1].i32(0), 9);

    // A read position left over from the drain would miss this single event.
    push_window_event(WindowEvent::close());
    ASSERT_TRUE(poll_window_event(out));
    EXPECT_EQ(out.type, uint32_t(EWindowEventType::Close));
    EXPECT_FALSE(poll_window_event(out));
}

TEST_F(WindowEventQueue, destroying_drops_the_events_and_clears_the_polled_flag) {
    // Taken before the first queue call, so storage the queue allocates later shows up as a
    // difference.
    const uint64_t before = memory_globals::allocated_bytes();
    set_window_input_polled();
    push_window_event(WindowEvent::close());
    push_window_event(WindowEvent::scroll(-1.0f));
    EXPECT_TRUE(window_input_polled());

    destroy_window_event_queue();
    EXPECT_FALSE(window_input_polled());
    WindowEvent out;
    // Polling without a queue returns false, and the byte count checked next shows that it leaves
    // no allocation behind.
    EXPECT_FALSE(poll_window_event(out));
    EXPECT_EQ(memory_globals::allocated_bytes(), before) << "the queue's storage went with it";

    // A new queue starts empty after the destruction; destroying twice is harmless.
    push_window_event(WindowEvent::scroll(3.0f));
    ASSERT_TRUE(poll_window_event(out));
    EXPECT_EQ(out.f32(0), 3.0f);
    destroy_window_event_queue();
    destroy_window_event_queue();
}

TEST_F(WindowEventQueue, payloads_keep_their_fixed_layout) {
    // Pairs an event with its expected memory image. For example, key code 256 is 0x00000100,
    // stored as 0, 1, 0, 0, and -2.0f is 0xC0000000, stored as 0, 0, 0, 0xC0.
    struct Row {
        WindowEvent event;
        uint8_t bytes[12];
    };
    // Little-endian words: type, then the payload as the backend's callbacks store it.
    const Row rows[] = {
        {WindowEvent::close(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {WindowEvent::mouse_move(1.0f, -2.0f), {2, 0, 0, 0, 0, 0, 0x80, 0x3F, 0, 0, 0, 0xC0}},
        {WindowEvent::scroll(0.5f), {3, 0, 0, 0, 0, 0, 0, 0x3F, 0, 0, 0, 0}},
        {WindowEvent::mouse_button(1, true), {4, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}},
        {WindowEvent::mouse_button(2, false), {4, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}},
        {WindowEvent::key(EWindowEventType::KeyDown, 256), {5, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
        {WindowEvent::key(EWindowEventType::KeyUp, -1), {6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(std::memcmp(&row.event, row.bytes, 12), 0) << "type " << row.event.type;
    }
}

}  // namespace
