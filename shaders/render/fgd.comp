#version 460
// Pre-integrated FGD table: 64 x 64 texels of two half floats, written in 8 x 8 tiles.
// Placeholder: declares the program's bindings and writes nothing.
#include "bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QEL_IMAGE(0, rg16f, _PreIntegratedFGDTextureRW)

void main() {}
