#version 460
// Full-screen copy: each pixel takes the texel at the same position of "_ColorTexture"; the
// target's format (sRGB included) encodes it.
#include "bindings.glsl"

QEL_TEXTURE(0, _ColorTexture)

layout(location = 0) out vec4 outColor;

void main() { outColor = texelFetch(_ColorTexture, ivec2(gl_FragCoord.xy), 0); }
