#version 460
// Multisample resolves of the forward (FORWARD) and visibility (VISIBILITY) targets, with the
// coverage texture. Push constants: width, height, sample count.
// Placeholder: declares each program's bindings and writes nothing.
#include "bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;
QEL_PUSH_WORDS

#if defined(FORWARD)
QEL_TEXTURE_MS(0, _ColorTextureMS)
QEL_TEXTURE_MS(1, _DepthTextureMS)
QEL_IMAGE(2, rg8, _CoverageTextureRW)
QEL_IMAGE(3, r11f_g11f_b10f, _ColorTextureRW)
#elif defined(VISIBILITY)
QEL_UTEXTURE_MS(0, _GBuffer0TextureMS)
QEL_TEXTURE_MS(1, _DepthTextureMS)
QEL_UIMAGE(2, rg32ui, _GBuffer0TextureRW)
QEL_IMAGE(3, rg8, _CoverageTextureRW)
#else
#error "resolve.comp: no program chosen"
#endif

void main() {}
