#version 460
// Reference path tracer, closest hit: records the triangle hit; ray generation shades it.
// Instances are opaque (no any-hit stage): alpha clipping is decided by ray generation, which
// traces again past a clipped point.
#extension GL_EXT_ray_tracing : require
#include "path_payload.glsl"

layout(location = 0) rayPayloadInEXT PathPayload payload;
hitAttributeEXT vec2 attributes;

void main() {
    payload.t = gl_HitTEXT;
    payload.instance = uint(gl_InstanceID);
    payload.primitive = uint(gl_PrimitiveID);
    payload.barycentrics = attributes;
}
