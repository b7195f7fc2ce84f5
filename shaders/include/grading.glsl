// Colour grading of the camera's region (render/shading.md, "Grading"): lens distortion through
// the camera's radial table, chromatic aberration, exposure, sensor noise, vignette and the tone
// mapper (or the camera's 3D lookup table). Shared by the grading program (into the B10G11R11
// graded texture) and the grading output program (straight into "ColorRT"); each declares its
// output after binding 6. Push constants: 1/width, 1/height of the texture being graded (the
// pool's size, not the camera's; the reads no longer use them: they work in the region's pixels,
// whatever the pool's size), and the frame's camera slot in the last word (bindings.glsl).
#ifndef QEL_GRADING_GLSL
#define QEL_GRADING_GLSL

#include "bindings.glsl"
#include "global_constants.glsl"
#include "gpu_camera.glsl"
#include "graded_pixel.glsl"

layout(push_constant) uniform PushConstants { vec2 invTextureSize; QEL_PUSH_CAMERA_SLOT } pc;
QEL_GLOBAL_CB(0)
layout(set = 0, binding = 1, scalar, row_major) readonly buffer _CameraBuffer { GPUCamera cameras[]; };
QEL_TEXTURE(2, _ColorTexture)
QEL_SAMPLER(3, _LinearSampler)
QEL_BINDLESS_2D(4)
QEL_BINDLESS_3D(5)
QEL_BINDLESS_SAMPLERS(6)
#include "bindless_2d.glsl"
#include "lens_mapping.glsl"

const uint kNone = 0xFFFFFFFFu;

// The input at image-plane position q in [-1, 1]^2 of the camera's region, filtered bilinearly
// from the region's texels only: the pool texture's texels beyond the region hold whatever an
// earlier user left there (NaN included), which a filtered read would blend in even at weight 0.
// The position is taken in the region's pixels, whatever the pool texture's size: a q that came
// unchanged from a pixel's centre lands on that texel (grade fetches those directly).
vec3 read_input(vec2 q, vec2 size) {
    const vec2 p = (q + 1.0) * 0.5 * size - 0.5;
    const ivec2 i0 = ivec2(floor(p));
    const vec2 f = p - vec2(i0);
    const ivec2 hi = ivec2(size) - 1;
    const vec3 t00 = texelFetch(_ColorTexture, clamp(i0, ivec2(0), hi), 0).rgb;
    const vec3 t10 = texelFetch(_ColorTexture, clamp(i0 + ivec2(1, 0), ivec2(0), hi), 0).rgb;
    const vec3 t01 = texelFetch(_ColorTexture, clamp(i0 + ivec2(0, 1), ivec2(0), hi), 0).rgb;
    const vec3 t11 = texelFetch(_ColorTexture, clamp(i0 + ivec2(1, 1), ivec2(0), hi), 0).rgb;
    return mix(mix(t00, t10, f.x), mix(t01, t11, f.x), f.y);
}

// The camera's 3D lookup table (side n) at clamp(c, 0, 1), interpolated trilinearly between its
// entries at grid positions clamp(c, 0, 1) * (n - 1), each entry i standing for the colour
// i / (n - 1). Read as that colour plus the interpolated differences of the entries from their
// grid colours (the same trilinear value, linear functions being interpolated exactly): an
// identity table returns c unchanged, bit for bit, which a filtered read (its weights of a few
// bits) does not.
vec3 read_lut(uint table, vec3 c) {
    c = clamp(c, 0.0, 1.0);
    const int n = textureSize(_BindlessTextures3D[nonuniformEXT(table)], 0).x;
    if (n < 2) return n < 1 ? c : texelFetch(_BindlessTextures3D[nonuniformEXT(table)], ivec3(0), 0).rgb;
    const float last = float(n - 1);
    const vec3 p = c * last;
    const ivec3 i0 = min(ivec3(p), ivec3(n - 2));
    const vec3 f = p - vec3(i0);
    vec3 difference = vec3(0.0);
    for (int k = 0; k < 8; ++k) {
        const ivec3 o = ivec3(k & 1, (k >> 1) & 1, k >> 2);
        const vec3 w = mix(1.0 - f, f, vec3(o));
        const ivec3 i = i0 + o;
        const vec3 entry = texelFetch(_BindlessTextures3D[nonuniformEXT(table)], i, 0).rgb;
        difference += (w.x * w.y * w.z) * (entry - vec3(i) / last);
    }
    return c + difference;
}

// The graded colour of `pixel`, inside the camera `cam`'s region of `size` pixels.
vec3 grade(const GPUCamera cam, uvec2 size, uvec2 pixel) {
    float rho2;
    vec2 q = grading_position(size, pixel, rho2);

    // 1. Distortion: the table's radial scale at the squared radius (lens_mapping.glsl).
    const uint lutSampler = cam.lutSampler;
    const bool distorted = lens_distorted(cam);
    if (distorted) q *= lens_scale(cam, rho2);
    // 2, 3. Chromatic aberration and the reads.
    // Undistorted, the read is the pixel's own texel.
    const vec2 fsize = vec2(size);
    const vec2 lateral = halves(cam.chromaticAberration);
    vec3 c = distorted ? read_input(q, fsize) : texelFetch(_ColorTexture, ivec2(pixel), 0).rgb;
    if (lateral.x != 0.0) c.r = read_input(q * (1.0 + lateral.x), fsize).r;
    if (lateral.y != 0.0) c.b = read_input(q * (1.0 + lateral.y), fsize).b;

    // 4 to 6, and the tone mapper with the camera's 3D lookup table.
    c = grade_pixel(cam, pixel, rho2, c);
    if ((cam.modes & 7u) == 4u && cam.lutTexture != kNone && lutSampler != kNone) c = read_lut(cam.lutTexture, c);
    return c;
}

#endif
