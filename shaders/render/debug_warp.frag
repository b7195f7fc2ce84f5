#version 460
// The debug views of a camera with a distortion table (render/debug_views.md, "Lens distortion"):
// the full-screen triangle of fullscreen.vert over the camera's viewport; each pixel of the
// camera's region takes, unfiltered, the texel of the drawn view ("_ColorTexture", the region in
// its top-left corner) nearest to the point the graded colour image reads for that pixel
// (lens_mapping.glsl), clamped to the region. The target's format (sRGB included) encodes it as
// the copy does, so every pixel holds a value the view drew.
#include "bindings.glsl"
#include "gpu_camera.glsl"
#include "graded_pixel.glsl"

QEL_PUSH_WORDS
layout(set = 0, binding = 0, scalar, row_major) readonly buffer _CameraBuffer { GPUCamera cameras[]; };
QEL_TEXTURE(1, _ColorTexture)
QEL_BINDLESS_2D(2)
QEL_BINDLESS_SAMPLERS(3)
#include "bindless_2d.glsl"
#include "lens_mapping.glsl"

layout(location = 0) out vec4 outColor;

void main() {
    const GPUCamera cam = cameras[QEL_FRAME_CAMERA_SLOT];
    const uvec2 size = uvec2(cam.size & 0xFFFFu, cam.size >> 16);
    // The bilinear read of the grading at p - 0.5 has its nearest texel at floor(p).
    const vec2 p = lens_source_point(cam, size, uvec2(gl_FragCoord.xy));
    const ivec2 texel = clamp(ivec2(floor(p)), ivec2(0), ivec2(size) - 1);
    outColor = texelFetch(_ColorTexture, texel, 0);
}
