#version 460
// Colour grading of the camera's region (render/shading.md, "Grading", include/grading.glsl) into
// the B10G11R11 graded texture, which the output copy then writes into "ColorRT".
#include "grading.glsl"

layout(local_size_x = 8, local_size_y = 8) in;
QEL_IMAGE(7, r11f_g11f_b10f, _OutputTextureRW)

void main() {
    const GPUCamera cam = cameras[QEL_FRAME_CAMERA_SLOT];
    const uvec2 size = uvec2(cam.size & 0xFFFFu, cam.size >> 16);
    const uvec2 pixel = gl_GlobalInvocationID.xy;
    if (pixel.x >= size.x || pixel.y >= size.y) return;
    imageStore(_OutputTextureRW, ivec2(pixel), vec4(grade(cam, size, pixel), 1.0));
}
