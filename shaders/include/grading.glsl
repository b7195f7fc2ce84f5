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

layout(push_constant) uniform PushConstants { vec2 invTextureSize; QEL_PUSH_CAMERA_SLOT } pc;
QEL_GLOBAL_CB(0)
layout(set = 0, binding = 1, scalar, row_major) readonly buffer _CameraBuffer { GPUCamera cameras[]; };
QEL_TEXTURE(2, _ColorTexture)
QEL_SAMPLER(3, _LinearSampler)
QEL_BINDLESS_2D(4)
QEL_BINDLESS_3D(5)
QEL_BINDLESS_SAMPLERS(6)

const uint kNone = 0xFFFFFFFFu;

vec2 halves(uint word) { return unpackHalf2x16(word); }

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

vec3 neutral(vec3 c) {
    const float start = 0.8 - 0.04, desat = 0.15;
    const float x = min(c.r, min(c.g, c.b));
    const float off = x < 0.08 ? x - 6.25 * x * x : 0.04;
    c -= off;
    const float p = max(c.r, max(c.g, c.b));
    if (p < start) return c;
    const float d = 1.0 - start;
    const float np = 1.0 - d * d / (p + d - start);
    c *= np / p;
    const float g = 1.0 - 1.0 / (desat * (p - np) + 1.0);
    return mix(c, vec3(np), g);
}

vec3 aces(vec3 c) {
    // Rows applied to the column colour; GLSL matrices are built from columns, hence transposes.
    const mat3 inMat = transpose(mat3(0.59719, 0.35458, 0.04823, 0.07600, 0.90834, 0.01566, 0.02840, 0.13383, 0.83777));
    const mat3 outMat =
        transpose(mat3(1.60475, -0.53108, -0.07367, -0.10208, 1.10813, -0.00605, -0.00327, -0.07276, 1.07602));
    vec3 v = inMat * c;
    v = (v * (v + 0.0245786) - 0.000090537) / (v * (0.983729 * v + 0.4329510) + 0.238081);
    return clamp(outMat * v, 0.0, 1.0);
}

uint hash(uvec3 v) {
    uint h = v.x * 0x8da6b343u ^ v.y * 0xd8163841u ^ v.z * 0xcb1ab31fu;
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}

// The graded colour of `pixel`, inside the camera `cam`'s region of `size` pixels.
vec3 grade(const GPUCamera cam, uvec2 size, uvec2 pixel) {
    const vec2 fsize = vec2(size);
    const float aspect = fsize.x / fsize.y;
    vec2 q = (vec2(pixel) + 0.5) / fsize * 2.0 - 1.0;
    const float rho2 = ((q.x * aspect) * (q.x * aspect) + q.y * q.y) / (aspect * aspect + 1.0);

    // 1. Distortion: the table's radial scale at the squared radius.
    const uint lutSampler = cam.lutSampler;
    if (cam.distortionTexture != kNone && lutSampler != kNone) {
        const float s = textureLod(sampler2D(_BindlessTextures2D[nonuniformEXT(cam.distortionTexture)],
                                             _BindlessSamplers[nonuniformEXT(lutSampler)]),
                                   vec2((rho2 * 255.0 + 0.5) / 256.0, 0.5), 0.0).r;
        q *= s;
    }
    // 2, 3. Chromatic aberration and the reads.
    const vec2 lateral = halves(cam.chromaticAberration);
    vec3 c = read_input(q, fsize);
    if (lateral.x != 0.0) c.r = read_input(q * (1.0 + lateral.x), fsize).r;
    if (lateral.y != 0.0) c.b = read_input(q * (1.0 + lateral.y), fsize).b;

    // 4. Exposure.
    const vec2 isoNoise = halves(cam.isoNoise);
    const vec2 apertureShutter = halves(cam.apertureShutter);
    const float compensation = halves(cam.exposureSensorRows).x;
    const float fNumber = max(apertureShutter.x, 1e-3);
    c *= isoNoise.x * apertureShutter.y * exp2(compensation) / (120.0 * fNumber * fNumber);

    // 5. Noise.
    if (isoNoise.y > 0.0) {
        const float baseIso = max(halves(cam.vignetteK2BaseISO).y, 1e-3);
        const float u = float(hash(uvec3(pixel, cam.samplesFrame >> 16))) / 4294967296.0 - 0.5;
        c = max(c + isoNoise.y * sqrt(isoNoise.x / baseIso) * sqrt(max(c, 0.0)) * u, 0.0);
    }

    // 6. Vignette.
    const float strength = halves(cam.sensorVignette).y;
    if (strength != 0.0) {
        const vec2 tintRG = halves(cam.vignetteTintRG);
        const vec2 tintBK1 = halves(cam.vignetteTintBK1);
        const float k2 = halves(cam.vignetteK2BaseISO).x;
        const float g = clamp(1.0 + tintBK1.y * rho2 + k2 * rho2 * rho2, 0.0, 1.0);
        const float w = strength * (1.0 - g);
        c *= 1.0 - w + w * g * vec3(tintRG, tintBK1.x);
    }

    // 7. Tone mapper.
    switch (cam.modes & 7u) {
        case 1u: c = c / (1.0 + c); break;
        case 2u: c = neutral(c); break;
        case 3u: c = aces(c); break;
        case 4u: {
            c = clamp(c, 0.0, 1.0);
            if (cam.lutTexture != kNone && lutSampler != kNone) {
                const float n = float(textureSize(_BindlessTextures3D[nonuniformEXT(cam.lutTexture)], 0).x);
                c = textureLod(sampler3D(_BindlessTextures3D[nonuniformEXT(cam.lutTexture)],
                                         _BindlessSamplers[nonuniformEXT(lutSampler)]),
                               c * (n - 1.0) / n + 0.5 / n, 0.0).rgb;
            }
            break;
        }
        default: break;
    }
    return c;
}

#endif
