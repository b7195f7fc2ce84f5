#version 460
// One ray per invocation of a width x height grid, parallel to `direction`, starting at
// origin + (x, y) * step on the XY plane; writes the closest hit distance, or -1 on a miss.
// INSTANCE_INDEX: writes the index of the TLAS instance hit instead (as a float), -1 on a miss.
#extension GL_EXT_ray_query : require

layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform Block_RayCB {
    vec4 origin;     // xyz; w = maximum distance
    vec4 direction;  // xyz
    vec4 step;       // xy
    uvec4 size;      // width, height
};
layout(set = 0, binding = 1) uniform accelerationStructureEXT _Scene;
layout(set = 0, binding = 2, std430) writeonly buffer _HitDistances { float distances[]; };

void main() {
    uvec2 p = gl_GlobalInvocationID.xy;
    if (p.x >= size.x || p.y >= size.y) return;
    vec3 o = origin.xyz + vec3(vec2(p) * step.xy, 0.0);
    rayQueryEXT query;
    rayQueryInitializeEXT(query, _Scene, gl_RayFlagsOpaqueEXT, 0xFF, o, 0.0, direction.xyz, origin.w);
    while (rayQueryProceedEXT(query)) {
    }
    float t = -1.0;
    if (rayQueryGetIntersectionTypeEXT(query, true) == gl_RayQueryCommittedIntersectionTriangleEXT) {
#ifdef INSTANCE_INDEX
        t = float(rayQueryGetIntersectionInstanceIdEXT(query, true));
#else
        t = rayQueryGetIntersectionTEXT(query, true);
#endif
    }
    distances[p.y * size.x + p.x] = t;
}
