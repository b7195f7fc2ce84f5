#version 460
// Vertex programs of the raster passes, by pipeline: SKY, FORWARD, VISIBILITY, SPLAT,
// DEBUG_CHANNEL, OVERDRAW (the anti-aliasing programs draw with fullscreen.vert). The
// pipeline's bindings are declared here (SKY, FORWARD and VISIBILITY share theirs with the
// fragment programs through sky_bindings.glsl and forward_scene.glsl); the fragment programs
// (raster.frag) declare the outputs. FORWARD, VISIBILITY and the debug programs (DEBUG_CHANNEL,
// OVERDRAW) draw classification's meshlet draw records through vertex input (raster_vertex.glsl).
// The sky, forward,
// visibility and debug programs are real (render/shading.md, render/fast_path_tracer.md and
// render/debug_views.md have their formulas), and SPLAT draws the splats' triangles
// (render/splats.md).
#extension GL_EXT_ray_query : require
#include "bindings.glsl"
#include "global_constants.glsl"

#if defined(SKY)
#include "sky_bindings.glsl"
#elif defined(FORWARD) || defined(VISIBILITY)
#include "forward_scene.glsl"
#include "raster_vertex.glsl"
#elif defined(SPLAT)
#include "gaussian_splat.glsl"
#include "gpu_camera.glsl"
QEL_PUSH_WORDS  // the view records' address in words 0 and 1, the frame's camera slot in the last word
QEL_GLOBAL_CB(0)
layout(set = 0, binding = 1, scalar, row_major) readonly buffer _CameraBuffer { GPUCamera cameras[]; };
#elif defined(DEBUG_CHANNEL) || defined(OVERDRAW)
#include "scene_geometry.glsl"
#include "raster_vertex.glsl"
#else
#error "raster.vert: no pipeline chosen"
#endif

#if defined(SKY)
// The full-screen triangle, counter-clockwise, at depth 1: behind everything drawn.
void main() {
    const vec2 corners[3] = vec2[3](vec2(-1.0, -1.0), vec2(-1.0, 3.0), vec2(3.0, -1.0));
    gl_Position = vec4(corners[gl_VertexIndex % 3], 1.0, 1.0);
}
#elif defined(FORWARD) || defined(VISIBILITY) || defined(DEBUG_CHANNEL)
layout(location = 0) out vec3 outWorld;
layout(location = 1) out vec3 outNormal;
#if !defined(UNTEXTURED)
// UNTEXTURED (forward and visibility) draws for materials that read no texture: without the
// texture coordinates and tangent, which only texture reads use.
layout(location = 2) out vec2 outUV;
layout(location = 3) out vec3 outTangent;
#endif
layout(location = 4) flat out uint outMaterial;
#if defined(VISIBILITY)
// The visibility word: instance slot << 6 | triangle of the meshlet (fast_path_tracer.md).
layout(location = 5) flat out uint outVisibility;
#endif
#if defined(DEBUG_CHANNEL)
layout(location = 5) out vec4 outColor;
layout(location = 6) flat out uint outInstance;  // the draw's first instance record
layout(location = 7) flat out uint outFirstTriangle;  // the draw's first triangle in its index buffer
#endif

// One draw per run of meshlets (classification's MeshletDraw records): the vertex comes from the vertex
// stream, and what the meshlet's vertices share (transforms, material, instance record) from the
// draw's record, read once per draw as per-instance input (raster_vertex.glsl).
// Meshes turn their corners counter-clockwise about the outward normal (right-hand rule); the
// right-handed camera frame keeps those faces counter-clockwise, front-facing, on the screen.
void main() {
    const mat4 objectToWorld = draw_object_to_world();
    const vec3 world = vertex_world(objectToWorld);
    outWorld = world;
    // Normals go through the inverse transpose: the inverse as a column transform.
    outNormal = (draw_world_to_object() * vec4(inNormal, 0.0)).xyz;
#if !defined(UNTEXTURED)
    outTangent = (vec4(inTangent, 0.0) * objectToWorld).xyz;
    outUV = inUV;
#endif
    outMaterial = inDrawMaterial;
#if defined(VISIBILITY)
    // The instance record's half of the visibility word; the fragment program adds the triangle.
    outVisibility = inDrawInstance << 6;
#endif
#if defined(DEBUG_CHANNEL)
    // The fragment program finds its meshlet and triangle from the primitive's number in the draw.
    outInstance = inDrawInstance;
    outFirstTriangle = inDrawFirstIndex / 3u;
    outColor = unpackUnorm4x8(inColor);
#endif
    gl_Position = draw_clip(world);
}
#elif defined(SPLAT)
layout(location = 0) out vec2 outQuad;
layout(location = 1) flat out vec4 outColor;

// Three vertices a splat (render/splats.md): one triangle around the ellipse u^2 + v^2 <= 1 of
// the frame centre + u axisU + v axisV, turning counter-clockwise in the framebuffer for every
// splat. One triangle rather than a quad of two: on devices whose raster cost is per triangle it
// halves that cost for 30 % more fragments.
void main() {
    const vec2 corners[3] = vec2[3](vec2(0.0, 2.0), vec2(1.7320508, -1.0), vec2(-1.7320508, -1.0));
    const uint j = uint(gl_VertexIndex) / 3u;
    const vec2 q = corners[uint(gl_VertexIndex) % 3u];
    const SplatViewData v = SplatViewRef(splat_record_address(uvec2(pc.words[0], pc.words[1]), j, 32u)).view;
    const uint size = cameras[QEL_FRAME_CAMERA_SLOT].size;
    const vec2 wh = vec2(float(size & 0xFFFFu), float(size >> 16));
    const vec2 pixel = v.centre + q.x * unpackHalf2x16(v.axisU) + q.y * unpackHalf2x16(v.axisV);
    outQuad = q;
    outColor = vec4(unpackHalf2x16(v.colorRG), unpackHalf2x16(v.colorBA));
    gl_Position = vec4(pixel / wh * 2.0 - 1.0, v.depth, 1.0);
}
#elif defined(OVERDRAW)
void main() { gl_Position = draw_clip(vertex_world(draw_object_to_world())); }
#else
void main() { gl_Position = vec4(2.0, 2.0, 2.0, 1.0); }
#endif
