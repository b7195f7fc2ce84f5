// The scene's triangles as its TLAS holds them (an instance per entity, the entity's meshlets' triangles
// one after another as its BLAS primitives, 64 to a meshlet), and which side of one a ray meets.
// The including program declares "_VertexBuffer" (vertices), "_MeshletBuffer" (meshletIndices),
// "_InstanceBuffer" (instances) and "_EntityBuffer" (entities, row_major).
#ifndef QEL_SCENE_TRIANGLES_GLSL
#define QEL_SCENE_TRIANGLES_GLSL

// The instance record (the meshlet) of BLAS primitive `primitive` of entity `entity`.
uint primitive_instance(uint entity, uint primitive) { return entities[entity].firstInstance + primitive / 64u; }

// Where the three corner indices of BLAS primitive `primitive` of entity `entity` start in
// meshletIndices (192 to a meshlet).
uint primitive_first_corner(uint entity, uint primitive) {
    return instances[primitive_instance(entity, primitive)].meshletIndex * 192u + (primitive % 64u) * 3u;
}

// The world corners of BLAS primitive `primitive` of entity `entity`.
void primitive_corners(uint entity, uint primitive, out vec3 p[3]) {
    const uint base = primitive_first_corner(entity, primitive);
    const mat4 objectToWorld = entities[entity].objectToWorld;
    for (uint k = 0u; k < 3u; ++k) p[k] = (vec4(vertices[meshletIndices[base + k]].position, 1.0) * objectToWorld).xyz;
}

// Whether a ray along `direction` meets the front of the face with world corners `p`: the side about
// which they turn counter-clockwise, in world space, so that a mirroring transform turns the face
// round as it does on the rasterised image (render/shading.md, "Camera"). A face without area counts
// as met from the front.
bool meets_front(vec3 p[3], vec3 direction) {
    const vec3 geometric = cross(p[1] - p[0], p[2] - p[0]);
    return dot(geometric, geometric) == 0.0 || dot(geometric, direction) < 0.0;
}

// Whether an image shows BLAS primitive `primitive` of entity `entity` to a ray along `direction`:
// its front, or either side of a double-sided material's face (the instance record's flag).
bool primitive_shown(uint entity, uint primitive, vec3 direction) {
    if ((instances[primitive_instance(entity, primitive)].flags & kInstanceDoubleSided) != 0u) return true;
    vec3 p[3];
    primitive_corners(entity, primitive, p);
    return meets_front(p, direction);
}

#endif
