#version 460
// Breaks every house rule the library builder checks, on purpose: compiled for the tests of
// those checks, never packed into a library.
layout(local_size_x = 1) in;

layout(set = 0, binding = 0) uniform sampler2D _Combined;          // combined image sampler
layout(set = 0, binding = 1) uniform texture2D _TooMany[600];       // more than 512 descriptors
layout(set = 0, binding = 2) uniform Block { vec4 value; };         // no name left after the prefix
layout(set = 0, binding = 4) uniform sampler _Sampler;
layout(set = 0, binding = 3, std430) buffer _Out { vec4 results[]; };
layout(push_constant) uniform PushConstants { vec4 a[5]; } pc;      // 80 bytes

void main() {
    results[0] = texture(_Combined, vec2(0.5)) + texelFetch(sampler2D(_TooMany[0], _Sampler), ivec2(0), 0)
               + value + pc.a[4];
}
