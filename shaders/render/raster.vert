#version 460
// Vertex programs of the raster passes, by pipeline: SKY, FORWARD, VISIBILITY, SPLAT, FXAA,
// SMAA_EDGE, SMAA_WEIGHT, SMAA_BLEND, DEBUG_CHANNEL, OVERDRAW. The pipeline's bindings are
// declared here (SKY, FORWARD and VISIBILITY share theirs with the fragment programs through
// sky_bindings.glsl and forward_scene.glsl); the fragment programs (raster.frag) declare the
// outputs. The sky, forward and visibility programs are real (render/shading.md and
// render/fast_path_tracer.md have their formulas); the others are placeholders: every vertex lies outside the clip volume, so no primitive is drawn.
#extension GL_EXT_ray_query : require
#include "bindings.glsl"
#include "global_constants.glsl"

#if defined(SKY)
#include "sky_bindings.glsl"
#elif defined(FORWARD) || defined(VISIBILITY)
#include "forward_scene.glsl"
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
#elif defined(FORWARD) || defined(VISIBILITY)
layout(location = 0) out vec3 outWorld;
layout(location = 1) out vec3 outNormal;
layout(location = 2) out vec2 outUV;
layout(location = 3) out vec3 outTangent;
layout(location = 4) flat out uint outMaterial;
#if defined(VISIBILITY)
// The visibility word: instance slot << 6 | triangle of the meshlet (fast_path_tracer.md).
layout(location = 5) flat out uint outVisibility;
#endif

// One meshlet per instance: gl_InstanceIndex (which includes the draw's first instance) picks the
// instance record through the batch list; gl_VertexIndex is the corner within the meshlet.
// Meshes turn their corners counter-clockwise about the outward normal (right-hand rule), and the
// camera frame (x right, y up, z forward) shows the world mirrored: taking each triangle's corners
// in the order 0, 2, 1 keeps those faces counter-clockwise, front-facing, on the screen.
void main() {
    const uint corner = uint(gl_VertexIndex) % 3u;
    const uint index = uint(gl_VertexIndex) - corner + (3u - corner) % 3u;
    const uint slot = batchInstances[gl_InstanceIndex];
    const uint entity = instances[slot].entityIndex;
    const MeshVertex v = vertices[meshletIndices[instances[slot].meshletIndex * kMeshletIndices + index]];
    const mat4 objectToWorld = entities[entity].objectToWorld;
    const vec3 world = (vec4(v.position, 1.0) * objectToWorld).xyz;
    outWorld = world;
    // Normals go through the inverse transpose: the inverse as a column transform.
    outNormal = (entities[entity].worldToObject * vec4(v.normal, 0.0)).xyz;
    outTangent = (vec4(v.tangent, 0.0) * objectToWorld).xyz;
    outUV = v.uv;
    outMaterial = instances[slot].materialIndex;
#if defined(VISIBILITY)
    outVisibility = (slot << 6) | ((uint(gl_VertexIndex) / 3u) & 63u);
#endif
    gl_Position = camera_clip(globals.cameraSlot, world);
}
#else
void main() { gl_Position = vec4(2.0, 2.0, 2.0, 1.0); }
#endif
