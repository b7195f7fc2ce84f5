// XScreen: window pixels through Xlib. Kept apart from the engine's headers, whose names
// (Window, None) Xlib's macros and types would take.
#include <cstring>

#include "window/window_test.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

// GLFW's X11 access (glfw3native.h declares it too, but pulls in the XRandR headers).
extern "C" Window glfwGetX11Window(GLFWwindow* window);

namespace qel::test {

XScreen::XScreen() : mDisplay(XOpenDisplay(nullptr)) {}

XScreen::~XScreen() {
    if (mDisplay != nullptr) XCloseDisplay(static_cast<Display*>(mDisplay));
}

Screenshot XScreen::capture(GLFWwindow* window, uint32_t width, uint32_t height) {
    Screenshot shot;
    Display* display = static_cast<Display*>(mDisplay);
    if (display == nullptr) return shot;
    XSync(display, False);
    XImage* image = XGetImage(display, glfwGetX11Window(window), 0, 0, width, height, AllPlanes, ZPixmap);
    if (image == nullptr) return shot;
    // A 24-bit TrueColor visual stores B, G, R and a byte of padding per pixel.
    if (image->bits_per_pixel == 32 && image->byte_order == LSBFirst) {
        shot.width = width;
        shot.height = height;
        shot.bgrx.resize(size_t(width) * height * 4);
        for (uint32_t y = 0; y < height; ++y) {
            std::memcpy(&shot.bgrx[size_t(y) * width * 4], image->data + size_t(y) * image->bytes_per_line,
                        size_t(width) * 4);
        }
    }
    XDestroyImage(image);
    return shot;
}

}  // namespace qel::test
