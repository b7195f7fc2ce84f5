#version 460
// Two texture tables in sets of their own after set 0 (as the renderer's 2D table spans sets 1 to
// 7): results[0] = texel (0, 0) of element `index` of table `table` (1 or 2).
#extension GL_EXT_nonuniform_qualifier : require
#extension GL_EXT_samplerless_texture_functions : require

layout(local_size_x = 1) in;

layout(set = 0, binding = 0, std430) writeonly buffer _OutputBuffer { vec4 results[]; };
layout(set = 1, binding = 0) uniform texture2D _TablesA[];
layout(set = 2, binding = 0) uniform texture2D _TablesB[];

layout(push_constant) uniform PushConstants { uint table; uint index; } pc;

void main() {
    if (pc.table == 1u) results[0] = texelFetch(_TablesA[nonuniformEXT(pc.index)], ivec2(0), 0);
    else if (pc.table == 2u) results[0] = texelFetch(_TablesB[nonuniformEXT(pc.index)], ivec2(0), 0);
    else results[0] = vec4(-1.0);
}
