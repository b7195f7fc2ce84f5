// The GPU layer's own vocabulary: the enumerations that name devices, queues, formats and GPU
// state, the sampler description, and the opaque object types handed out by the GraphicsAPI
// table. Only the Vulkan backend sees Vulkan values; everything else speaks these.
//
// Numeric values are fixed: formats and texture types are stored in texture assets and in the
// asset cache.
#pragma once

#include <cstdint>

#include "core/flags.h"
#include "core/math_types.h"

namespace qel {

// Window and cursor positions and sizes, copy-region offsets.
struct int2 {
    int32_t x = 0, y = 0;

    constexpr int2() = default;
    constexpr int2(int32_t vx, int32_t vy) : x(vx), y(vy) {}
};

// Opaque GPU objects, made by a create operation of the table and released by its destroy.
struct GraphicsDevice;
struct CommandQueue;
struct CommandBuffer;
struct GraphicsBuffer;
struct ConstantBuffer;
struct Texture;
using RenderTexture = Texture;  // one record layout serves both, flagged by mIsRenderTexture
struct Sampler;
struct Window;
struct SwapChain;
struct ComputeShader;
struct GraphicsPipeline;
struct RTPipeline;
struct BLAS;
struct TLAS;
struct TimeQuery;
struct ImGuiInstance;
struct VideoSession;
struct CompiledShader;
struct GraphicsPipelineDesc;
struct IndexedIndirectDraw;  // pipeline_desc.h

// ---- Devices and queues ----------------------------------------------------------------

enum class EDeviceSelection : uint32_t {
    Best = 0,      // largest device-local heap, never trading down in device type
    ByVendor = 1,  // second argument: an EGpuVendor
    ByIndex = 2,   // second argument: the position in the enumeration order
};

enum class EGpuVendor : uint32_t {
    Intel = 0,
    AMD = 1,
    NVIDIA = 2,
    Other = 3,
};

enum class EQueueType : uint32_t {
    Graphics = 0,  // the graphics-and-compute family
    VideoEncode = 1,
};

// Optional device capabilities; test them with has_device_features, never through entry points.
enum class EDeviceFeature : uint32_t {
    None = 0,
    RayTracing = 1,
    ExternalMemory = 2,  // buffers exportable as opaque file descriptors
    Validation = 4,
    VideoEncode = 8,
};
QEL_FLAG_OPERATORS(EDeviceFeature)

// ---- Formats and pipeline state --------------------------------------------------------

enum class ETextureFormat : uint32_t {
    R8_SNorm = 0,
    R8_UNorm = 1,
    R8_SInt = 2,
    R8_UInt = 3,
    RG8_SNorm = 4,
    RG8_UNorm = 5,
    RG8_SInt = 6,
    RG8_UInt = 7,
    RGB8_SNorm = 8,
    RGB8_UNorm = 9,
    RGB8_SInt = 10,
    RGB8_UInt = 11,
    RGBA8_SNorm = 12,
    RGBA8_UNorm = 13,
    RGBA8_SInt = 14,
    RGBA8_UInt = 15,
    RGBA8_SRGB = 16,
    BGRA8_UNorm = 17,
    BGRA8_SRGB = 18,
    R16_Float = 19,
    R16_SNorm = 20,
    R16_UNorm = 21,
    R16_SInt = 22,
    R16_UInt = 23,
    RG16_Float = 24,
    RG16_SNorm = 25,
    RG16_UNorm = 26,
    RG16_SInt = 27,
    RG16_UInt = 28,
    RGBA16_Float = 29,
    RGBA16_SNorm = 30,
    RGBA16_UNorm = 31,
    RGBA16_SInt = 32,
    RGBA16_UInt = 33,
    R32_Float = 34,
    R32_SInt = 35,
    R32_UInt = 36,
    RG32_Float = 37,
    RG32_SInt = 38,
    RG32_UInt = 39,
    RGB32_Float = 40,
    RGB32_SInt = 41,
    RGB32_UInt = 42,
    RGBA32_Float = 43,
    RGBA32_SInt = 44,
    RGBA32_UInt = 45,
    R64_Float = 46,
    R64_SInt = 47,
    R64_UInt = 48,
    D32_Float = 49,
    D32_Float_S8_UInt = 50,
    D24_UNorm_S8_UInt = 51,
    BC1_RGB_UNorm = 52,
    BC1_RGB_SRGB = 53,
    BC1_RGBA_UNorm = 54,
    BC1_RGBA_SRGB = 55,
    BC3_UNorm = 56,
    BC3_SRGB = 57,
    BC5_SNorm = 58,
    BC5_UNorm = 59,
    RG11B10_Float = 60,
    NV12 = 61,      // two planes: luma, then interleaved 4:2:0 chroma
    Undefined = 62, // no format; never translated
};

enum class ESampleCount : uint8_t { X1 = 0, X2 = 1, X4 = 2, X8 = 3 };

enum class EResolveMode : uint8_t { SampleZero = 0, Average = 1, Min = 2, Max = 3 };

// The alpha factors come before the destination-colour ones: values 4 to 9 are not Vulkan's.
enum class EBlendFactor : uint32_t {
    Zero = 0,
    One = 1,
    SrcColor = 2,
    InvSrcColor = 3,
    SrcAlpha = 4,
    InvSrcAlpha = 5,
    DestAlpha = 6,
    InvDestAlpha = 7,
    DestColor = 8,
    InvDestColor = 9,
};

enum class EBlendOp : uint32_t { Add = 0, Subtract = 1, ReverseSubtract = 2, Min = 3, Max = 4 };

enum class ECompareOp : uint32_t {
    Never = 0,
    Less = 1,
    Equal = 2,
    LessEqual = 3,
    Greater = 4,
    NotEqual = 5,
    GreaterEqual = 6,
    Always = 7,
};

enum class EStencilOp : uint32_t {
    Keep = 0,
    Zero = 1,
    Replace = 2,
    IncrementClamp = 3,
    DecrementClamp = 4,
    Invert = 5,
    IncrementWrap = 6,
    DecrementWrap = 7,
};

enum class ESamplerFilter : uint32_t { Point = 0, Linear = 1, Anisotropic = 2 };

enum class ESamplerAddressMode : uint32_t { Wrap = 0, Mirror = 1, Clamp = 2, Border = 3, MirrorOnce = 4 };

// Kind of a shader binding (the low byte of a packed binding record).
enum class EBindingType : uint8_t {
    ConstantBuffer = 0,
    StorageTexture = 1,
    Texture = 2,
    StorageBuffer = 3,
    Sampler = 4,
    AccelerationStructure = 5,
};

enum class EPrimitiveTopology : uint32_t { Point = 0, Line = 1, Triangle = 2 };

// ---- Resources -------------------------------------------------------------------------

// Memory kind of a buffer; values outside the table get the GPU usages and any memory type.
enum class EBufferType : uint32_t {
    GPU = 0,
    Upload = 1,    // host-visible, host-coherent; a transfer source
    Readback = 2,  // host-visible, host-coherent; a transfer destination
    AccelerationStorage = 3,
};

enum class EBufferFlags : uint32_t {
    None = 0,
    Vertex = 0x01,
    Index = 0x02,
    Indirect = 0x04,
    AccelerationBuildInput = 0x08,
    ShaderBindingTable = 0x10,  // the buffer grows by the shader-group base alignment
    Exportable = 0x20,          // dedicated memory exportable as an opaque file descriptor
    VideoBitstream = 0x40,      // excludes Exportable
    Uniform = 0x80,             // also bindable to a name the programs declare as a uniform block
    DeviceAddress = 0x100,      // read and written by programs through its address (get_buffer_device_address)
};
QEL_FLAG_OPERATORS(EBufferFlags)

// Only the odd kinds accept CPU writes.
enum class EConstantBufferType : uint32_t {
    HostVisible = 1,  // one host-visible uniform buffer, written in place
    Staged = 3,       // a device-local uniform buffer fed from three host-visible staging copies
};

enum class ETextureType : uint16_t {
    Tex1D = 0,
    Tex1DArray = 1,
    Tex2D = 2,
    Tex2DArray = 3,
    Tex3D = 4,
    Cube = 5,
    CubeArray = 6,
    None = 7,  // a record without a type
};

enum class ETextureVideoFlags : uint32_t {
    None = 0,
    VideoEncodeSource = 1,
    VideoDPB = 2,
};

// What one storage-buffer binding may cover and one dispatch may launch: a binding's start must
// be a multiple of mStorageOffsetAlignment bytes and its size at most mMaxStorageRange bytes
// (128 MiB on some devices, however large the buffer); a dispatch has at most mMaxDispatchGroups
// groups along x (65535 on many devices). A group has at most mMaxGroupInvocations threads
// (mMaxGroupSizeX along x) sharing at most mMaxSharedMemory bytes of shared memory. A buffer
// bound to a uniform block covers at most mMaxUniformRange bytes (16 KiB guaranteed; 64 KiB on
// many devices). One allocation, and so one buffer, holds at most mMaxAllocation bytes (2 GiB on
// some devices; programs reach past a binding's range through buffer addresses).
struct ComputeLimits {
    uint64_t mStorageOffsetAlignment = 0;
    uint64_t mMaxStorageRange = 0;
    uint32_t mMaxDispatchGroups = 0;
    uint32_t mMaxSharedMemory = 0;
    uint32_t mMaxGroupInvocations = 0;
    uint32_t mMaxGroupSizeX = 0;
    uint64_t mMaxUniformRange = 0;
    uint64_t mMaxAllocation = 0;
};

// The most workgroups a dispatch launches along each dimension on every device (the least
// maxComputeWorkGroupCount a device may report).
inline constexpr uint32_t kDispatchRowGroups = 65535;

// `groups` workgroups as rows of at most `width` groups along x (kDispatchRowGroups at most, and
// at least 1): x = min(groups, width), rows = ceil(groups / width). cmdb_dispatch_rows records
// them with the width the device launches along x, the rows along z; the programs that write an
// indirect record grow it the same way with the width every device launches. The program
// rebuilds the flat index as row * gl_NumWorkGroups.x + gl_WorkGroupID.x (QEL_FLAT_GROUP) and
// ends past `groups` (the last row may run past it).
struct DispatchRows {
    uint32_t x = 0;
    uint32_t rows = 0;
};
constexpr DispatchRows dispatch_rows(uint32_t groups, uint32_t width = kDispatchRowGroups) {
    if (groups == 0) return {};
    if (width > kDispatchRowGroups) width = kDispatchRowGroups;
    if (width == 0) width = 1;
    return {groups < width ? groups : width, (groups - 1) / width + 1};
}

// What the rasteriser guarantees about where it samples: vertex positions in framebuffer space
// are snapped to a grid of 2^-mSubPixelBits of a pixel, and with mStandardSampleLocations a
// single-sample pixel is sampled at its centre (the standard locations of every sample count).
struct RasterLimits {
    uint32_t mSubPixelBits = 0;
    bool mStandardSampleLocations = false;
};

// A sampler's state; all zeros (point filtering, wrapping, LOD 0 to 0) by default.
struct SamplerDesc {
    ESamplerFilter mFilter = ESamplerFilter::Point;
    ESamplerAddressMode mAddressU = ESamplerAddressMode::Wrap;
    ESamplerAddressMode mAddressV = ESamplerAddressMode::Wrap;
    ESamplerAddressMode mAddressW = ESamplerAddressMode::Wrap;
    uint8_t mMaxAnisotropy = 0;  // used by Anisotropic only
    uint8_t mMinLod = 0;
    uint8_t mMaxLod = 0;
    float4 mBorderColour;  // for the Border address mode
};

}  // namespace qel
