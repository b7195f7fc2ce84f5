// The splat records the splat programs read and write (render/splats.md).
//   GaussianSplat (144 bytes, importers/gaussian_splat.h, reached by address): world position,
//     rotation quaternion (x, y, z, w) and scale in the light field's local frame, 16 SH slots of
//     (R, G, B) halves packed two to a word (half 3k + c of slot k, channel c; the lower half
//     first), opacity, the light field's index.
//   SplatChunkData ("_ChunkDataBuffer", 84 bytes, renderer/gaussian_splats.h): diag(scale) x R
//     and R of the light field, row-major with row vectors (world row = local row x matrix).
//   SplatViewData (32 bytes, reached by address): one visible splat in drawing order.
// The splat and view records are read and written through their buffers' addresses (pushed as
// low word, high word), so that no storage binding's range caps a scene's splats: a record's
// address is computed in 64 bits (splat_record_address), whatever the buffer's size.
#ifndef QEL_GAUSSIAN_SPLAT_GLSL
#define QEL_GAUSSIAN_SPLAT_GLSL

#extension GL_EXT_scalar_block_layout : require
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_buffer_reference_uvec2 : require

struct GaussianSplat {
    vec3 position;     // 0
    vec4 rotation;     // 12
    vec3 scale;        // 28
    uint sh[24];       // 40
    float opacity;     // 136
    uint instanceIndex; // 140
};

struct SplatChunkData {
    float scaledRotation[9];  // 0
    float rotation[9];        // 36
    vec3 scale;               // 72
};

struct SplatViewData {
    vec2 centre;        // 0: pixels of the camera's region, (0, 0) its top-left corner
    float depth;        // 8: the centre's depth as the raster passes write it
    uint reserved;      // 12: 0
    uint axisU;         // 16: half2, pixels: the drawn ellipse's half axis along the major axis
    uint axisV;         // 20: half2, the same along the minor axis
    uint colorRG;       // 24: half2 colour red, green (not premultiplied)
    uint colorBA;       // 28: half2 colour blue, opacity
};

// One record behind an address.
layout(buffer_reference, scalar, buffer_reference_align = 4) readonly buffer SplatRef { GaussianSplat splat; };
layout(buffer_reference, scalar, buffer_reference_align = 4) buffer SplatViewRef { SplatViewData view; };

// The address of record `index` of `stride` bytes in the buffer at `base` (low word, high word):
// 64-bit arithmetic from 32-bit words, so that no offset wraps at 4 GiB.
uvec2 splat_record_address(uvec2 base, uint index, uint stride) {
    uint high, low, carry;
    umulExtended(index, stride, high, low);
    const uint sum = uaddCarry(base.x, low, carry);
    return uvec2(sum, base.y + high + carry);
}

// Channel c (0 R, 1 G, 2 B) of SH slot k.
float splat_sh(GaussianSplat s, uint k, uint c) {
    const uint h = 3u * k + c;
    const vec2 pair = unpackHalf2x16(s.sh[h >> 1]);
    return (h & 1u) == 0u ? pair.x : pair.y;
}

#endif
