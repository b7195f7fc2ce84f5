#version 460
// Rewrites every word of a buffer in place (w * 3 + 7), so that whoever reads the buffer
// afterwards can tell the GPU's output from its input.
layout(local_size_x = 64) in;

layout(set = 0, binding = 0, std430) buffer _Words { uint words[]; };

layout(push_constant) uniform PushConstants { uint count; } pc;

void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i < pc.count) words[i] = words[i] * 3u + 7u;
}
