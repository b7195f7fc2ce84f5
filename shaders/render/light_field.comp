#version 460
// Voxel light field (LIGHT_FIELD) into the overlay target, and the composites of the overlay
// into the colour target: OVERLAY alone, MERGE with the coverage and background. The overlay
// convention and the ray march are written down in render/splats.md, the merge rule in
// render/anti_aliasing.md. Push constants of the composites: width, height, and (MERGE) whether
// anything drew into the overlay: an overlay nothing drew is neither cleared nor read.
#include "bindings.glsl"
#include "global_constants.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

#if defined(LIGHT_FIELD)
#include "gpu_camera.glsl"
#include "sh_basis.glsl"
QEL_PUSH_WORDS  // the frame's camera slot in the last word; the rest unused
QEL_GLOBAL_CB(0)
QEL_TEXTURE(1, _DepthTexture)
// VoxelLightFieldProperties (renderer/light_field.h); matrices with row vectors (p x M).
layout(set = 0, binding = 2, scalar, row_major) uniform Block_VoxelLightFieldPropertiesCB {
    mat4 worldToOctree;
    mat4 octreeToWorld;
    uint minDepth;
    uint maxDepth;
    float densityScale;
    float densityMin;
    float gridSize;
    uint rendererParameter;
    uint reserved0[2];
    vec3 tint;
    uint reserved1;
} field;
layout(set = 0, binding = 3, scalar, row_major) readonly buffer _CameraBuffer { GPUCamera cameras[]; };
QEL_BUFFER(4, _LightFieldOctree)
layout(set = 0, binding = 5, scalar) readonly buffer _VoxelLightFieldData { uint voxelWords[]; };
QEL_IMAGE(6, rgba16f, _LightFieldTexture)
#elif defined(OVERLAY)
QEL_PUSH_WORDS
QEL_TEXTURE(0, _LightFieldTexture)
QEL_IMAGE(1, r11f_g11f_b10f, _ColorTextureRW)
#elif defined(MERGE)
QEL_PUSH_WORDS
QEL_TEXTURE(0, _LightFieldTexture)
QEL_TEXTURE(1, _CoverageTexture)
QEL_TEXTURE(2, _BackgroundTexture)
QEL_IMAGE(3, r11f_g11f_b10f, _ColorTextureRW)
#else
#error "light_field.comp: no program chosen"
#endif

#if defined(LIGHT_FIELD)
const uint kSteps = 128u;          // samples along the part of the ray inside the root cube
const uint kVoxelWords = 26u;      // 104-byte voxel records
const uint kNoVoxel = 0xFFFFFFFFu;

// The leaf holding octree point u (the root cube is [0, 1)^3 here): its voxel, and the leaf
// cube's minimum corner and edge; kNoVoxel in empty space.
uint find_voxel(vec3 u, out vec3 cubeMin, out float size) {
    cubeMin = vec3(0.0);
    size = 1.0;
    uint node = 0u;
    for (uint level = 0u; level <= 16u; ++level) {
        const uint childAndLeaf = _LightFieldOctree_words[2u * node];
        const uint maskOrVoxel = _LightFieldOctree_words[2u * node + 1u];
        if ((childAndLeaf & 1u) != 0u) return maskOrVoxel;
        const float half_ = 0.5 * size;
        const uvec3 upper = uvec3(greaterThanEqual(u, cubeMin + half_));
        const uint slot = upper.x | upper.y << 1 | upper.z << 2;
        if ((maskOrVoxel & (1u << slot)) == 0u) return kNoVoxel;
        node = (childAndLeaf >> 1) + uint(bitCount(maskOrVoxel & ((1u << slot) - 1u)));
        cubeMin += half_ * vec3(upper);
        size = half_;
    }
    return kNoVoxel;
}

// Density byte of corner c (c = ox << 2 | oy << 1 | oz) of a voxel.
float corner_byte(uint voxel, uint c) {
    return float((voxelWords[voxel * kVoxelWords + (c >> 2)] >> ((c & 3u) * 8u)) & 0xFFu);
}

float voxel_sh(uint voxel, uint k, uint c) {
    const uint h = 3u * k + c;
    const vec2 pair = unpackHalf2x16(voxelWords[voxel * kVoxelWords + 2u + (h >> 1)]);
    return (h & 1u) == 0u ? pair.x : pair.y;
}

