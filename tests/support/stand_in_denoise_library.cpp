// A stand-in for the denoising library, loaded by the renderer through the same run-time path as
// the real one (renderer/denoise_library.h: it sits where the pinned package puts the library).
// Two behaviours, chosen by the test through qelStandInSetFailing:
// - failing (the default): the filter execution first scribbles over the shared buffer's "output"
//   image (so a frame that used it would show) and then reports an error the caller must read;
// - pass-through: the execution copies "color" to "output" and keeps the colour as floats, so that
//   a test can read the traced colour before the frame's output format rounds it
//   (qelStandInColor).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#define QEL_STAND_IN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Handle {
    int dummy = 0;
};
Handle gDevice, gFilter, gBuffer;
unsigned char* gMemory = nullptr;
size_t gMemoryBytes = 0;
size_t gColorOffset = 0, gOutputOffset = 0, gWidth = 0, gHeight = 0;
bool gFailing = true;
int32_t gError = 0;
const char* gMessage = nullptr;
std::vector<float> gColor;

constexpr int32_t kErrorUnknown = 1;

float half_to_float(uint16_t h) {
    const int exponent = (h >> 10) & 31, mantissa = h & 1023;
    const float sign = (h & 0x8000) != 0 ? -1.0f : 1.0f;
    if (exponent == 0) return sign * std::ldexp(float(mantissa), -24);
    if (exponent == 31) return mantissa != 0 ? NAN : sign * INFINITY;
    return sign * std::ldexp(float(mantissa + 1024), exponent - 25);
}

}  // namespace

QEL_STAND_IN_EXPORT void qelStandInSetFailing(bool failing) { gFailing = failing; }
// The colour of the last pass-through execution, width x height x 3 floats (rows from the top).
QEL_STAND_IN_EXPORT const float* qelStandInColor(size_t* width, size_t* height) {
    *width = gWidth;
    *height = gHeight;
    return gColor.data();
}

QEL_STAND_IN_EXPORT void* oidnNewDevice(int32_t) { return &gDevice; }
QEL_STAND_IN_EXPORT void oidnCommitDevice(void*) {}
QEL_STAND_IN_EXPORT void oidnReleaseDevice(void*) {}
QEL_STAND_IN_EXPORT void oidnRetainDevice(void*) {}
QEL_STAND_IN_EXPORT int32_t oidnGetDeviceError(void*, const char** message) {
    const int32_t error = gError;
    if (message != nullptr) *message = gMessage;
    gError = 0;
    gMessage = nullptr;
    return error;
}
QEL_STAND_IN_EXPORT void* oidnNewSharedBuffer(void*, void* pointer, size_t bytes) {
    gMemory = static_cast<unsigned char*>(pointer);
    gMemoryBytes = bytes;
    return &gBuffer;
}
QEL_STAND_IN_EXPORT void* oidnNewSharedBufferFromFD(void*, int32_t, int, size_t) { return nullptr; }
QEL_STAND_IN_EXPORT void oidnReleaseBuffer(void*) {
    gMemory = nullptr;
    gMemoryBytes = 0;
}
QEL_STAND_IN_EXPORT void* oidnNewFilter(void*, const char*) { return &gFilter; }
// Images of three half floats per pixel, rows packed (as the renderer sets them).
QEL_STAND_IN_EXPORT void oidnSetFilterImage(void*, const char* name, void*, int32_t, size_t width, size_t height,
                                            size_t offset, size_t, size_t) {
    gWidth = width;
    gHeight = height;
    if (std::strcmp(name, "color") == 0) gColorOffset = offset;
    if (std::strcmp(name, "output") == 0) gOutputOffset = offset;
}
QEL_STAND_IN_EXPORT void oidnSetFilterInt(void*, const char*, int) {}
QEL_STAND_IN_EXPORT void oidnSetFilterBool(void*, const char*, bool) {}
QEL_STAND_IN_EXPORT void oidnCommitFilter(void*) {}
QEL_STAND_IN_EXPORT void oidnExecuteFilter(void*) {
    const size_t bytes = gWidth * gHeight * 6;
    if (gMemory == nullptr || gColorOffset + bytes > gMemoryBytes || gOutputOffset + bytes > gMemoryBytes) {
        gError = kErrorUnknown;
        gMessage = "the images do not fit the buffer";
        return;
    }
    if (gFailing) {
        // 0x7C00 is +infinity as a half float: an image nobody could mistake for a traced one.
        for (size_t i = 0; i < bytes; i += 2) {
            gMemory[gOutputOffset + i] = 0x00;
            gMemory[gOutputOffset + i + 1] = 0x7C;
        }
        gError = kErrorUnknown;
        gMessage = "the filter could not run";
        return;
    }
    std::memcpy(gMemory + gOutputOffset, gMemory + gColorOffset, bytes);
    gColor.resize(bytes / 2);
    for (size_t i = 0; i < gColor.size(); ++i) {
        uint16_t h;
        std::memcpy(&h, gMemory + gColorOffset + 2 * i, 2);
        gColor[i] = half_to_float(h);
    }
}
QEL_STAND_IN_EXPORT void oidnReleaseFilter(void*) {}
