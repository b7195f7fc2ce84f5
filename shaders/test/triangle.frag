#version 460
// One flat colour per draw.
layout(set = 0, binding = 1) uniform Block_DrawCB { vec4 colour; };

layout(location = 0) out vec4 outColour;

void main() { outColour = colour; }
