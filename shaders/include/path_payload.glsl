// The payload of the reference path tracer's rays, shared by its ray generation, miss and
// closest-hit programs. Closest hit records which triangle was hit; ray generation does all the
// shading. Visibility rays skip closest hit and reach the one miss program with kPayloadShadow
// set: they start as "blocked" and the miss clears that.
#ifndef QEL_PATH_PAYLOAD_GLSL
#define QEL_PATH_PAYLOAD_GLSL

const uint kPayloadShadow = 1u;

struct PathPayload {
    float t;            // hit distance; negative after a miss
    uint instance;      // TLAS instance index, which is the entity index
    uint primitive;     // triangle of the entity's mesh (64 per meshlet, in meshlet order)
    uint flags;         // kPayloadShadow for a visibility ray
    vec2 barycentrics;  // of corners 1 and 2
};

#endif
