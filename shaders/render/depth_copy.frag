#version 460
// Depth copy: writes the depth-output texture's value of each pixel as the fragment's depth;
// no colour target.
#include "bindings.glsl"

QEL_TEXTURE(0, _DepthTexture)

void main() { gl_FragDepth = texelFetch(_DepthTexture, ivec2(gl_FragCoord.xy), 0).r; }
