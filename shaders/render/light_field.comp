#version 460
// Voxel light field (LIGHT_FIELD) into the overlay target, and the composites of the overlay
// into the colour target: OVERLAY alone, MERGE with the coverage and background
// (render/anti_aliasing.md writes the merge rule down). Push constants of the composites: width,
// height. LIGHT_FIELD and OVERLAY are placeholders: they declare their bindings and write nothing.
#include "bindings.glsl"
#include "global_constants.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

#if defined(LIGHT_FIELD)
QEL_GLOBAL_CB(0)
QEL_TEXTURE(1, _DepthTexture)
layout(set = 0, binding = 2) uniform Block_VoxelLightFieldPropertiesCB { uvec4 properties[11]; };
QEL_BUFFER(3, _CameraBuffer)
QEL_BUFFER(4, _LightFieldOctree)
QEL_BUFFER(5, _VoxelLightFieldData)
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

#if defined(MERGE)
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
    const vec4 overlay = texelFetch(_LightFieldTexture, p, 0);
    imageStore(_ColorTextureRW, p, vec4(overlay.rgb + (1.0 - overlay.a) * colour, 1.0));
}
#else
void main() {}
#endif
