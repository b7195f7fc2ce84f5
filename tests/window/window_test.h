// Test support for windows, swap chains and the UI layer. The suite needs an X display: ctest
// runs each test under xvfb-run (tests/CMakeLists.txt), and input is injected with xdotool.
//
// WindowTest is the GPU fixture with the display kept (validation and its synchronization checks
// on, leak check at the end). XScreen reads a window's pixels back through Xlib (XGetImage), the
// way a screenshot tool does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "core/window_events.h"
#include "gpu/gpu_test.h"
#include "gpu/vk_window.h"
#include "support/run_process.h"

namespace qel::test {

inline bool has_display() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && display[0] != '\0';
}

class WindowTest : public GpuTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(has_display()) << "the window tests need an X display: run them under xvfb-run";
        mHeadless = false;
        GpuTest::SetUp();
        ASSERT_TRUE(mDevice->mWindowing) << "GLFW did not start on the display";
    }
};

// A window's pixels as the X server holds them: width x height, 4 bytes per pixel in memory
// order B, G, R, X (a 24-bit TrueColor visual; the fourth byte carries nothing).
struct Screenshot {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> bgrx;
    const uint8_t* pixel(uint32_t x, uint32_t y) const { return &bgrx[(size_t(y) * width + x) * 4]; }
};

// A connection of the test's own to the display (x_screen.cpp keeps Xlib's names out of the
// engine's headers).
class XScreen {
public:
    XScreen();
    ~XScreen();
    XScreen(const XScreen&) = delete;
    XScreen& operator=(const XScreen&) = delete;

    // The top-left width x height pixels of the window; empty when they cannot be read.
    Screenshot capture(GLFWwindow* window, uint32_t width, uint32_t height);

private:
    void* mDisplay;
};

// Runs xdotool with `args`; true when it succeeded.
inline bool xdotool(const std::vector<std::string>& args) {
    const ProcessResult result = run_process("/usr/bin/xdotool", args);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.exitCode == 0;
}

// Polls `until` every few milliseconds, for at most five seconds; its last answer. The X server
// and the presentation engine work on their own time: what a test waits for arrives after it
// was asked for, not during the call.
inline bool eventually(const std::function<bool()>& until) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!until()) {
        if (std::chrono::steady_clock::now() > deadline) return until();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Everything the window's queue holds after a poll.
inline std::vector<WindowEvent> drain_window_events() {
    std::vector<WindowEvent> events;
    WindowEvent event;
    while (poll_window_event(event)) events.push_back(event);
    return events;
}

}  // namespace qel::test
