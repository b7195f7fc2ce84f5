#version 460
// Reference path tracer, miss. Placeholder.
#extension GL_EXT_ray_tracing : require

layout(location = 0) rayPayloadInEXT vec4 payload;

void main() {}
