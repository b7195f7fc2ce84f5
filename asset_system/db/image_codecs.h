// Image decoding and writing: PNG through libpng, JPEG through libjpeg-turbo, BMP, TGA and Radiance
// HDR through stb_image, OpenEXR through the OpenEXR library's C core (OpenEXRCore) and, for the
// data the core misreads or cannot decode, its C++ library, DDS through our own reader; five
// writers over stb_image_write.
//
// Every file reaches exactly one decoder: the one whose signature it carries, or TGA's (which has
// none) when it claims to be a TGA; anything else is refused. The file loaders read the header of
// an image file before the rest of it and refuse a size the engine does not take from it
// (image_file_size_allowed). Each decoder reads its header first
// and refuses, before allocating anything for the pixels, a side longer than kMaxImageSide and,
// for data stored uncompressed or run-length coded, more pixels than the file can hold. A file
// whose data ends before its image does is refused rather than completed with made-up texels;
// so is a JPEG of more than a few hundred scans, or whose scans pass over more blocks than its
// size allows (each scan is a pass over the whole image, however few its bytes), and an
// arithmetic-coded JPEG (whose data may end early by design).
//
// stb_image draws its memory from one process-wide pointer, the current decode allocator, set for
// the length of one decode and cleared on every return path: images are decoded on one thread at
// a time. While it is null the hooks use the C runtime's malloc, realloc and free.
#pragma once

#include <cstdint>

#include "asset_system/db/texture_asset.h"
#include "asset_system/scene/asset_types.h"