// Ray march of the voxel light field (render/splats.md, "Voxel light field"): front to back
// through the root cube, stopping at the frame's depth, into the overlay convention.
void main() {
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    const GPUCamera cam = cameras[QEL_FRAME_CAMERA_SLOT];
    const uint width = cam.size & 0xFFFFu, height = cam.size >> 16;
    if (pixel.x >= int(width) || pixel.y >= int(height)) return;
    const vec3 dir = camera_ray(cam, vec2(pixel) + 0.5);
    const float sceneDepth = texelFetch(_DepthTexture, pixel, 0).r;

    // The ray in octree space (affine, so t stays the world distance along the ray); the root
    // cube is [-0.5, 0.5]^3 there.
    const vec3 o = (vec4(cam.position, 1.0) * field.worldToOctree).xyz;
    const vec3 d = (vec4(dir, 0.0) * field.worldToOctree).xyz;
    const vec3 inv = 1.0 / d;
    const vec3 ta = (vec3(-0.5) - o) * inv, tb = (vec3(0.5) - o) * inv;
    const vec3 tmin = min(ta, tb), tmax = max(ta, tb);
    const float t0 = max(max(tmin.x, tmin.y), max(tmin.z, 0.0));
    const float t1 = min(min(tmax.x, tmax.y), tmax.z);

    // The colour of every voxel is seen along the same direction in the field's frame.
    const vec3 sd = normalize(d);
    float w[16];
    const float x = sd.x, y = sd.y, z = sd.z, xx = x * x, yy = y * y, zz = z * z;
    QEL_SH_BAND0(w)
    QEL_SH_BAND1(w, x, y, z)
    QEL_SH_BAND2(w, x, y, z, xx, yy, zz)
    QEL_SH_BAND3(w, x, y, z, xx, yy, zz)

    vec3 colour = vec3(0.0);
    float transmittance = 1.0;
    if (t1 > t0) {
        const float dt = (t1 - t0) / float(kSteps);
        for (uint i = 0u; i < kSteps && transmittance > 1e-4; ++i) {
            const float t = t0 + (float(i) + 0.5) * dt;
            const vec3 world = cam.position + t * dir;
            // Behind the geometry of the frame: nothing more is seen.
            const vec4 clip = camera_clip(cam.rotation, cam.position, cam.projection, world);
            if (clip.z / clip.w > sceneDepth) break;
            const vec3 u = clamp(o + t * d + 0.5, vec3(0.0), vec3(0.99999994));
            vec3 cubeMin;
            float size;
            const uint voxel = find_voxel(u, cubeMin, size);
            if (voxel == kNoVoxel) continue;
            // Trilinear density from the eight corner bytes.
            const vec3 f = clamp((u - cubeMin) / size, 0.0, 1.0);
            float bytes = 0.0;
            for (uint c = 0u; c < 8u; ++c) {
                const vec3 corner = vec3(float(c >> 2), float((c >> 1) & 1u), float(c & 1u));
                const vec3 weight = mix(1.0 - f, f, corner);
                bytes += weight.x * weight.y * weight.z * corner_byte(voxel, c);
            }
            const float density = max(field.densityMin + bytes * field.densityScale, 0.0);
            const float alpha = 1.0 - exp(-density * dt);
            vec3 c = vec3(w[0] * voxel_sh(voxel, 0u, 0u) + 0.5, w[0] * voxel_sh(voxel, 0u, 1u) + 0.5,
                          w[0] * voxel_sh(voxel, 0u, 2u) + 0.5);
            for (uint k = 1u; k < 16u; ++k) c += w[k] * vec3(voxel_sh(voxel, k, 0u), voxel_sh(voxel, k, 1u), voxel_sh(voxel, k, 2u));
            colour += transmittance * alpha * max(c, vec3(0.0)) * field.tint;
            transmittance *= 1.0 - alpha;
        }
    }
    imageStore(_LightFieldTexture, pixel, vec4(colour, 1.0 - transmittance));
}
#elif defined(OVERLAY)
// colour_out = overlay.rgb + (1 - overlay.a) * colour_in over the camera's region (push words:
// width, height); the overlay holds premultiplied colour accumulated front to back.
void main() {
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    if (pixel.x >= int(pc.words[0]) || pixel.y >= int(pc.words[1])) return;
    const vec4 overlay = texelFetch(_LightFieldTexture, pixel, 0);
    const vec3 colour = imageLoad(_ColorTextureRW, pixel).rgb;
    imageStore(_ColorTextureRW, pixel, vec4(overlay.rgb + (1.0 - overlay.a) * colour, 1.0));
}
#elif defined(MERGE)
// The overlay holds premultiplied colour gathered front to back (alpha = 1 - transmittance); the
// colour target holds the geometry's coverage-premultiplied resolve.
void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(pc.words[0]) || p.y >= int(pc.words[1])) return;
    const float coverage = texelFetch(_CoverageTexture, p, 0).r;
    vec3 colour = imageLoad(_ColorTextureRW, p).rgb;
    // A fully covered pixel never reads the background: the sky pass did not draw there, and the
    // pool texture may hold anything (NaN included).
    if (coverage < 1.0) colour += (1.0 - coverage) * texelFetch(_BackgroundTexture, p, 0).rgb;
    if (pc.words[2] != 0u) {
        const vec4 overlay = texelFetch(_LightFieldTexture, p, 0);
        colour = overlay.rgb + (1.0 - overlay.a) * colour;
    }
    imageStore(_ColorTextureRW, p, vec4(colour, 1.0));
}
#endif
