#version 460
// Denoiser conversions between the frame's textures and the shared "Denoiser Data" buffer, four
// tightly packed images of three half floats per pixel for n = width x height camera pixels:
// "color" at byte 0, "albedo" at 6n, "normal" at 12n, "output" at 18n. The buffer is reached by
// address (the images' addresses pushed, DenoisePush of renderer/passes/denoiser.h), so that no
// storage binding's range caps the camera's size; a pixel's address is formed in 64 bits.
//   TO_BUFFER:  colour, and albedo and normal from the G-buffer (octahedral normal as two signed
//               16-bit values, RGBA8 albedo), into the first three.
//   TO_TEXTURE: "output" into the colour target.
// A pixel whose G-buffer words are both 0 shows no surface: its guides are black and its colour
// target keeps what it held. The filter sees the whole image, the sky included, with guides
// weighted as the colour is: a pixel part surface, part sky has the surface's guides times its
// coverage (the filter darkens a surface's rim where the sky it meets is black). By the push
// constant (EDenoiseInput):
//   0 (reference path tracer, render/ref_path_tracer.md): the colour is premultiplied by
//     coverage, the G-buffer holds the covered samples' mean surface with the coverage in the
//     albedo's alpha, and the sky is in _BackgroundTexture, which the merge adds by the
//     uncovered part later: the filter's colour is colour + (1 - coverage) sky.
//   1 (fast path tracer, render/fast_path_tracer.md): one surface or none per pixel, the
//     albedo's alpha is the roughness and the colour holds the sky already (_BackgroundTexture
//     is not read).
// TO_TEXTURE adds the filter's change (output - color) to the colour target, so that what
// TO_BUFFER added (the sky) is taken out again.
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_buffer_reference_uvec2 : require
#include "bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform Block_ConvertCB { vec4 size; };  // width, height, 1/width, 1/height
// DenoisePush: each image's address (low word first), then the EDenoiseInput.
layout(push_constant) uniform PushConstants {
    uvec2 color;
    uvec2 albedo;
    uvec2 normal;
    uvec2 filtered;
    uint mode;
} pc;
layout(buffer_reference, std430, buffer_reference_align = 2) buffer Half3 { float16_t v[3]; };

// Pixel `pixel` of the image at `image`.
Half3 texel(uvec2 image, uint pixel) {
    uint high, low, carry;
    umulExtended(pixel, 6u, high, low);
    low = uaddCarry(image.x, low, carry);
    return Half3(uvec2(low, image.y + high + carry));
}

QEL_UTEXTURE(2, _GBuffer0Texture)

#if defined(TO_BUFFER)
QEL_TEXTURE(1, _InputTexture)
QEL_TEXTURE(4, _BackgroundTexture)

void store3(uvec2 image, uint pixel, vec3 v) {
    Half3 t = texel(image, pixel);
    t.v[0] = float16_t(v.x);
    t.v[1] = float16_t(v.y);
    t.v[2] = float16_t(v.z);
}

vec3 octahedral_normal(uint packed) {
    const vec2 e = unpackSnorm2x16(packed);
    vec3 n = vec3(e, 1.0 - abs(e.x) - abs(e.y));
    if (n.z < 0.0) n.xy = (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
    return normalize(n);
}
#elif defined(TO_TEXTURE)
#include "packed_float.glsl"
QEL_IMAGE(3, r11f_g11f_b10f, _OutputTexture)

vec3 load3(uvec2 image, uint pixel) {
    Half3 t = texel(image, pixel);
    return vec3(t.v[0], t.v[1], t.v[2]);
}
#else
#error "denoise.comp: no program chosen"
#endif

void main() {
    const uvec2 dims = uvec2(size.xy);
    const uvec2 p = gl_GlobalInvocationID.xy;
    if (any(greaterThanEqual(p, dims))) return;
    const uint i = p.y * dims.x + p.x;
    const uvec2 g = texelFetch(_GBuffer0Texture, ivec2(p), 0).xy;
    const bool surface = g != uvec2(0u);
#if defined(TO_BUFFER)
    const vec4 albedo = unpackUnorm4x8(g.y);
    const bool coverageInAlpha = pc.mode == 0u;
    const float coverage = surface ? (coverageInAlpha ? albedo.a : 1.0) : 0.0;
    vec3 color = texelFetch(_InputTexture, ivec2(p), 0).rgb;
    // A fully covered pixel never reads the background: the sky pass did not draw there, and the
    // pool texture may hold anything (NaN included, which no product with 0 takes out).
    if (coverageInAlpha && coverage < 1.0) color += (1.0 - coverage) * texelFetch(_BackgroundTexture, ivec2(p), 0).rgb;
    // Half floats end at 65504: brighter colours are clamped there rather than made infinite.
    store3(pc.color, i, min(max(color, vec3(0.0)), vec3(65504.0)));
    store3(pc.albedo, i, coverage * albedo.rgb);
    store3(pc.normal, i, surface ? coverage * octahedral_normal(g.x) : vec3(0.0));
#else
    if (!surface) return;
    const vec3 c = imageLoad(_OutputTexture, ivec2(p)).rgb + (load3(pc.filtered, i) - load3(pc.color, i));
    // Rounded as the tracers round their own stores: a store that cut the mantissa would darken
    // every denoised frame by half a step.
    imageStore(_OutputTexture, ivec2(p), vec4(b10g11r11_round(c), 1.0));
#endif
}
