#version 460
// A grid recorded as rows along z (cmdb_dispatch_rows): every invocation of the count adds one to
// the counter of its flat index and y, so that the counters show how often each ran, and the
// first invocation writes the grid it ran in. Push word 0: the count of flat invocations.
#include "bindings.glsl"

layout(local_size_x = 4) in;
QEL_PUSH_WORDS
layout(set = 0, binding = 0, std430) buffer _Visits { uvec4 grid; uint visits[]; };

void main() {
    if (gl_WorkGroupID == uvec3(0u) && gl_LocalInvocationID.x == 0u) grid = uvec4(gl_NumWorkGroups, 0u);
    const uint i = QEL_FLAT_INVOCATION(gl_WorkGroupID.z);
    if (i >= pc.words[0]) return;
    atomicAdd(visits[i * gl_NumWorkGroups.y + gl_WorkGroupID.y], 1u);
}
