// The material at a surface point and the GGX specular lobe, as render/shading.md writes them
// down; the one material decode of the forward and debug channel fragment programs and of the
// reference path tracer. The including program declares `materials[]` ("_MaterialBuffer"), the
// bindless 2D textures and samplers, `kNone`, and QEL_SURFACE_SAMPLE(texture, sampler, uv), its
// way of reading a material texture
// (the gradients of the coordinates in fragment programs, level 0 in ray-tracing stages). A program
// drawn only where no material names a texture defines QEL_SURFACE_UNTEXTURED: its decode leaves
// the texture reads out (each would find no texture), so it reads no field they need. A program
// that may or may not read them, by a constant of its own, defines QEL_SURFACE_TEXTURED as that
// constant. A fragment program defines QEL_SURFACE_GRADIENTS to have the decode take the texture
// coordinates' gradients (uvDx, uvDy, in scope of QEL_SURFACE_SAMPLE) in uniform control flow,
// before it branches on the fragment's material and textures.
#ifndef QEL_SURFACE_GLSL
#define QEL_SURFACE_GLSL

#include "material_data.glsl"

const float kPi = 3.14159265358979;

struct Surface {
    vec3 albedo;
    float alpha;
    float roughness;
    float metalness;
    float ao;
    vec3 emission;
    vec3 normal;
    vec3 normalTS;  // the normal map's tangent-space normal; +z without one
};

// The material's values at a point of texture coordinates `uvIn`, vertex tangent `tangent` and unit
// vertex normal `vertexNormal`, seen from the front of its face or not; material 0xFFFFFFFF takes the
// documented default. `clipped` tells whether alpha clipping removes the point.
Surface material_surface(uint materialIndex, vec2 uvIn, vec3 tangent, vec3 vertexNormal, bool frontFacing,
                         out bool clipped) {
    Surface s;
    s.albedo = vec3(0.8);
    s.alpha = 1.0;
    s.roughness = 0.5;
    s.metalness = 0.0;
    s.ao = 1.0;
    s.emission = vec3(0.0);
    s.normal = vertexNormal;
    s.normalTS = vec3(0.0, 0.0, 1.0);
    clipped = false;
#if defined(QEL_SURFACE_GRADIENTS) && !defined(QEL_SURFACE_UNTEXTURED)
    // The gradients of the coordinates the reads below take (uv), before the first branch: the
    // fragments of a quad may name different materials and textures.
    const vec2 uvScaleAny = materialIndex != kNone ? materials[materialIndex].uvScale : vec2(1.0);
    const vec2 uvDx = dFdx(uvIn * uvScaleAny), uvDy = dFdy(uvIn * uvScaleAny);
#endif
    if (materialIndex == kNone) return s;
    const MaterialData m = materials[materialIndex];
    const vec4 albedo = unpackUnorm4x8(m.albedo);
    const vec4 bytes = unpackUnorm4x8(m.surface);
    s.albedo = albedo.rgb;
    s.alpha = albedo.a;
    s.roughness = bytes.x;
    s.metalness = bytes.y;
    s.emission = m.emission;
#if !defined(QEL_SURFACE_UNTEXTURED)
    const vec2 uv = uvIn * m.uvScale;
    // A texture is read only through a sampler and an index that exist.
#if defined(QEL_SURFACE_TEXTURED)
    if (QEL_SURFACE_TEXTURED && m.samplerIndex != kNone) {
#else
    if (m.samplerIndex != kNone) {
#endif
        if (m.albedoTexture != kNone) {
            const vec4 t = QEL_SURFACE_SAMPLE(m.albedoTexture, m.samplerIndex, uv);
            s.albedo *= t.rgb;
            s.alpha *= t.a;
        }
        if (m.armTexture != kNone) {
            const vec3 arm = QEL_SURFACE_SAMPLE(m.armTexture, m.samplerIndex, uv).rgb;
            s.ao = arm.r;
            s.roughness *= arm.g;
            s.metalness *= arm.b;
        }
        if (m.emissionTexture != kNone) s.emission *= QEL_SURFACE_SAMPLE(m.emissionTexture, m.samplerIndex, uv).rgb;
        const float tangentLength = length(tangent);
        if (m.normalTexture != kNone && tangentLength > 0.0) {
            const vec3 nts = QEL_SURFACE_SAMPLE(m.normalTexture, m.samplerIndex, uv).rgb * 2.0 - 1.0;
            s.normalTS = nts;
            const vec3 t = normalize(tangent - vertexNormal * dot(vertexNormal, tangent / tangentLength) * tangentLength);
            const vec3 b = cross(vertexNormal, t);
            s.normal = normalize(nts.x * t + nts.y * b + nts.z * vertexNormal);
        }
    }
#endif
    clipped = (m.flags & kMaterialClip) != 0u && s.alpha < bytes.z;
    // The back of a double-sided face: the normal mode says what the shading normal becomes.
    if (!frontFacing) {
        const uint mode = (m.flags >> 3) & 3u;
        if (mode == 0u) {
            s.normal = -s.normal;
        } else if (mode == 1u) {
            s.normal = s.normal - 2.0 * dot(s.normal, vertexNormal) * vertexNormal;
        }
    }
    return s;
}

// The GGX specular lobe with height-correlated Smith visibility and Schlick Fresnel. Finite for
// every pair of unit directions, in particular for a light along the view (a light at the camera
// or on the pixel's ray): there h = v, and dot(v, h) rounds to just above 1, where pow() of the
// negative 1 - dot(v, h) is undefined (NaN on lavapipe); the Fresnel term takes its limit f0. A
// light exactly opposite the view (v + l = 0) has no half vector and reflects nothing, and a
// perfect mirror (alpha = 0) seen exactly along its normal takes a finite D in place of 0 / 0.
vec3 specular_brdf(vec3 n, vec3 v, vec3 l, float alpha, vec3 f0) {
    if (dot(v + l, v + l) == 0.0) return vec3(0.0);
    const vec3 h = normalize(v + l);
    const float NdotL = max(dot(n, l), 0.0), NdotV = max(dot(n, v), 1e-4), NdotH = max(dot(n, h), 0.0);
    const float a2 = alpha * alpha;
    const float dd = NdotH * NdotH * (a2 - 1.0) + 1.0;
    const float D = a2 / max(kPi * dd * dd, 1e-30);
    const float vis = 0.5 / max(NdotL * sqrt(NdotV * NdotV * (1.0 - a2) + a2) + NdotV * sqrt(NdotL * NdotL * (1.0 - a2) + a2),
                                1e-8);
    const vec3 F = f0 + (1.0 - f0) * pow(clamp(1.0 - dot(v, h), 0.0, 1.0), 5.0);
    return D * vis * F;
}

#endif
