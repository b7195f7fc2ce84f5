#version 460
// Denoiser conversions between the frame's textures and the shared "Denoiser Data" buffer, four
// tightly packed images of three half floats per pixel for n = width x height camera pixels:
// "color" at half 0, "albedo" at 3n, "normal" at 6n, "output" at 9n (bytes 0, 6n, 12n, 18n).
//   TO_BUFFER:  colour, and albedo and normal from the G-buffer (octahedral normal as two signed
//               16-bit values, RGBA8 albedo; render/ref_path_tracer.md), into the first three.
//   TO_TEXTURE: "output" into the colour target.
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#include "bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform Block_ConvertCB { vec4 size; };  // width, height, 1/width, 1/height

#if defined(TO_BUFFER)
QEL_TEXTURE(1, _InputTexture)
QEL_UTEXTURE(2, _GBuffer0Texture)
layout(set = 0, binding = 3, std430) writeonly buffer _OutputBuffer { float16_t halves[]; };

void store3(uint half0, vec3 v) {
    halves[half0] = float16_t(v.x);
    halves[half0 + 1u] = float16_t(v.y);
    halves[half0 + 2u] = float16_t(v.z);
}

vec3 octahedral_normal(uint packed) {
    const vec2 e = unpackSnorm2x16(packed);
    vec3 n = vec3(e, 1.0 - abs(e.x) - abs(e.y));
    if (n.z < 0.0) n.xy = (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
    return normalize(n);
}
#elif defined(TO_TEXTURE)
layout(set = 0, binding = 1, std430) readonly buffer _InputBuffer { float16_t halves[]; };
QEL_IMAGE(2, r11f_g11f_b10f, _OutputTexture)
#else
#error "denoise.comp: no program chosen"
#endif

void main() {
    const uvec2 dims = uvec2(size.xy);
    const uvec2 p = gl_GlobalInvocationID.xy;
    if (any(greaterThanEqual(p, dims))) return;
    const uint n = dims.x * dims.y;
    const uint i = 3u * (p.y * dims.x + p.x);
#if defined(TO_BUFFER)
    // Half floats end at 65504: brighter colours are clamped there rather than made infinite.
    store3(i, min(max(texelFetch(_InputTexture, ivec2(p), 0).rgb, vec3(0.0)), vec3(65504.0)));
    const uvec2 g = texelFetch(_GBuffer0Texture, ivec2(p), 0).xy;
    store3(3u * n + i, unpackUnorm4x8(g.y).rgb);
    store3(6u * n + i, g == uvec2(0u) ? vec3(0.0) : octahedral_normal(g.x));
#else
    const uint o = 9u * n + i;
    const vec3 c = vec3(halves[o], halves[o + 1u], halves[o + 2u]);
    imageStore(_OutputTexture, ivec2(p), vec4(max(c, vec3(0.0)), 1.0));
#endif
}
