#include "gpu/video_header.h"

#include <cstring>

namespace qel {

namespace {

constexpr uint8_t kNalSps = 7;

// Reads an RBSP bit by bit; a read past its end sets mOver and gives zeros.
struct BitReader {
    const uint8_t* mData;
    uint32_t mBits;
    uint32_t mAt = 0;
    bool mOver = false;

    uint32_t u(uint32_t n) {
        uint32_t value = 0;
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t bit = 0;
            if (mAt < mBits) {
                bit = (mData[mAt >> 3] >> (7 - (mAt & 7))) & 1u;
            } else {
                mOver = true;
            }
            ++mAt;
            value = value << 1 | bit;
        }
        return value;
    }
    // Exp-Golomb, up to 31 leading zeros (a 32-bit value).
    uint32_t ue() {
        uint32_t zeros = 0;
        while (u(1) == 0) {
            if (mOver || ++zeros > 31) {
                mOver = true;
                return 0;
            }
        }
        return uint32_t((uint64_t(1) << zeros) - 1 + u(zeros));
    }
    void se() { ue(); }
};

// Appends bits to an RBSP of kVideoMaxSpsBytes at most; past it sets mOver.
struct BitWriter {
    uint8_t mData[kVideoMaxSpsBytes] = {};
    uint32_t mAt = 0;
    bool mOver = false;

