#version 460
// Reference path tracer, miss: the one miss program of every ray. A path ray learns it left the
// scene (ray generation adds the environment); a visibility ray (kPayloadShadow) learns it is
// unblocked.
#extension GL_EXT_ray_tracing : require
#include "path_payload.glsl"

layout(location = 0) rayPayloadInEXT PathPayload payload;

void main() { payload.t = -1.0; }
