#version 460
// Classification of the instance records into the four draw batches:
//   batch = double-sided (bit 0) + 2 x alpha clipping (bit 1);
// batches 0 and 2 are drawn with back-face culling, 1 and 3 without. The forward draw does
// not blend, so a transparent instance is drawn as an opaque one of its sidedness and clip.
//
// The classification buffer holds entry 0 (the four batch totals) and one entry per group of
// 32 instances (entry 1 + group): the group's four counts, turned by the arguments program
// into the group's first slot in each batch. The scatter then writes each instance once, in
// instance order within its batch, so the list is the same on every device.
//   INIT:      clears the totals (one group).
//   CLASSIFY:  counts each group's instances per batch; adds them to the totals.
//   ARGUMENTS: writes the four draw records {192, count, 0, first} (firsts are the prefix sums
//              of the totals) and each group's first slots (one group, one thread per batch).
//   SCATTER:   writes each instance index at its slot of the batch-indirection list.
#include "bindings.glsl"
#include "global_constants.glsl"
#include "instance_data.glsl"

layout(set = 0, binding = 0, std430) buffer _ClassificationBufferRW { uvec4 entries[]; };

uint batch_of(InstanceData instance) {
    return instance.flags & (kInstanceDoubleSided | kInstanceClip);
}

#if defined(INIT)
layout(local_size_x = 4) in;

void main() { entries[0][gl_LocalInvocationID.x] = 0u; }

#elif defined(CLASSIFY)
layout(local_size_x = 32) in;
QEL_GLOBAL_CB(1)
QEL_INSTANCE_BUFFER(2)

shared uint groupCounts[4];

void main() {
    const uint lane = gl_LocalInvocationID.x;
    if (lane < 4u) groupCounts[lane] = 0u;
    barrier();
    const uint i = gl_GlobalInvocationID.x;
    if (i < globals.instanceCount) atomicAdd(groupCounts[batch_of(instances[i])], 1u);
    barrier();
    if (lane < 4u) {
        entries[1u + gl_WorkGroupID.x][lane] = groupCounts[lane];
        atomicAdd(entries[0][lane], groupCounts[lane]);
    }
}

#elif defined(ARGUMENTS)
layout(local_size_x = 4) in;
layout(set = 0, binding = 1, std430) buffer _IndDrawBuffRW { uvec4 drawArgs[4]; };
QEL_BUFFER_RW(2, _IndirectionBufferRW)

void main() {
    const uint batch = gl_LocalInvocationID.x;
    const uvec4 totals = entries[0];
    uint first = 0u;
    for (uint k = 0u; k < batch; ++k) first += totals[k];
    // vertex count (64 triangles), instance count, first vertex, first instance
    drawArgs[batch] = uvec4(192u, totals[batch], 0u, first);
    const uint groups = (totals.x + totals.y + totals.z + totals.w + 31u) / 32u;
    uint slot = first;
    for (uint g = 0u; g < groups; ++g) {
        const uint count = entries[1u + g][batch];
        entries[1u + g][batch] = slot;
        slot += count;
    }
}

#elif defined(SCATTER)
layout(local_size_x = 32) in;
QEL_GLOBAL_CB(1)
QEL_INSTANCE_BUFFER(2)
layout(set = 0, binding = 3, std430) buffer _IndirectionBufferRW { uint indirection[]; };
QEL_BUFFER_RW(4, _IndDrawBuffRW)

shared uint laneBatch[32];

void main() {
    const uint lane = gl_LocalInvocationID.x;
    const uint i = gl_GlobalInvocationID.x;
    const bool live = i < globals.instanceCount;
    laneBatch[lane] = live ? batch_of(instances[i]) : 4u;
    barrier();
    if (!live) return;
    const uint batch = laneBatch[lane];
    uint rank = 0u;
    for (uint l = 0u; l < lane; ++l) rank += laneBatch[l] == batch ? 1u : 0u;
    indirection[entries[1u + gl_WorkGroupID.x][batch] + rank] = i;
}

#else
#error "classification.comp: no program chosen"
#endif