namespace qel {

// The longest side of a decoded PNG, JPEG, BMP, TGA, Radiance or EXR image (the largest 2D image a
// Vulkan device is required to be able to hold is far smaller; 16384 is common).
inline constexpr uint32_t kMaxImageSide = 16384;

// The current decode allocator (null outside a decode).
Allocator* current_decode_allocator();
void set_current_decode_allocator(Allocator* allocator);

// The reason of the last failed PNG, JPEG, BMP, TGA or Radiance decode ("unknown image type",
// "can't fopen", "PNG: IHDR: CRC error" ...).
const char* image_failure_reason();

// Fills a new TextureAsset (its texels from the record's own allocator) from the bytes of an
// image file of the given kind; `allocator` serves the decoders' temporary memory.
//   0 success; 3 (InvalidData) for no bytes, a kind without a decoder, texels of 4 GiB or more
//   and every DDS or EXR failure; 4 for a refused or failed PNG, JPEG, BMP, TGA or Radiance
//   decode (image_failure_reason tells why).
// Png, Jpg, Bmp, Tga: RGBA8, format 16 with srgb else 13 (a file whose signature names another
// of these formats is decoded as that format). Hdr: Radiance data as RGBA32 floats; PNG, JPEG
// and BMP data through the 8-bit decoders and stb_image's 8-bit-to-float conversion (gamma 2.2 on
// colour, alpha linear), or, from a 16-bit PNG, RGBA16 floats. Dds and Exr ignore srgb.
int decode_image(EFileType kind, const uint8_t* bytes, uint32_t size, bool srgb, TextureAsset& out,
                 Allocator& allocator);

// The largest finite half.
inline constexpr float kEnvironmentHalfMax = 65504.0f;

// The scale exponent k of an environment image whose largest finite colour value is `largest`: 0
// within the half range (at most 65504, NaN included), else the k that brings the largest value
// into [2^13, 2^14) by 2^-k (largest = f 2^e with f in [0.5, 1): k = e - 14). The room left above
// it keeps every sum made of the map finite in halves: a texel of a level or a filter is an
// average, and a coefficient of the diffuse SH is at most sqrt(4 pi) (3.55) times the largest
// radiance.
uint32_t environment_scale_exponent(float largest);

// decode_image for environment maps (sRGB set), whose radiance map is made of halves: a float
// image comes as RGBA16 floats (format 29). Radiance data are decoded three floats a texel and
// converted straight into the halves, so that a decode holds 20 bytes a texel at its peak rather
// than 32; other float images are converted in place. An image whose colours go beyond the half
// range is kept whole as its colours x 2^-k (environment_scale_exponent of their largest finite
// value; alpha as it is), k in out.scaleExponent, 0 for every other image; its maps keep that
// scale, and the renderer multiplies by 2^k where it reads them. A colour value that is not finite
// or is below zero (renders and broken captures leave them; one NaN makes every filter and SH
// coefficient over it NaN) is read as 0 (NaN, -infinity and every value below zero) or as the
// image's largest finite colour value (+infinity), and sets no scale: every colour of the result
// is finite and not below zero (-0 and subnormals are kept as they are). The number of texels so
// changed goes to `repairedTexels` (0 for none, and when the decode fails), counted on what the
// file holds: a float value below zero too small for a half (it becomes -0) counts.
int decode_environment_image(EFileType kind, const uint8_t* bytes, uint32_t size, TextureAsset& out,
                             Allocator& allocator, uint64_t* repairedTexels = nullptr);

// The bytes at the start of an image file read for its header before the rest (JPEG files whose
// frame header lies further in, behind large metadata, are sized by the decode).
inline constexpr uint32_t kImageHeaderBytes = 64u << 10;

// Whether the size the header of an image file states is one the engine takes, from the first
// `size` bytes of the file (its start, or all of it), for the decoder decode_image chooses for
// `kind`: false, with image_failure_reason naming the size ("Radiance: image of 32768 x 16384
// texels, beyond the engine's 16384 a side"), for a PNG, JPEG, BMP, TGA, Radiance or EXR image
// whose side is 0 or above kMaxImageSide, or a DDS image the DDS reader refuses for its size;
// true where the size is allowed, or the header is not complete in these bytes or not readable
// (the decoder then decides).
bool image_header_size_allowed(EFileType kind, const uint8_t* bytes, uint64_t size);
// image_header_size_allowed over the first kImageHeaderBytes of the file at `path`, read before
// anything else of it; true when they cannot be read (reading the file whole then fails).
bool image_file_size_allowed(const char* path, EFileType kind);

// What a DDS header states, as the reader takes it (the sizes also for a size it refuses).
struct DdsLayout {
    ETextureType type = ETextureType::None;
    uint32_t dxgi = 0;  // its engine format is looked up (and an unknown one reported) by load_dds
    uint32_t width = 0, height = 0, layers = 0, mips = 0;
    uint64_t bytes = 0;       // of every surface
    uint64_t dataOffset = 0;  // of the first surface
};
enum class EDdsHeader { Valid, SizeRefused, Invalid };
// Reads the header of a DDS file from its first `size` bytes (148 hold any header): SizeRefused
// for a zero side, a side beyond the type's limit or surfaces of 2^32 bytes or more.
EDdsHeader read_dds_header(const uint8_t* bytes, uint64_t size, DdsLayout& out);

// The DDS reader: true when the file was read into `out` (type, sizes, layers, mips, format and
// every surface, layer by layer with each layer's mip chain). Sizes are 64-bit: a zero size,
// more mips than the largest side allows, surfaces of 2^32 bytes or more in all and a format
// without an engine counterpart are refused.
bool load_dds(const uint8_t* bytes, uint64_t size, TextureAsset& out);
// The EXR reader: 0 or 3. Single-part scanline or tiled files (level 0 of mip- or rip-mapped
// ones), half or float R, G, B and optional A at full resolution, under any compression the
// library knows; each texel's R, G, B, A taken by channel name, A 1 when absent. Every header
// attribute's stated size must fit in the bytes after it (the libraries allocate on it), every chunk of
// the image must lie inside the file and hold all its texels, and the library's buffer for one
// chunk stays within the decoded image's size (64 MiB at least) before anything is decoded;
// chunks decode on the OpenMP threads (the library has no threads of its own). B44, B44A, DWAA
// and DWAB data (which the core misreads or refuses) decode through the C++ library's reader
// after the same checks, in bands of chunk rows on the OpenMP threads.
int load_exr(const uint8_t* bytes, uint64_t size, TextureAsset& out);

// The DDS tables: bits per pixel of a DXGI format, its engine format (62 without one; formats of
// 1 to 99 and 115 without one are reported), the DXGI format of a legacy pixel format (0 when
// none), and the bytes of one surface.
uint32_t dxgi_bits_per_pixel(uint32_t dxgi);
ETextureFormat dxgi_to_texture_format(uint32_t dxgi);
uint32_t dds_legacy_to_dxgi(uint32_t flags, uint32_t fourCC, uint32_t bitCount, uint32_t r, uint32_t g, uint32_t b,
                            uint32_t a);
uint64_t dds_surface_bytes(uint32_t dxgi, uint64_t width, uint64_t height);

// Decode of a file opened with mode "rb" into `wanted` channels (0 for the file's own), through
// the decoders and checks of decode_image (a TGA only when the name ends in ".tga"), with the
// decode allocator set for the call; free the pixels with free_image and the same allocator.
uint8_t* load_image_file(const char* path, int* width, int* height, int* channels, int wanted, Allocator* allocator);
void free_image(void* pixels, Allocator* allocator);

// Writers: false for a null path or data, a size or component count that is not positive, or a
// file that cannot be opened ("wb") or written.
bool write_image_bmp(const char* path, int width, int height, int components, const void* data);
bool write_image_tga(const char* path, int width, int height, int components, const void* data);
bool write_image_hdr(const char* path, int width, int height, int components, const float* data);
// quality clamped to 1..100.
bool write_image_jpg(const char* path, int width, int height, int components, const void* data, int quality);
// strideBytes 0 means width * components; encoded in memory, written with one write.
bool write_image_png(const char* path, int width, int height, int components, const void* data, int strideBytes);

}  // namespace qel
