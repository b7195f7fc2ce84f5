#version 460
// Colour grading through the camera's 3D lookup table. Push constants: 1/width, 1/height of
// the texture being graded.
// Placeholder: declares the program's bindings and writes nothing.
#include "bindings.glsl"
#include "global_constants.glsl"

layout(local_size_x = 8, local_size_y = 8) in;
QEL_PUSH_WORDS
QEL_GLOBAL_CB(0)
QEL_BUFFER(1, _CameraBuffer)
QEL_TEXTURE(2, _ColorTexture)
QEL_SAMPLER(3, _LinearSampler)
QEL_BINDLESS_2D(4)
QEL_BINDLESS_3D(5)
QEL_BINDLESS_SAMPLERS(6)
QEL_IMAGE(7, r11f_g11f_b10f, _OutputTextureRW)

void main() {}
