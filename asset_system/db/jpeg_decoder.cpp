// The JPEG decoder (libjpeg-turbo), reading from memory: the header first, checked as
// sides_allowed says, then every pixel as RGBA8, within bounds on the decoder's memory, its scans
// and the block passes the file's size allows; arithmetic-coded data are refused.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "asset_system/db/image_codecs.h"
#include "asset_system/db/image_codecs_internal.h"

namespace qel {

using namespace image_codecs_internal;

namespace {

// The decoder's working memory (a progressive file's coefficients above all) stays below this.
constexpr long kMaxJpegDecoderMemory = 512L << 20;
// Scans of one file: about ten in the files encoders write, a few dozen in hand-tuned ones.
constexpr int kMaxJpegScans = 200;
// Each scan of a file of several scans is a pass over every block of its components, however
// few its bytes: an AC scan codes up to 32767 blocks in one end-of-band run of a few bits, and a
// refinement pass costs about 50 ns per block whatever it codes. The passes over blocks of all
// scans together may not exceed a small allowance plus kJpegBlockVisitsPerByte per byte of the
// file, which holds the reading of any file to about two thirds of a second per 100 KB. Every
// component takes at least one bit per block in its first (DC) scan, so a file whose components
// take part in up to 16 scans each passes however flat its image; encoders write 4 to 10, and
// the coefficients of any picture take far more than a bit per block.
constexpr uint64_t kJpegBlockVisitsPerByte = 128;
constexpr uint64_t kJpegBlockVisitsAllowance = 1ull << 20;

struct JpegErrors {
    jpeg_error_mgr base;
    std::jmp_buf exit;
};

// Leaves the reason and returns to jpeg_decode's setjmp.
void jpeg_refuse(j_common_ptr cinfo, const char* reason) {
    set_failure_reason("JPEG: %s", reason);
    std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->exit, 1);
}

void jpeg_fail(j_common_ptr cinfo) {
    char message[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, message);
    jpeg_refuse(cinfo, message);
}

// Warnings are silent, except the data ending before the image does: the bytes running out
// (JWRN_JPEG_EOF) or a marker, such as an end of image, reached inside a scan whose blocks are
// not all coded yet (JWRN_HIT_MARKER). The decoder would make up the rest, so the file is refused.
void jpeg_message(j_common_ptr cinfo, int level) {
    if (level < 0 && (cinfo->err->msg_code == JWRN_JPEG_EOF || cinfo->err->msg_code == JWRN_HIT_MARKER)) {
        jpeg_fail(cinfo);
    }
}

// A file of several scans (progressive, or one scan per component) is read whole before its first
// row. The monitor runs before each step of that reading: it refuses a file beyond kMaxJpegScans
// scans or beyond its budget of block visits (each scan counted once, as it starts, with all the
// blocks of its components), and notes the components whose first data (a progressive file's DC
// values) has been seen.
struct JpegProgress {
    jpeg_progress_mgr base;
    uint32_t coded;        // bit c: component c has data
    int countedScan;       // the last scan whose blocks were counted
    uint64_t blockVisits;  // left of the budget
};

void jpeg_monitor(j_common_ptr common) {
    j_decompress_ptr cinfo = reinterpret_cast<j_decompress_ptr>(common);
    if (cinfo->input_scan_number > kMaxJpegScans) jpeg_refuse(common, "too many scans");
    JpegProgress* progress = reinterpret_cast<JpegProgress*>(cinfo->progress);
    if (cinfo->input_scan_number != progress->countedScan && jpeg_has_multiple_scans(cinfo)) {
        progress->countedScan = cinfo->input_scan_number;
        for (int i = 0; i < cinfo->comps_in_scan && i < MAX_COMPS_IN_SCAN; ++i) {
            const jpeg_component_info* component = cinfo->cur_comp_info[i];
            if (component == nullptr) continue;
            const uint64_t blocks = uint64_t(component->width_in_blocks) * component->height_in_blocks;
            if (blocks > progress->blockVisits) jpeg_refuse(common, "too many blocks to decode for the file's size");
            progress->blockVisits -= blocks;
        }
    }
    if (cinfo->progressive_mode && (cinfo->Ss != 0 || cinfo->Ah != 0)) return;
    for (int i = 0; i < cinfo->comps_in_scan && i < MAX_COMPS_IN_SCAN; ++i) {
        const jpeg_component_info* component = cinfo->cur_comp_info[i];
        if (component != nullptr && component->component_index >= 0 && component->component_index < 32) {
            progress->coded |= 1u << component->component_index;
        }
    }
}

// stb_image's mixing of an inverted CMYK sample with K: x * k / 255, rounded.
uint8_t blinn_8x8(uint32_t x, uint32_t k) {
    const uint32_t t = x * k + 128;
    return uint8_t((t + (t >> 8)) >> 8);
}

}  // namespace

