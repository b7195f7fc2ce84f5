// RayCastResult: the 16-byte result of picking and ray queries.
#ifndef QEL_RAY_CAST_RESULT_GLSL
#define QEL_RAY_CAST_RESULT_GLSL

#extension GL_EXT_scalar_block_layout : require

const uint kNoEntity = 0xFFFFFFFFu;

struct RayCastResult {
    vec3 position;     // 0: world-space hit position
    uint entityIndex;  // 12: kNoEntity for no hit
};

#endif
