// Colour grading of the camera's region (render/shading.md, "Grading"): lens distortion through
// the camera's radial table, chromatic aberration, exposure, sensor noise, vignette and the tone
// mapper (or the camera's 3D lookup table). Shared by the grading program (into the B10G11R11
// graded texture) and the grading output program (straight into "ColorRT"); each declares its
// output after binding 6. Push constants: 1/width, 1/height of the texture being graded (the
// pool's size, not the camera's), and the frame's camera slot in the last word (bindings.glsl).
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

const uint kNone = 0xFFFFFFFFu;

// The input at image-plane position q in [-1, 1]^2 of the camera's region, filtered bilinearly
// from the region's texels only: the pool texture's texels beyond the region hold whatever an
// earlier user left there (NaN included), which a filtered read would blend in even at weight 0.
vec3 read_input(vec2 q, vec2 size) {
    const vec2 uv = (q + 1.0) * 0.5 * size * pc.invTextureSize;  // in the pool texture
    const vec2 p = uv / pc.invTextureSize - 0.5;
    const ivec2 i0 = ivec2(floor(p));
    const vec2 f = p - vec2(i0);
    const ivec2 hi = ivec2(size) - 1;
    const vec3 t00 = texelFetch(_ColorTexture, clamp(i0, ivec2(0), hi), 0).rgb;
    const vec3 t10 = texelFetch(_ColorTexture, clamp(i0 + ivec2(1, 0), ivec2(0), hi), 0).rgb;
    const vec3 t01 = texelFetch(_ColorTexture, clamp(i0 + ivec2(0, 1), ivec2(0), hi), 0).rgb;
    const vec3 t11 = texelFetch(_ColorTexture, clamp(i0 + ivec2(1, 1), ivec2(0), hi), 0).rgb;
    return mix(mix(t00, t10, f.x), mix(t01, t11, f.x), f.y);
}

// The graded colour of `pixel`, inside the camera `cam`'s region of `size` pixels.
vec3 grade(const GPUCamera cam, uvec2 size, uvec2 pixel) {
    float rho2;
    vec2 q = grading_position(size, pixel, rho2);

    // 1. Distortion: the table's radial scale at the squared radius.
    const uint lutSampler = cam.lutSampler;
    if (cam.distortionTexture != kNone && lutSampler != kNone) {
        const float s = textureLod(sampler2D(_BindlessTextures2D[nonuniformEXT(cam.distortionTexture)],
                                             _BindlessSamplers[nonuniformEXT(lutSampler)]),
                                   vec2((rho2 * 255.0 + 0.5) / 256.0, 0.5), 0.0).r;
        q *= s;
    }
    // 2, 3. Chromatic aberration and the reads.
    const vec2 fsize = vec2(size);
    const vec2 lateral = halves(cam.chromaticAberration);
    vec3 c = read_input(q, fsize);
    if (lateral.x != 0.0) c.r = read_input(q * (1.0 + lateral.x), fsize).r;
    if (lateral.y != 0.0) c.b = read_input(q * (1.0 + lateral.y), fsize).b;

    // 4 to 6, and the tone mapper with the camera's 3D lookup table.
    c = grade_pixel(cam, pixel, rho2, c);
    if ((cam.modes & 7u) == 4u && cam.lutTexture != kNone && lutSampler != kNone) {
        const float n = float(textureSize(_BindlessTextures3D[nonuniformEXT(cam.lutTexture)], 0).x);
        c = textureLod(sampler3D(_BindlessTextures3D[nonuniformEXT(cam.lutTexture)],
                                 _BindlessSamplers[nonuniformEXT(lutSampler)]),
                       c * (n - 1.0) / n + 0.5 / n, 0.0).rgb;
    }
    return c;
}

#endif
