#version 460
// Overdraw view over the camera's region, in 8 x 8 tiles: CLEAR zeroes the per-pixel fragment
// counters, REDUCE turns each count into its level of the colour ramp (counts past the last
// level saturate), RESOLVE writes each level's colour into the image. The ramp and its range are
// those of render/debug_views.md.
#include "bindings.glsl"
#include "global_constants.glsl"
#include "gpu_camera.glsl"

layout(local_size_x = 8, local_size_y = 8) in;
QEL_PUSH_WORDS  // the frame's camera slot in the last word; the rest unused
QEL_GLOBAL_CB(0)
layout(set = 0, binding = 1, scalar, row_major) readonly buffer _CameraBuffer { GPUCamera cameras[]; };
QEL_BUFFER_RW(2, _OverdrawBufferRW)
#if defined(RESOLVE)
QEL_IMAGE(3, rgba8, _ColorTextureRW)
#elif !defined(CLEAR) && !defined(REDUCE)
#error "overdraw.comp: no program chosen"
#endif

const uint kLevels = 9u;  // 0 to 7 fragments, then 8 or more

void main() {
    const uint size = cameras[QEL_FRAME_CAMERA_SLOT].size;
    const uvec2 extent = uvec2(size & 0xFFFFu, size >> 16);
    const uvec2 p = gl_GlobalInvocationID.xy;
    if (any(greaterThanEqual(p, extent))) return;
    const uint i = p.y * extent.x + p.x;
#if defined(CLEAR)
    _OverdrawBufferRW_words[i] = 0u;
#elif defined(REDUCE)
    _OverdrawBufferRW_words[i] = min(_OverdrawBufferRW_words[i], kLevels - 1u);
#else
    const vec3 ramp[kLevels] = vec3[kLevels](vec3(0.0, 0.0, 0.0), vec3(0.0, 0.0, 1.0), vec3(0.0, 1.0, 1.0),
                                             vec3(0.0, 1.0, 0.0), vec3(1.0, 1.0, 0.0), vec3(1.0, 0.5, 0.0),
                                             vec3(1.0, 0.0, 0.0), vec3(1.0, 0.0, 1.0), vec3(1.0, 1.0, 1.0));
    imageStore(_ColorTextureRW, ivec2(p), vec4(ramp[min(_OverdrawBufferRW_words[i], kLevels - 1u)], 1.0));
#endif
}