    void u(uint32_t n, uint32_t value) {
        for (uint32_t i = n; i-- > 0;) {
            if (mAt >= 8 * kVideoMaxSpsBytes) {
                mOver = true;
                return;
            }
            if ((value >> i) & 1u) mData[mAt >> 3] |= uint8_t(0x80u >> (mAt & 7));
            ++mAt;
        }
    }
    // Bits [from, to) of the reader's RBSP.
    void copy(const BitReader& r, uint32_t from, uint32_t to) {
        BitReader at{r.mData, r.mBits, from};
        for (uint32_t i = from; i < to; ++i) u(1, at.u(1));
    }
};

// The parts of an SPS the rewrite needs, as bit positions in its RBSP.
struct SpsLayout {
    uint32_t mVuiFlag = 0;  // vui_parameters_present_flag
    bool mVui = false;
    uint32_t mTimingFlag = 0;  // timing_info_present_flag (with a VUI)
    uint32_t mAfterTiming = 0;  // the first bit after the timing fields
    uint32_t mStopBit = 0;      // rbsp_stop_one_bit
};

bool skip_scaling_lists(BitReader& r, uint32_t count) {
    for (uint32_t list = 0; list < count; ++list) {
        if (r.u(1) == 0) continue;  // seq_scaling_list_present_flag
        const uint32_t size = list < 6 ? 16 : 64;
        int32_t last = 8, next = 8;
        for (uint32_t j = 0; j < size && next != 0; ++j) {
            const uint32_t k = r.ue();
            const int32_t delta = (k & 1u) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
            next = (last + delta + 256) % 256;
            last = next == 0 ? last : next;
            if (r.mOver) return false;
        }
    }
    return true;
}

// Parses the SPS's RBSP (after the NAL header) up to its VUI's timing; false where it does not
// parse.
bool parse_sps(BitReader& r, SpsLayout& layout) {
    const uint32_t profile = r.u(8);
    r.u(16);  // constraint flags, level_idc
    r.ue();   // seq_parameter_set_id
    static constexpr uint32_t kChromaProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    for (uint32_t p : kChromaProfiles) {
        if (p != profile) continue;
        const uint32_t chroma = r.ue();
        if (chroma == 3) r.u(1);
        r.ue(), r.ue(), r.u(1);
        if (r.u(1) != 0 && !skip_scaling_lists(r, chroma == 3 ? 12 : 8)) return false;
    }
    r.ue();  // log2_max_frame_num_minus4
    const uint32_t pocType = r.ue();
    if (pocType == 0) {
        r.ue();
    } else if (pocType == 1) {
        r.u(1), r.se(), r.se();
        const uint32_t cycle = r.ue();
        for (uint32_t i = 0; i < cycle && !r.mOver; ++i) r.se();
    }
    r.ue(), r.u(1), r.ue(), r.ue();  // max_num_ref_frames, gaps, width and height in macroblocks
    if (r.u(1) == 0) r.u(1);         // frame_mbs_only_flag, mb_adaptive_frame_field_flag
    r.u(1);                          // direct_8x8_inference_flag
    if (r.u(1) != 0) r.ue(), r.ue(), r.ue(), r.ue();  // the frame's cropping
    layout.mVuiFlag = r.mAt;
    layout.mVui = r.u(1) != 0;
    if (layout.mVui) {
        if (r.u(1) != 0 && r.u(8) == 255) r.u(32);  // aspect ratio, with an explicit one
        if (r.u(1) != 0) r.u(1);                    // overscan
        if (r.u(1) != 0) {                          // video signal type: format, range...
            r.u(4);
            if (r.u(1) != 0) r.u(24);               // ... and colour description
        }
        if (r.u(1) != 0) r.ue(), r.ue();            // chroma sample location
        layout.mTimingFlag = r.mAt;
        if (r.u(1) != 0) r.u(32), r.u(32), r.u(1);
        layout.mAfterTiming = r.mAt;
    }
    // The stop bit: the last 1 of the RBSP (trailing zero bytes may follow it).
    uint32_t stop = r.mBits;
    while (stop > 0 && ((r.mData[(stop - 1) >> 3] >> (7 - ((stop - 1) & 7))) & 1u) == 0) --stop;
    if (stop == 0) return false;
    layout.mStopBit = stop - 1;
    return !r.mOver && r.mAt <= layout.mStopBit;
}

// The SPS NAL unit payload (after its header byte) rewritten; the escaped bytes' count, 0 where
// it does not parse.
uint32_t rewrite_sps(const uint8_t* payload, uint32_t size, uint32_t levelIdc, uint32_t frameRate,
                     uint8_t (&escaped)[2 * kVideoMaxSpsBytes]) {
    if (size > kVideoMaxSpsBytes) return 0;
    // The RBSP: emulation prevention bytes (00 00 03) removed.
    uint8_t rbsp[kVideoMaxSpsBytes];
    uint32_t length = 0, zeros = 0;
    for (uint32_t i = 0; i < size; ++i) {
        if (zeros >= 2 && payload[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = payload[i] == 0 ? zeros + 1 : 0;
        rbsp[length++] = payload[i];
    }
    BitReader r{rbsp, 8 * length};
    SpsLayout layout;
    if (!parse_sps(r, layout)) return 0;

    BitWriter w;
    w.copy(r, 0, 16);
    w.u(8, levelIdc);
    w.copy(r, 24, layout.mVuiFlag);
    w.u(1, 1);
    // The VUI up to its timing: the encoder's, or none of its parts.
    if (layout.mVui) {
        w.copy(r, layout.mVuiFlag + 1, layout.mTimingFlag);
    } else {
        w.u(4, 0);  // aspect ratio, overscan, video signal type, chroma sample location
    }
    const bool timed = frameRate >= 1 && frameRate <= kVideoMaxTimedFrameRate;
    w.u(1, timed ? 1 : 0);
    if (timed) {
        w.u(32, 1);              // num_units_in_tick
        w.u(32, 2 * frameRate);  // time_scale: two ticks a frame
        w.u(1, 1);               // fixed_frame_rate_flag
    }
    if (layout.mVui) {
        w.copy(r, layout.mAfterTiming, layout.mStopBit);
    } else {
        w.u(4, 0);  // no HRD parameters, picture structure or bitstream restriction
    }
    w.u(1, 1);  // rbsp_stop_one_bit, then zeros to the byte
    if (w.mOver) return 0;

    // Emulation prevention: no 00 00 0x (x <= 3) in the payload.
    uint32_t out = 0;
    zeros = 0;
    for (uint32_t i = 0; i < (w.mAt + 7) / 8; ++i) {
        if (zeros >= 2 && w.mData[i] <= 3) {
            escaped[out++] = 3;
            zeros = 0;
        }
        zeros = w.mData[i] == 0 ? zeros + 1 : 0;
        escaped[out++] = w.mData[i];
    }
    return out;
}

// The length of the start code (3 or 4 bytes) at `at`, 0 where none is.
uint32_t start_code(const uint8_t* data, uint32_t size, uint32_t at) {
    if (at + 3 <= size && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1) return 3;
    if (at + 4 <= size && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 0 && data[at + 3] == 1) return 4;
    return 0;
}

void append(Vector<uint8_t>& out, const uint8_t* bytes, uint32_t size) {
    const uint32_t at = out.size();
    out.resize(at + size);
    if (size > 0) std::memcpy(out.data() + at, bytes, size);
}

}  // namespace

bool video_header_rewrite(const uint8_t* header, uint32_t size, uint32_t levelIdc, uint32_t frameRate,
                          Vector<uint8_t>& out) {
    out.clear();
    bool parsed = true;
    uint32_t at = 0;
    while (at < size) {
        // One unit: its start code, then everything up to the next start code.
        const uint32_t code = start_code(header, size, at);
        uint32_t end = at + (code > 0 ? code : 1);
        while (end < size && start_code(header, size, end) == 0) ++end;
        const uint32_t body = at + code;
        uint8_t escaped[2 * kVideoMaxSpsBytes];
        uint32_t rewritten = 0;
        if (code > 0 && body < end && (header[body] & 0x1F) == kNalSps) {
            rewritten = rewrite_sps(header + body + 1, end - body - 1, levelIdc, frameRate, escaped);
            parsed = parsed && rewritten > 0;
        }
        if (rewritten > 0) {
            append(out, header + at, code + 1);
            append(out, escaped, rewritten);
        } else {
            append(out, header + at, end - at);
        }
        at = end;
    }
    if (!parsed) {
        out.clear();
        append(out, header, size);
    }
    return parsed;
}

}  // namespace qel
