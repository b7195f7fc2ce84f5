// The DDS reader: the published DDS layout (124-byte header after "DDS ", an optional 20-byte
// extension header announced by the code "DX10"), surfaces layer by layer with each layer's mips.
#include <cstring>

#include "asset_system/db/image_codecs.h"
#include "core/log.h"

namespace qel {

// Bits per texel for a DXGI format number, averaged over the block for compressed formats: 71
// packs 16 texels into 8 bytes, hence 4. 0 marks a number without a known size, which
// read_dds_header refuses.
uint32_t dxgi_bits_per_pixel(uint32_t f) {
    if (f >= 1 && f <= 4) return 128;
    if (f >= 5 && f <= 8) return 96;
    if (f >= 9 && f <= 22) return 64;
    if ((f >= 23 && f <= 47) || (f >= 67 && f <= 69) || (f >= 87 && f <= 93)) return 32;
    if ((f >= 48 && f <= 59) || f == 85 || f == 86 || f == 115) return 16;
    if ((f >= 60 && f <= 65) || (f >= 73 && f <= 78) || (f >= 82 && f <= 84) || (f >= 94 && f <= 99)) return 8;
    if (f == 66) return 1;
    if ((f >= 70 && f <= 72) || (f >= 79 && f <= 81)) return 4;
    return 0;
}

// Translates a DXGI number into the engine's format. Having a size is not enough to be listed: 87
// has 32 bits per texel but no pair here, so it gives Undefined and load_dds fails.
ETextureFormat dxgi_to_texture_format(uint32_t f) {
    struct Pair {
        uint8_t dxgi;
        uint8_t engine;
    };
    static constexpr Pair kTable[] = {
        {2, 43},  {3, 45},  {4, 44},  {6, 40},  {7, 42},  {8, 41},  {10, 29}, {11, 31}, {12, 33}, {13, 30},
        {14, 32}, {16, 37}, {17, 39}, {18, 38}, {28, 13}, {29, 16}, {30, 15}, {31, 12}, {32, 14}, {34, 24},
        {35, 26}, {36, 28}, {37, 25}, {38, 27}, {41, 34}, {42, 36}, {43, 35}, {49, 5},  {50, 7},  {51, 4},
        {52, 6},  {54, 19}, {56, 21}, {57, 23}, {58, 20}, {59, 22}, {61, 1},  {62, 3},  {63, 0},  {64, 2},
        {71, 54}, {72, 55}, {77, 56}, {78, 57}, {83, 59}, {84, 58},
    };
    for (const Pair& p : kTable) {
        if (p.dxgi == f) return ETextureFormat(p.engine);
    }
    // Numbers that name a real format are reported when the table lacks them; others, such as 0 or
    // 200, give Undefined without a report.
    if ((f >= 1 && f <= 99) || f == 115) QEL_REPORT("DDS Loader: Unsupported format encountered, support me.");
    return ETextureFormat::Undefined;
}

namespace {

// Puts the first character in the lowest byte, as a little-endian read of the file does: "DX10"
// gives 0x30315844. The array size of 5 counts the closing NUL, so a literal of another length
// does not compile.
constexpr uint32_t four_cc(const char (&code)[5]) {
    return uint32_t(uint8_t(code[0])) | uint32_t(uint8_t(code[1])) << 8 | uint32_t(uint8_t(code[2])) << 16 |
           uint32_t(uint8_t(code[3])) << 24;
}

// Copies the bytes because the buffer need not be aligned for a uint32_t. The caller must have
// checked that offset + 4 lies within the data.
uint32_t read_u32(const uint8_t* bytes, uint32_t offset) {
    uint32_t v;
    std::memcpy(&v, bytes + offset, 4);
    return v;
}

bool is_block_compressed(uint32_t f) { return (f >= 70 && f <= 84) || (f >= 94 && f <= 99); }

}  // namespace

// Turns a pixel format from the older header into a DXGI number, 0 when there is no match. The
// flags are tested in the order colour masks, luminance, alpha only, character code, and the first
// one set decides: masks that match nothing give 0 even if a later flag is set too.
uint32_t dds_legacy_to_dxgi(uint32_t flags, uint32_t code, uint32_t bits, uint32_t r, uint32_t g, uint32_t b,
                            uint32_t a) {
    // The alpha mask has to match as well, which is what separates 87 from 88: their colour masks
    // are equal and only the first has alpha bits.
    auto masks = [&](uint32_t mr, uint32_t mg, uint32_t mb, uint32_t ma) { return r == mr && g == mg && b == mb && a == ma; };
    if ((flags & 0x40) != 0) {
        if (bits == 16) {
            if (masks(0x7C00, 0x03E0, 0x001F, 0x8000)) return 86;
            if (masks(0xF800, 0x07E0, 0x001F, 0)) return 85;
            if (masks(0x0F00, 0x00F0, 0x000F, 0xF000)) return 115;
        } else if (bits == 32) {
            if (masks(0xFF, 0xFF00, 0xFF0000, 0xFF000000)) return 28;
            if (masks(0xFFFF, 0xFFFF0000, 0, 0)) return 35;
            if (masks(0xFF0000, 0xFF00, 0xFF, 0xFF000000)) return 87;
            if (masks(0xFF0000, 0xFF00, 0xFF, 0)) return 88;
            if (masks(0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000)) return 24;
            if (masks(0xFFFFFFFF, 0, 0, 0)) return 41;
        }
        return 0;
    }
    if ((flags & 0x20000) != 0) {
        if (bits == 8 && masks(0xFF, 0, 0, 0)) return 61;
        if (bits == 16 && masks(0xFFFF, 0, 0, 0)) return 56;
        if (bits == 16 && masks(0xFF, 0, 0, 0xFF00)) return 49;
        return 0;
    }
    if ((flags & 0x2) != 0) return bits == 8 ? 65 : 0;
    if ((flags & 0x4) != 0) {
        // Old files may store a plain Direct3D format number where the four characters would be;
        // 113, for example, is four half floats, DXGI 10.
        switch (code) {
            case 36: return 11;
            case 110: return 13;
            case 111: return 54;
            case 112: return 34;
            case 113: return 10;
            case 114: return 41;
            case 115: return 16;
            case 116: return 2;
            default: break;
        }
        if (code == four_cc("DXT1")) return 71;
        // DXT2 differs from DXT3, and DXT4 from DXT5, only in having colours premultiplied by
        // alpha. The block layout is the same, so each pair shares a number.
        if (code == four_cc("DXT2") || code == four_cc("DXT3")) return 74;
        if (code == four_cc("DXT4") || code == four_cc("DXT5")) return 77;
        if (code == four_cc("ATI1") || code == four_cc("BC4U")) return 80;
        if (code == four_cc("BC4S")) return 81;
        if (code == four_cc("ATI2") || code == four_cc("BC5U")) return 83;
        if (code == four_cc("BC5S")) return 84;
        if (code == four_cc("RGBG")) return 68;
        if (code == four_cc("GRGB")) return 69;
    }
    return 0;
}

// Bytes of one mip level of one layer, tightly packed. The sides are 64-bit so that the products
// cannot wrap for sizes a header can hold.
uint64_t dds_surface_bytes(uint32_t dxgi, uint64_t width, uint64_t height) {
    if (is_block_compressed(dxgi)) {
        if (width == 0 || height == 0) return 0;
        const uint64_t blockBytes = (dxgi >= 70 && dxgi <= 72) || (dxgi >= 79 && dxgi <= 81) ? 8 : 16;
        // Partly covered blocks are stored whole: a 5 x 5 surface of format 71 takes 2 x 2 blocks
        // of 8 bytes, 32 in all.
        const uint64_t bw = (width + 3) / 4, bh = (height + 3) / 4;
        return (bw > 1 ? bw : 1) * (bh > 1 ? bh : 1) * blockBytes;
    }
    // These formats share 4 bytes between two neighbouring texels, so an odd width is rounded up
    // to a whole pair: 5 texels take 12 bytes a row. The 32 bits the size table gives them would
    // count double.
    if (dxgi == 68 || dxgi == 69) return ((width + 1) / 2) * 4 * height;
    // The rounding to whole bytes is done per row, before multiplying by the height: 10 texels of
    // 1 bit take 2 bytes in each row.
    return (width * dxgi_bits_per_pixel(dxgi) + 7) / 8 * height;
}

// Checks the header and works out where the texels lie. Invalid stands for a header that is
// malformed or not supported, SizeRefused for dimensions or a total beyond the limits. A refusal
// can leave `out` partly filled, so its type, format and offset count only with Valid.
EDdsHeader read_dds_header(const uint8_t* bytes, uint64_t size, DdsLayout& out) {
    // 128 bytes are the 4-byte magic and the 124-byte header, which covers every fixed offset read
    // below except those of the extension.
    if (bytes == nullptr || size < 128) return EDdsHeader::Invalid;
    if (std::memcmp(bytes, "DDS ", 4) != 0 || read_u32(bytes, 4) != 124 || read_u32(bytes, 76) != 32) {
        return EDdsHeader::Invalid;
    }
    const uint32_t flags = read_u32(bytes, 8);
    const uint32_t pfFlags = read_u32(bytes, 80);
    const uint32_t code = read_u32(bytes, 84);
    const bool extended = (pfFlags & 0x4) != 0 && code == four_cc("DX10");
    // The extension ends at 128 + 20 = 148, so this must come before its fields are read.
    if (extended && size < 148) return EDdsHeader::Invalid;

    uint32_t height = read_u32(bytes, 12);
    const uint32_t width = read_u32(bytes, 16);
    const uint32_t depthField = read_u32(bytes, 24);
    // Files may write 0 for a depth or mip count they do not use; 0 and 1 both count as one.
    const uint32_t depth = depthField > 1 ? depthField : 1;
    const uint32_t mipField = read_u32(bytes, 28);
    const uint32_t mips = mipField > 1 ? mipField : 1;
    out.width = width;
    out.height = height;
    out.layers = depth;
    out.mips = mips;
    out.bytes = 0;
    // 15 levels are what the largest allowed side, 16384, has down to 1. The bound also keeps the
    // shifts by level below the width of the type.
    if (mips > 15) return EDdsHeader::Invalid;
    if (width == 0 || height == 0) return EDdsHeader::SizeRefused;

    uint32_t layers = depth;
    uint32_t dxgi = 0;
    ETextureType type = ETextureType::Tex2D;
    if (extended) {
        dxgi = read_u32(bytes, 128);
        const uint32_t dimension = read_u32(bytes, 132);
        const uint32_t misc = read_u32(bytes, 136);
        const uint32_t arraySize = read_u32(bytes, 140);
        if (arraySize == 0) return EDdsHeader::Invalid;
        if (arraySize != 1 && depth > 1) {
            QEL_REPORT("DDS Loader: arraySize and depth cannot be superior to 1 at the same time.");
        }
        layers = depth > arraySize ? depth : arraySize;
        if (dxgi_bits_per_pixel(dxgi) == 0) return EDdsHeader::Invalid;
        if (dimension == 2) {
            type = ETextureType::Tex1D;
            // The height is held to 1 only if the flags say that the field is in use; otherwise
            // its content is ignored and replaced by 1.
            if ((flags & 0x2) != 0 && height != 1) return EDdsHeader::Invalid;
            height = 1;
            layers = 1;
            if (width > 16384) return EDdsHeader::SizeRefused;
        } else if (dimension == 3) {
            if ((misc & 0x4) != 0) {
                // Up to here `layers` counts cubes, so the type is chosen before the
                // multiplication: 2 cubes become a CubeArray of 12 layers.
                type = layers == 1 ? ETextureType::Cube : ETextureType::CubeArray;
                layers *= 6;
            }
            // Cube arrays take the limits of cubes.
            if (layers > 2048 || width > 16384 || height > 16384) return EDdsHeader::SizeRefused;
        } else if (dimension == 4) {
            if ((flags & 0x800000) == 0 || arraySize >= 2) return EDdsHeader::Invalid;
            type = ETextureType::Tex3D;
            // For a volume `layers` holds the depth, so one with more than a single slice is
            // refused.
            if (layers >= 2 || width > 2048 || height > 2048) return EDdsHeader::SizeRefused;
        } else {
            return EDdsHeader::Invalid;
        }
    } else {
        dxgi = dds_legacy_to_dxgi(pfFlags, code, read_u32(bytes, 88), read_u32(bytes, 92), read_u32(bytes, 96),
                                  read_u32(bytes, 100), read_u32(bytes, 104));
        if (dxgi == 0 || dxgi_bits_per_pixel(dxgi) == 0) return EDdsHeader::Invalid;
        if ((flags & 0x800000) != 0) {
            type = ETextureType::Tex3D;
            if (layers >= 2 || width > 2048 || height > 2048) return EDdsHeader::SizeRefused;
        } else {
            const uint32_t caps2 = read_u32(bytes, 112);
            if ((caps2 & 0x200) != 0) {
                type = ETextureType::Cube;
                // One bit marks the cube and six more its faces, together 0xFE00. A cube that
                // lacks a face is refused, since the layer count below assumes all six.
                if ((caps2 & 0xFE00) != 0xFE00) return EDdsHeader::Invalid;
                layers = 6;
            }
            if (layers > 2048 || width > 16384 || height > 16384) return EDdsHeader::SizeRefused;
        }
    }
    // Stored again because the branches above may have changed them: 1D textures force the height
    // to 1, and cubes count their faces as layers.
    out.height = height;
    out.layers = layers;

    // No more levels than halving the largest side down to 1 gives.
    uint32_t levels = 1;
    // A 300 x 200 image goes through 300, 150, 75, 37, 18, 9, 4, 2 and 1, which makes 9 levels.
    for (uint32_t side = width > height ? width : height; side > 1; side /= 2) ++levels;
    if (mips > levels) return EDdsHeader::Invalid;

    // One layer's chain, in 64 bits; the whole image must stay below 2^32 bytes.
    uint64_t chainBytes = 0;
    for (uint32_t m = 0; m < mips; ++m) {
        // The shorter side reaches 0 before the longer one is done and is held at 1: level 2 of an
        // 8 x 2 image is 2 x 1.
        const uint64_t w = width >> m > 0 ? width >> m : 1, h = height >> m > 0 ? height >> m : 1;
        chainBytes += dds_surface_bytes(dxgi, w, h);
    }
    const uint64_t surfaceLayers = type == ETextureType::Tex3D ? 1 : layers;
    // Cannot wrap: sides up to 16384, 16 bytes a texel and 2048 layers stay below 2^44 with all
    // mips, so the range test can follow the multiplication.
    out.bytes = chainBytes * surfaceLayers;
    out.dataOffset = extended ? 148 : 128;
    out.type = type;
    out.dxgi = dxgi;
    if (out.bytes == 0) return EDdsHeader::Invalid;
    return out.bytes > 0xFFFFFFFFull ? EDdsHeader::SizeRefused : EDdsHeader::Valid;
}

// Fills `out` from a complete file in memory. The header and format checks come before `out` is
// touched; a failed allocation can leave its texel buffer changed.
bool load_dds(const uint8_t* bytes, uint64_t size, TextureAsset& out) {
    DdsLayout layout;
    // The subtraction relies on the header test to its left: a Valid header means that size is at
    // least dataOffset. Bytes after the last surface are allowed and ignored.
    if (read_dds_header(bytes, size, layout) != EDdsHeader::Valid || layout.bytes > size - layout.dataOffset) {
        return false;
    }
    // Reported by the table; the texels of a format the engine cannot name are of no use.
    const ETextureFormat format = dxgi_to_texture_format(layout.dxgi);
    if (format == ETextureFormat::Undefined) return false;
    out.texels.resize_for_overwrite(uint32_t(layout.bytes));
    // A buffer that could not grow shows as a different size, and copying into it would write past
    // its end. The cast above loses nothing, as a Valid layout stays below 2^32 bytes.
    if (out.texels.size() != layout.bytes) return false;
    // One copy is enough because the texels keep the file's order, each layer followed by its own
    // mips.
    std::memcpy(out.texels.data(), bytes + layout.dataOffset, size_t(layout.bytes));
    out.type = layout.type;
    out.format = format;
    out.width = layout.width;
    out.height = layout.height;
    // `depth` carries the layer count, so a single cube has 6 here.
    out.depth = layout.layers;
    out.mips = layout.mips;
    return true;
}

}  // namespace qel
