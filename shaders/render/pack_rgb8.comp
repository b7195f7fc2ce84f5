#version 460
// Packs a region of the colour target into RGB8 bytes: pixels in row order, four to a group
// of 12 bytes (three words), one thread per group, at a byte offset of the output buffer.
// Push constants (words): region width, height, x, y, group count, output byte offset (a
// multiple of 4, counted from the start of the bound output range). Bytes of the last group
// past the last pixel are written as zero.
//
// "_ColorTexture" is bound through a view that reads the stored values without colour-space
// decoding (the UNORM view of an sRGB target, whatever its channel order), so each channel
// reads byte / 255, which packUnorm4x8 rounds back to the stored byte exactly.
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

void main() {
    const uint group = gl_GlobalInvocationID.x;
    if (group >= pc.groupCount) return;
    const uint pixels = pc.width * pc.height;
    // The group's first pixel, then its neighbours along the row, wrapping to the next row.
    const uint first = group * 4u;
    uvec2 at = uvec2(first % pc.width, first / pc.width);
    vec3 c[4];
    for (uint p = 0u; p < 4u; ++p) {
        c[p] = first + p < pixels ? texelFetch(_ColorTexture, ivec2(pc.x + at.x, pc.y + at.y), 0).rgb : vec3(0.0);
        at.x += 1u;
        if (at.x == pc.width) at = uvec2(0u, at.y + 1u);
    }
    const uint base = pc.outputOffset / 4u + group * 3u;
    outputWords[base] = packUnorm4x8(vec4(c[0], c[1].r));
    outputWords[base + 1u] = packUnorm4x8(vec4(c[1].gb, c[2].rg));
    outputWords[base + 2u] = packUnorm4x8(vec4(c[2].b, c[3]));
}
