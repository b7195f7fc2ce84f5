#version 460
// Vertex programs of the raster passes, by pipeline: SKY, FORWARD, VISIBILITY, SPLAT, FXAA,
// SMAA_EDGE, SMAA_WEIGHT, SMAA_BLEND, DEBUG_CHANNEL, OVERDRAW. The pipeline's bindings are
// declared here (SKY and FORWARD share theirs with the fragment programs through
// sky_bindings.glsl and forward_scene.glsl); the fragment programs (raster.frag) declare the
// outputs. The sky and forward programs are real (render/shading.md has their formulas); the
// others are placeholders: every vertex lies outside the clip volume, so no primitive is drawn.
#extension GL_EXT_ray_query : require
#include "bindings.glsl"
#include "global_constants.glsl"

#if defined(SKY)
#include "sky_bindings.glsl"
#elif defined(FORWARD)
#include "forward_scene.glsl"
#include "raster_vertex.glsl"
#elif defined(VISIBILITY)
QEL_GLOBAL_CB(0)
QEL_BUFFER(1, _CameraBuffer)
QEL_BUFFER(2, _VertexBuffer)
QEL_BUFFER(3, _MeshletBuffer)
QEL_BUFFER(4, _InstanceBuffer)
QEL_BUFFER(5, _EntityBuffer)
QEL_BUFFER(6, _MaterialBuffer)
QEL_BINDLESS_2D(7)
QEL_BINDLESS_SAMPLERS(8)
QEL_BUFFER(9, _BatchIndirectionBuffer)
#elif defined(SPLAT)
QEL_GLOBAL_CB(0)
QEL_BUFFER(1, _CameraBuffer)
QEL_BUFFER(2, _SplatViewData)
#elif defined(FXAA)
QEL_GLOBAL_CB(0)
QEL_TEXTURE(1, _ColorTexture)
QEL_SAMPLER(2, _LinearSampler)
#elif defined(SMAA_EDGE)
QEL_GLOBAL_CB(0)
QEL_BUFFER(1, _CameraBuffer)
QEL_TEXTURE(2, _ColorTexture)
QEL_SAMPLER(3, _PointSampler)
#elif defined(SMAA_WEIGHT)
QEL_GLOBAL_CB(0)
QEL_BUFFER(1, _CameraBuffer)
QEL_TEXTURE(2, _EdgeTexture)
QEL_TEXTURE(3, _AreaTexture)
QEL_TEXTURE(4, _SearchTexture)
QEL_SAMPLER(5, _LinearSampler)
#elif defined(SMAA_BLEND)
QEL_GLOBAL_CB(0)
QEL_BUFFER(1, _CameraBuffer)
QEL_TEXTURE(2, _ColorTexture)
QEL_TEXTURE(3, _BlendTexture)
QEL_SAMPLER(4, _LinearSampler)
#elif defined(DEBUG_CHANNEL)
QEL_GLOBAL_CB(0)
QEL_BUFFER(1, _CameraBuffer)
QEL_BUFFER(2, _VertexBuffer)
QEL_BUFFER(3, _MeshletBuffer)
QEL_BUFFER(4, _InstanceBuffer)
QEL_BUFFER(5, _EntityBuffer)
QEL_BUFFER(6, _MaterialBuffer)
QEL_BINDLESS_2D(7)
QEL_BINDLESS_SAMPLERS(8)
#elif defined(OVERDRAW)
QEL_GLOBAL_CB(0)
QEL_BUFFER(1, _CameraBuffer)
QEL_BUFFER(2, _VertexBuffer)
QEL_BUFFER(3, _MeshletBuffer)
QEL_BUFFER(4, _InstanceBuffer)
QEL_BUFFER(5, _EntityBuffer)
QEL_BUFFER_RW(6, _OverdrawBufferRW)
#else
#error "raster.vert: no pipeline chosen"
#endif

#if defined(SKY)
// The full-screen triangle, counter-clockwise, at depth 1: behind everything drawn.
void main() {
    const vec2 corners[3] = vec2[3](vec2(-1.0, -1.0), vec2(-1.0, 3.0), vec2(3.0, -1.0));
    gl_Position = vec4(corners[gl_VertexIndex % 3], 1.0, 1.0);
}
#elif defined(FORWARD)
layout(location = 0) out vec3 outWorld;
layout(location = 1) out vec3 outNormal;
layout(location = 2) out vec2 outUV;
layout(location = 3) out vec3 outTangent;
layout(location = 4) flat out uint outMaterial;

// One draw per meshlet (classification's MeshletDraw records): the vertex comes from the vertex
// stream, and what the meshlet's vertices share (transforms, material) from the draw's record,
// read once per draw as per-instance input (raster_vertex.glsl).
// Meshes turn their corners counter-clockwise about the outward normal (right-hand rule); the
// right-handed camera frame keeps those faces counter-clockwise, front-facing, on the screen.
void main() {
    const mat4 objectToWorld = draw_object_to_world();
    const vec3 world = vertex_world(objectToWorld);
    outWorld = world;
    // Normals go through the inverse transpose: the inverse as a column transform.
    outNormal = (draw_world_to_object() * vec4(inNormal, 0.0)).xyz;
    outTangent = (vec4(inTangent, 0.0) * objectToWorld).xyz;
    outUV = inUV;
    outMaterial = inDrawMaterial;
    gl_Position = camera_clip(globals.cameraSlot, world);
}
#else
void main() { gl_Position = vec4(2.0, 2.0, 2.0, 1.0); }
#endif
