#version 460
// Denoiser conversions: colour and G-buffer into the shared buffer (TO_BUFFER), the shared
// buffer back into the colour target (TO_TEXTURE).
// Placeholder: declares each program's bindings and writes nothing.
#include "bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform Block_ConvertCB { vec4 size; };  // width, height, 1/width, 1/height

#if defined(TO_BUFFER)
QEL_TEXTURE(1, _InputTexture)
QEL_UTEXTURE(2, _GBuffer0Texture)
QEL_BUFFER_RW(3, _OutputBuffer)
#elif defined(TO_TEXTURE)
QEL_BUFFER(1, _InputBuffer)
QEL_IMAGE(2, r11f_g11f_b10f, _OutputTexture)
#else
#error "denoise.comp: no program chosen"
#endif

void main() {}