namespace image_codecs_internal {

// As png_decode: the header into `info`, and with `rgba` every pixel as RGBA8 (alpha 255).
bool jpeg_decode(const uint8_t* bytes, uint32_t size, ImageInfo& info, uint8_t* rgba) {
    jpeg_decompress_struct cinfo;
    JpegErrors errors;
    cinfo.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = jpeg_fail;
    errors.base.emit_message = jpeg_message;
    JpegProgress progress{};
    progress.base.progress_monitor = jpeg_monitor;
    progress.blockVisits = kJpegBlockVisitsAllowance + kJpegBlockVisitsPerByte * size;
    uint8_t* volatile cmykRow = nullptr;
    volatile bool ok = false;
    jpeg_create_decompress(&cinfo);
    cinfo.progress = &progress.base;
    if (setjmp(errors.exit) == 0) {
        cinfo.mem->max_memory_to_use = kMaxJpegDecoderMemory;
        jpeg_mem_src(&cinfo, bytes, size);
        jpeg_read_header(&cinfo, TRUE);
        info.width = cinfo.image_width;
        info.height = cinfo.image_height;
        info.channels = cinfo.num_components == 1 ? 1 : 3;
        const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
        if (!sides_allowed(info)) {
            refuse_size("JPEG", info.width, info.height);
        } else if (cinfo.arith_code) {
            // Arithmetic-coded data may end early by design (the decoder supplies zeros after a
            // marker), so a file cut short cannot be told from a whole one.
            fail("JPEG: arithmetic-coded data is not supported");
        } else if (rgba == nullptr) {
            ok = true;
        } else {
            cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
            jpeg_start_decompress(&cinfo);
            // A file of several scans has been read whole: each component must have had data.
            if (jpeg_has_multiple_scans(&cinfo) && progress.coded != (1u << cinfo.num_components) - 1u) {
                jpeg_refuse(reinterpret_cast<j_common_ptr>(&cinfo), "a component has no data");
            }
            if (cmyk) cmykRow = static_cast<uint8_t*>(std::malloc(size_t(info.width) * 4));
            if (cmyk && cmykRow == nullptr) {
                fail("JPEG: out of memory");
            } else {
                while (cinfo.output_scanline < cinfo.output_height) {
                    uint8_t* row = rgba + size_t(cinfo.output_scanline) * info.width * 4;
                    JSAMPROW target = cmyk ? cmykRow : row;
                    jpeg_read_scanlines(&cinfo, &target, 1);
                    if (!cmyk) continue;
                    for (uint32_t x = 0; x < info.width; ++x) {
                        const uint8_t* c = cmykRow + 4 * x;
                        row[4 * x + 0] = blinn_8x8(c[0], c[3]);
                        row[4 * x + 1] = blinn_8x8(c[1], c[3]);
                        row[4 * x + 2] = blinn_8x8(c[2], c[3]);
                        row[4 * x + 3] = 0xFF;
                    }
                }
                jpeg_finish_decompress(&cinfo);
                ok = true;
            }
        }
    }
    std::free(cmykRow);
    jpeg_destroy_decompress(&cinfo);
    return ok;
}

}  // namespace image_codecs_internal
}  // namespace qel
