#version 460
// Converts one frame to NV12 in a buffer: the luma plane (width x height bytes, rows of width
// bytes), then the interleaved Cb, Cr plane (width / 2 x height / 2 pairs, rows of width
// bytes), with the conversion of nv12_conversion.glsl. The frame size must be even.
//
// One workgroup of 8 threads per 8 x 8-pixel tile (a workgroup is one SIMD batch on 8-wide
// devices: on a CPU device each further batch of a workgroup costs a coroutine of its own); the
// output is written in whole words, each by one thread.
// - Width a multiple of 4 (every row starts on a word): each thread converts a 4 x 2 block: its
//   two luma words and its one chroma word (two Cb, Cr pairs), reading its 4 input pixels per row
//   as three whole words.
// - Any other width: every word belongs to the tile that holds its first byte. Thread r writes
//   the (at most two) words that start inside the tile's 8 bytes of luma row r and, for r below
//   4, of chroma row r; a word may reach into the next tile or row, whose bytes its thread
//   computes as well.
// The output buffer is sized to a whole number of words.
//
// TEXTURE_INPUT: "_InputTexture", read with texelFetch; its values are taken as the encoded
// values (an 8-bit sRGB target read through its UNORM view). Otherwise "_InputBuffer": packed
// R, G, B bytes, rows of width pixels without padding.
// Push constants (words): width, height.
#include "bindings.glsl"
#include "nv12_conversion.glsl"

layout(local_size_x = 8) in;

#ifdef TEXTURE_INPUT
QEL_TEXTURE(0, _InputTexture)
#else
QEL_BUFFER(0, _InputBuffer)
#endif
QEL_BUFFER_RW(1, _NV12BufferRW)

layout(push_constant) uniform PushConstants {
    uint width;
    uint height;
} pc;

vec3 pixel(uint x, uint y) {
#ifdef TEXTURE_INPUT
    const ivec2 last = textureSize(_InputTexture, 0) - 1;
    return texelFetch(_InputTexture, min(ivec2(x, y), last), 0).rgb;
#else
    const uint first = (y * pc.width + x) * 3u;
    vec3 rgb;
    for (uint c = 0u; c < 3u; ++c) {
        const uint at = first + c;
        rgb[c] = float((_InputBuffer_words[at >> 2u] >> ((at & 3u) * 8u)) & 0xFFu) / 255.0;
    }
    return rgb;
#endif
}

// Byte `at` of the NV12 frame.
uint nv12_byte(uint at) {
    const uint lumaBytes = pc.width * pc.height;
    if (at < lumaBytes) return nv12_y(pixel(at % pc.width, at / pc.width));
    const uint c = at - lumaBytes;
    const uint x = (c % pc.width) & ~1u;  // left pixel of the 2 x 2 block
    const uint y = (c / pc.width) * 2u;
    // Clamped so that an odd size (which the encoder refuses) never reads past the frame.
    const uint x1 = min(x + 1u, pc.width - 1u), y1 = min(y + 1u, pc.height - 1u);
    const vec3 mean = 0.25 * (pixel(x, y) + pixel(x1, y) + pixel(x, y1) + pixel(x1, y1));
    return (c & 1u) == 0u ? nv12_cb(mean) : nv12_cr(mean);
}

// Packs four byte values into a word, first byte lowest.
uint pack_bytes(uint a, uint b, uint c, uint d) { return a | (b << 8u) | (c << 16u) | (d << 24u); }

// The 4 pixels of row y from x (a multiple of 4, as is the width): three input words.
void row_of_four(uint x, uint y, out vec3 p[4]) {
#ifdef TEXTURE_INPUT
    for (uint i = 0u; i < 4u; ++i) p[i] = pixel(x + i, y);
#else
    const uint word = (y * pc.width + x) * 3u / 4u;
    const vec4 a = unpackUnorm4x8(_InputBuffer_words[word]);
    const vec4 b = unpackUnorm4x8(_InputBuffer_words[word + 1u]);
    const vec4 c = unpackUnorm4x8(_InputBuffer_words[word + 2u]);
    p[0] = a.xyz;
    p[1] = vec3(a.w, b.xy);
    p[2] = vec3(b.zw, c.x);
    p[3] = c.yzw;
#endif
}

void convert_block(uint block) {
    const uint x = gl_WorkGroupID.x * 8u + (block & 1u) * 4u;
    const uint y = gl_WorkGroupID.y * 8u + (block >> 1u) * 2u;
    if (x >= pc.width || y >= pc.height) return;
    vec3 top[4], bottom[4];
    row_of_four(x, y, top);
    row_of_four(x, y + 1u, bottom);
    const uint lumaWord = (y * pc.width + x) / 4u;
    _NV12BufferRW_words[lumaWord] = pack_bytes(nv12_y(top[0]), nv12_y(top[1]), nv12_y(top[2]), nv12_y(top[3]));
    _NV12BufferRW_words[lumaWord + pc.width / 4u] =
        pack_bytes(nv12_y(bottom[0]), nv12_y(bottom[1]), nv12_y(bottom[2]), nv12_y(bottom[3]));
    const vec3 left = 0.25 * (top[0] + top[1] + bottom[0] + bottom[1]);
    const vec3 right = 0.25 * (top[2] + top[3] + bottom[2] + bottom[3]);
    const uint chromaWord = (pc.width * pc.height + (y / 2u) * pc.width + x) / 4u;
    _NV12BufferRW_words[chromaWord] = pack_bytes(nv12_cb(left), nv12_cr(left), nv12_cb(right), nv12_cr(right));
}

void convert_words(uint row, uint lane) {
    const uint tileX = gl_WorkGroupID.x * 8u;
    if (tileX >= pc.width) return;
    const uint lumaBytes = pc.width * pc.height;
    const uint totalBytes = lumaBytes + lumaBytes / 2u;

    // Lanes 0 and 1 write luma words, lanes 2 and 3 chroma words (chroma rows 0 to 3 only).
    uint rowStart;
    if (lane < 2u) {
        const uint y = gl_WorkGroupID.y * 8u + row;
        if (y >= pc.height) return;
        rowStart = y * pc.width;
    } else {
        const uint y = gl_WorkGroupID.y * 4u + row;
        if (row >= 4u || y >= pc.height / 2u) return;
        rowStart = lumaBytes + y * pc.width;
    }
    const uint begin = rowStart + tileX;
    const uint end = rowStart + min(tileX + 8u, pc.width);
    const uint word = (begin + 3u) / 4u + (lane & 1u);
    if (word * 4u >= end) return;

    uint value = 0u;
    for (uint b = 0u; b < 4u; ++b) {
        const uint at = word * 4u + b;
        if (at < totalBytes) value |= nv12_byte(at) << (8u * b);
    }
    _NV12BufferRW_words[word] = value;
}

void main() {
    const uint thread = gl_LocalInvocationID.x;
    if (pc.width % 4u == 0u && pc.height % 2u == 0u) {
        convert_block(thread);
    } else {
        for (uint lane = 0u; lane < 4u; ++lane) convert_words(thread, lane);
    }
}
