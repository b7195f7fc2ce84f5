#version 460
// Packs a region of the colour target into RGB8 bytes: pixels in row order, four to a group
// of 12 bytes (three words), one thread per group, at a byte offset of the output buffer.
// Push constants (words): region width, height, x, y, group count, output byte offset (a
// multiple of 4, counted from the start of the bound output range). Bytes of the last group
// past the last pixel are written as zero.
//
// VIEWS: up to eight whole images in one dispatch, image v in row v of the grid, read from
// element v of "_ColorTextures". Push constants (two words per image): width | height << 16,
// then its output offset in words from the start of the bound output range.
//
// The colour textures are bound through views that read the stored values without colour-space
// decoding (the UNORM view of an sRGB target, whatever its channel order), so each channel
// reads byte / 255, which packUnorm4x8 rounds back to the stored byte exactly.
#include "bindings.glsl"

layout(local_size_x = 32) in;

#if defined(VIEWS)
layout(set = 0, binding = 0) uniform texture2D _ColorTextures[];
#define COLOR_TEXTURE _ColorTextures[gl_WorkGroupID.y]
layout(push_constant) uniform PushConstants {
    uvec2 views[8];
} pc;
#else
QEL_TEXTURE(0, _ColorTexture)
#define COLOR_TEXTURE _ColorTexture
layout(push_constant) uniform PushConstants {
    uint width;
    uint height;
    uint x;
    uint y;
    uint groupCount;
    uint outputOffset;
} pc;
#endif
layout(set = 0, binding = 1, std430) buffer _OutputBufferRW { uint outputWords[]; };

// Group `group` of the width x height region at `origin` into the three words from `base` on.
void pack_group(uint group, uint width, uint height, uvec2 origin, uint base) {
    const uint pixels = width * height;
    // The group's first pixel, then its neighbours along the row, wrapping to the next row.
    const uint first = group * 4u;
    uvec2 at = uvec2(first % width, first / width);
    vec3 c[4];
    for (uint p = 0u; p < 4u; ++p) {
        c[p] = first + p < pixels ? texelFetch(COLOR_TEXTURE, ivec2(origin + at), 0).rgb : vec3(0.0);
        at.x += 1u;
        if (at.x == width) at = uvec2(0u, at.y + 1u);
    }
    outputWords[base] = packUnorm4x8(vec4(c[0], c[1].r));
    outputWords[base + 1u] = packUnorm4x8(vec4(c[1].gb, c[2].rg));
    outputWords[base + 2u] = packUnorm4x8(vec4(c[2].b, c[3]));
}

void main() {
    const uint group = gl_GlobalInvocationID.x;
#if defined(VIEWS)
    const uvec2 view = pc.views[gl_WorkGroupID.y];
    const uint width = view.x & 0xFFFFu, height = view.x >> 16;
    if (group >= (width * height + 3u) / 4u) return;
    pack_group(group, width, height, uvec2(0u), view.y + group * 3u);
#else
    if (group >= pc.groupCount) return;
    pack_group(group, pc.width, pc.height, uvec2(pc.x, pc.y), pc.outputOffset / 4u + group * 3u);
#endif
}
