#version 460
// Writes a value derived from each pixel's coordinates into a width x height float buffer.
layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0, std430) writeonly buffer _Pixels { float pixels[]; };

layout(push_constant) uniform PushConstants { uvec2 size; float scale; } pc;

void main() {
    uvec2 p = gl_GlobalInvocationID.xy;
    if (p.x >= pc.size.x || p.y >= pc.size.y) return;
    pixels[p.y * pc.size.x + p.x] = float(p.x + p.y) * pc.scale;
}
