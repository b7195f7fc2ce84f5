#version 460
// Vertices come from a storage buffer, one vec4 position (clip space) per vertex.
layout(set = 0, binding = 0, std430) readonly buffer _Vertices { vec4 positions[]; };

void main() {
    gl_Position = positions[gl_VertexIndex];
    gl_PointSize = 1.0;
}
