#version 460
// Packs a region of the colour target into RGB8 bytes: pixels in row order, four to a group
// of 12 bytes (three words), one thread per group, at a byte offset of the output buffer.
// Push constants (words): region width, height, x, y, group count, output byte offset (a
// multiple of 4). Bytes of the last group past the last pixel are written as zero.
//
// texelFetch of an sRGB target returns linear values whatever the channel order (RGBA or
// BGRA), so each channel is turned back into the stored byte: the byte whose decoded value is
// nearest, found by bisecting a table of the points halfway between the decoded values of
// neighbouring bytes, which each workgroup fills once. That is exact
// for every byte while the device's decode errs by less than half a step.
#include "bindings.glsl"

layout(local_size_x = 32) in;

QEL_TEXTURE(0, _ColorTexture)
layout(set = 0, binding = 1, std430) buffer _OutputBufferRW { uint outputWords[]; };

layout(push_constant) uniform PushConstants {
    uint width;
    uint height;
    uint x;
    uint y;
    uint groupCount;
    uint outputOffset;
} pc;

float srgb_decode(uint byteValue) {
    const float c = float(byteValue) / 255.0;
    return c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4);
}

// Decision points between neighbouring bytes: threshold[i] lies between the decoded values of
// bytes i - 1 and i. Filled once per workgroup, so a channel costs a bisection of table reads.
shared float threshold[256];

uint srgb_byte(float linear) {
    uint lo = 0u;
    uint hi = 255u;
    while (lo < hi) {
        const uint mid = (lo + hi + 1u) / 2u;
        if (linear >= threshold[mid]) {
            lo = mid;
        } else {
            hi = mid - 1u;
        }
    }
    return lo;
}

void main() {
    for (uint i = gl_LocalInvocationID.x; i < 256u; i += gl_WorkGroupSize.x) {
        threshold[i] = i == 0u ? 0.0 : 0.5 * (srgb_decode(i - 1u) + srgb_decode(i));
    }
    barrier();
    const uint group = gl_GlobalInvocationID.x;
    if (group >= pc.groupCount) return;
    const uint pixels = pc.width * pc.height;
    uint bytes[12];
    for (uint p = 0u; p < 4u; ++p) {
        const uint pixel = group * 4u + p;
        uvec3 rgb = uvec3(0u);
        if (pixel < pixels) {
            const ivec2 at = ivec2(pc.x + pixel % pc.width, pc.y + pixel / pc.width);
            const vec3 linear = texelFetch(_ColorTexture, at, 0).rgb;
            rgb = uvec3(srgb_byte(linear.r), srgb_byte(linear.g), srgb_byte(linear.b));
        }
        bytes[p * 3u] = rgb.r;
        bytes[p * 3u + 1u] = rgb.g;
        bytes[p * 3u + 2u] = rgb.b;
    }
    const uint base = pc.outputOffset / 4u + group * 3u;
    for (uint w = 0u; w < 3u; ++w) {
        outputWords[base + w] = bytes[w * 4u] | (bytes[w * 4u + 1u] << 8) | (bytes[w * 4u + 2u] << 16) |
                                (bytes[w * 4u + 3u] << 24);
    }
}
