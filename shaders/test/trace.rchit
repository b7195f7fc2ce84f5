#version 460
// Hit colour: red, with the hit distance in green.
#extension GL_EXT_ray_tracing : require

layout(location = 0) rayPayloadInEXT vec4 payload;

void main() { payload = vec4(1.0, gl_HitTEXT, 0.0, 1.0); }
