#version 460
// Grading and the output copy in one draw (the full-screen triangle of fullscreen.vert over the
// camera's viewport): each pixel of the camera's region is graded as grading.comp grades it, held
// at the B10G11R11 precision the graded texture would have stored (b10g11r11, graded_pixel.glsl),
// and written into "ColorRT", whose format (sRGB included) encodes it as the copy does.
#include "grading.glsl"

layout(location = 0) out vec4 outColor;

void main() {
    const GPUCamera cam = cameras[QEL_FRAME_CAMERA_SLOT];
    const uvec2 size = uvec2(cam.size & 0xFFFFu, cam.size >> 16);
    outColor = vec4(b10g11r11(grade(cam, size, uvec2(gl_FragCoord.xy))), 1.0);
}
