// The denoising library's C interface, as far as the denoiser pass uses it, declared here from the
// library's published documentation (no header of the library is used), and its run-time loader.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::oidn {

using Device = struct DeviceHandle*;
using Filter = struct FilterHandle*;
using Buffer = struct BufferHandle*;

// Device types.
inline constexpr int32_t kDeviceCPU = 1;
inline constexpr int32_t kDeviceCUDA = 3;
inline constexpr int32_t kDeviceHIP = 4;
// Image format: three half-float channels.
inline constexpr int32_t kFormatHalf3 = 0x103;
// External memory type of a buffer shared through a POSIX file descriptor (opaque).
inline constexpr int32_t kExternalMemoryOpaqueFD = 1;
// Filter quality: fast, high.
inline constexpr int32_t kQualityFast = 4;
inline constexpr int32_t kQualityHigh = 6;
// Error codes: none.
inline constexpr int32_t kErrorNone = 0;

struct Api {
    Device (*newDevice)(int32_t type);
    void (*commitDevice)(Device device);
    void (*releaseDevice)(Device device);
    void (*retainDevice)(Device device);
    int32_t (*getDeviceError)(Device device, const char** message);
    Buffer (*newSharedBuffer)(Device device, void* pointer, size_t byteSize);
    Buffer (*newSharedBufferFromFD)(Device device, int32_t fdType, int fd, size_t byteSize);
    void (*releaseBuffer)(Buffer buffer);
    Filter (*newFilter)(Device device, const char* type);
    void (*setFilterImage)(Filter filter, const char* name, Buffer buffer, int32_t format, size_t width, size_t height,
                           size_t byteOffset, size_t pixelByteStride, size_t rowByteStride);
    void (*setFilterInt)(Filter filter, const char* name, int value);
    void (*setFilterBool)(Filter filter, const char* name, bool value);
    void (*commitFilter)(Filter filter);
    void (*executeFilter)(Filter filter);
    void (*releaseFilter)(Filter filter);
};

// The file name the library is loaded by, and where the pinned Python package that ships it puts
// it relative to the directory it is installed in (beside the extension modules).
inline constexpr const char* kLibraryName = "libOpenImageDenoise.so.2";
inline constexpr const char* kPackageLibraryDirectory = "pyoidn/oidn/lib";

// The library's entry points, loaded once per process: first from the package installed beside
// this module, then from the system's loader path. Null when neither loads or an entry point is
// missing (the library is then left unused for the process's lifetime).
const Api* load_api();

}  // namespace qel::oidn
