// InstanceData: the 20-byte record of "_InstanceBuffer", one per meshlet of every entity.
#ifndef QEL_INSTANCE_DATA_GLSL
#define QEL_INSTANCE_DATA_GLSL

#extension GL_EXT_scalar_block_layout : require

const uint kInstanceDoubleSided = 1u;  // flags bit 0
const uint kInstanceClip = 2u;         // flags bit 1: alpha clipping
const uint kInstanceTransparent = 4u;  // flags bit 2

struct InstanceData {
    uint entityIndex;    // 0
    uint meshletIndex;   // 4: meshlet in the scene index array (192 indices each)
    uint materialIndex;  // 8: 0xFFFFFFFF for none
    uint flags;          // 12
    uint reserved;       // 16
};

#define QEL_INSTANCE_BUFFER(b) \
    layout(set = 0, binding = b, scalar) readonly buffer _InstanceBuffer { InstanceData instances[]; };

#endif
