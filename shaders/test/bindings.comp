#version 460
// Reads every kind of resource a compute pass binds by name, so that one dispatch proves the
// whole binding road: results[i] = values[i] * scale + red of texture (i % textureCount)
// sampled at its centre + offset.
#extension GL_EXT_nonuniform_qualifier : require

layout(local_size_x = 64) in;

layout(set = 0, binding = 0) uniform Block_TestCB {
    uint count;
    float scale;
    uint textureCount;
    uint pad;
};
layout(set = 0, binding = 1, std430) readonly buffer _InputBuffer { float values[]; };
layout(set = 0, binding = 2, std430) writeonly buffer _OutputBuffer { float results[]; };
layout(set = 1, binding = 0) uniform texture2D _BindlessTextures[];
layout(set = 1, binding = 1) uniform sampler _PointSampler;
// Declared with a fixed size; laid out like any other array binding.
layout(set = 1, binding = 2) uniform texture2D _FixedTextures[4];

layout(push_constant) uniform PushConstants { float offset; } pc;

void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i >= count) return;
    uint t = i % textureCount;
    vec4 texel = texture(sampler2D(_BindlessTextures[nonuniformEXT(t)], _PointSampler), vec2(0.5));
    // The fixed array only has to be declared; reading element 0 keeps it in the interface.
    float unused = i == 0xFFFFFFFFu ? texelFetch(sampler2D(_FixedTextures[0], _PointSampler), ivec2(0), 0).r : 0.0;
    results[i] = values[i] * scale + texel.r + pc.offset + unused;
}
