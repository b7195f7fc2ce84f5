#version 460
// Fragment programs of the raster passes: the outputs match the pipeline's colour targets.
// VISIBILITY writes three unsigned targets (visibility, first and second G-buffer); every
// other pipeline one colour target. SKY, FORWARD and VISIBILITY are real programs (their
// formulas are in render/shading.md and render/fast_path_tracer.md); the others are placeholders, reached by no primitive, writing nothing.
#if defined(VISIBILITY)
layout(location = 0) out uint outVisibility;
layout(location = 1) out uvec2 outGBuffer0;
layout(location = 2) out uint outGBuffer1;
#else
layout(location = 0) out vec4 outColor;
#endif

#if defined(SKY)
#include "raster_common.glsl"
#include "sky_bindings.glsl"

void main() {
    const GPUCamera cam = cameras[globals.cameraSlot];
    const vec3 d = camera_ray(cam, gl_FragCoord.xy);
    vec3 radiance = default_sky(d);
    if (globals.envMapIndex >= 0) {
        const EnvMapData env = envMaps[globals.envMapIndex];
        if (env.radianceTexture != 0xFFFFFFFFu && env.samplerIndex != 0xFFFFFFFFu) {
            const vec2 uv = ibl_direction_to_square(env_direction(env, d));
            radiance = textureLod(sampler2D(_BindlessTextures2D[nonuniformEXT(env.radianceTexture)],
                                            _BindlessSamplers[nonuniformEXT(env.samplerIndex)]),
                                  uv, 0.0).rgb * env_scale(env);
        }
    }
    outColor = vec4(radiance, 1.0);
}

#elif defined(FORWARD) || defined(VISIBILITY)
#include "fgd.glsl"
#include "forward_scene.glsl"
#include "ibl_mapping.glsl"
#include "raster_common.glsl"
#if defined(VISIBILITY)
#include "gbuffer.glsl"
#endif

layout(location = 0) in vec3 inWorld;
layout(location = 1) in vec3 inNormal;
layout(location = 2) in vec2 inUV;
layout(location = 3) in vec3 inTangent;
layout(location = 4) flat in uint inMaterial;
#if defined(VISIBILITY)
layout(location = 5) flat in uint inVisibility;
#endif

const float kPi = 3.14159265358979;

struct Surface {
    vec3 albedo;
    float alpha;
    float roughness;
    float metalness;
    float ao;
    vec3 emission;
    vec3 normal;
};

vec4 sample_2d(uint textureIndex, uint samplerIndex, vec2 uv) {
    return texture(sampler2D(_BindlessTextures2D[nonuniformEXT(textureIndex)], _BindlessSamplers[nonuniformEXT(samplerIndex)]),
                   uv);
}

// The material's values at this fragment; material 0xFFFFFFFF takes the documented default.
Surface surface(vec3 vertexNormal, out bool clipped) {
    Surface s;
    s.albedo = vec3(0.8);
    s.alpha = 1.0;
    s.roughness = 0.5;
    s.metalness = 0.0;
    s.ao = 1.0;
    s.emission = vec3(0.0);
    s.normal = vertexNormal;
    clipped = false;
    if (inMaterial == kNone) return s;
    const MaterialData m = materials[inMaterial];
    const vec4 albedo = unpackUnorm4x8(m.albedo);
    const vec4 bytes = unpackUnorm4x8(m.surface);
    s.albedo = albedo.rgb;
    s.alpha = albedo.a;
    s.roughness = bytes.x;
    s.metalness = bytes.y;
    s.emission = m.emission;
    const vec2 uv = inUV * m.uvScale;
    // A texture is read only through a sampler and an index that exist.
    if (m.samplerIndex != kNone) {
        if (m.albedoTexture != kNone) {
            const vec4 t = sample_2d(m.albedoTexture, m.samplerIndex, uv);
            s.albedo *= t.rgb;
            s.alpha *= t.a;
        }
        if (m.armTexture != kNone) {
            const vec3 arm = sample_2d(m.armTexture, m.samplerIndex, uv).rgb;
            s.ao = arm.r;
            s.roughness *= arm.g;
            s.metalness *= arm.b;
        }
        if (m.emissionTexture != kNone) s.emission *= sample_2d(m.emissionTexture, m.samplerIndex, uv).rgb;
        const float tangentLength = length(inTangent);
        if (m.normalTexture != kNone && tangentLength > 0.0) {
            const vec3 nts = sample_2d(m.normalTexture, m.samplerIndex, uv).rgb * 2.0 - 1.0;
            const vec3 t = normalize(inTangent - vertexNormal * dot(vertexNormal, inTangent / tangentLength) *
                                                     tangentLength);
            const vec3 b = cross(vertexNormal, t);
            s.normal = normalize(nts.x * t + nts.y * b + nts.z * vertexNormal);
        }
    }
    clipped = (m.flags & kMaterialClip) != 0u && s.alpha < bytes.z;
    // The back of a double-sided face: the normal mode says what the shading normal becomes.
    if (!gl_FrontFacing) {
        const uint mode = (m.flags >> 3) & 3u;
        if (mode == 0u) {
            s.normal = -s.normal;
        } else if (mode == 1u) {
            s.normal = s.normal - 2.0 * dot(s.normal, vertexNormal) * vertexNormal;
        }
    }
    return s;
}

#if defined(VISIBILITY)
// The primary surface of the fast path tracer: the visibility word, the shading normal with the
// albedo and roughness, and the emission (layouts in gbuffer.glsl).
void main() {
    vec3 vertexNormal = inNormal;
    if (dot(vertexNormal, vertexNormal) < 1e-20) vertexNormal = normalize(cross(dFdx(inWorld), dFdy(inWorld)));
    vertexNormal = normalize(vertexNormal);
    bool clipped;
    const Surface s = surface(vertexNormal, clipped);
    if (clipped) discard;
    outVisibility = inVisibility;
    outGBuffer0 = gbuffer0_pack(s.normal, s.albedo, s.roughness);
    outGBuffer1 = pack_rgb9e5(s.emission);
}
#else
// The GGX specular lobe with height-correlated Smith visibility and Schlick Fresnel.
vec3 specular_brdf(vec3 n, vec3 v, vec3 l, float alpha, vec3 f0) {
    const vec3 h = normalize(v + l);
    const float NdotL = max(dot(n, l), 0.0), NdotV = max(dot(n, v), 1e-4), NdotH = max(dot(n, h), 0.0);
    const float a2 = alpha * alpha;
    const float dd = NdotH * NdotH * (a2 - 1.0) + 1.0;
    const float D = a2 / (kPi * dd * dd);
    const float vis = 0.5 / max(NdotL * sqrt(NdotV * NdotV * (1.0 - a2) + a2) + NdotV * sqrt(NdotL * NdotL * (1.0 - a2) + a2),
                                1e-8);
    const vec3 F = f0 + (1.0 - f0) * pow(1.0 - max(dot(v, h), 0.0), 5.0);
    return D * vis * F;
}

bool occluded(vec3 origin, vec3 dir, float tMax) {
    rayQueryEXT query;
    rayQueryInitializeEXT(query, _RTAS, gl_RayFlagsTerminateOnFirstHitEXT | gl_RayFlagsOpaqueEXT, 0xFFu, origin, 0.0,
                          dir, tMax);
    while (rayQueryProceedEXT(query)) {}
    return rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionNoneEXT;
}

// Irradiance of the nine SH coefficients for normal n.
vec3 sh_irradiance(EnvMapData env, vec3 n) {
    float Y[9];
    ibl_sh_basis(n, Y);
    const float A[9] = float[9](kPi, 2.0 * kPi / 3.0, 2.0 * kPi / 3.0, 2.0 * kPi / 3.0, kPi / 4.0, kPi / 4.0,
                                kPi / 4.0, kPi / 4.0, kPi / 4.0);
    vec3 e = vec3(0.0);
    for (uint k = 0u; k < 9u; ++k) {
        const vec3 c = vec3(QEL_HALF(env.sh, 3u * k), QEL_HALF(env.sh, 3u * k + 1u), QEL_HALF(env.sh, 3u * k + 2u));
        e += A[k] * c * Y[k];
    }
    return max(e, vec3(0.0));
}

void main() {
    const vec3 cameraPosition = cameras[globals.cameraSlot].position;
    vec3 vertexNormal = inNormal;
    if (dot(vertexNormal, vertexNormal) < 1e-20) vertexNormal = normalize(cross(dFdx(inWorld), dFdy(inWorld)));
    vertexNormal = normalize(vertexNormal);
    bool clipped;
    const Surface s = surface(vertexNormal, clipped);
    if (clipped) discard;

    const vec3 n = s.normal;
    const vec3 v = normalize(cameraPosition - inWorld);
    const float NdotV = max(dot(n, v), 1e-4);
    const float alpha = s.roughness * s.roughness;
    const vec3 f0 = mix(vec3(0.04), s.albedo, s.metalness);
    const vec3 diffuseColour = s.albedo * (1.0 - s.metalness);
    const vec2 fgd = textureLod(sampler2D(_FGDTexture, _FGDSampler), vec2(NdotV, s.roughness), 0.0).rg;
    const vec3 E = fgd_specular_albedo(fgd, f0);
    const vec3 diffuse = diffuseColour / kPi * (1.0 - E);
    // The face normal on the viewer's side, for ray origins.
    const vec3 faceNormal = gl_FrontFacing ? vertexNormal : -vertexNormal;

    vec3 radiance = s.emission;
    for (uint i = 0u; i < globals.lightCount; ++i) {
        const LightData light = lights[i];
        const uint type = light.flags & 7u;
        vec3 l;
        vec3 irradiance = light.color;
        float tMax = 1e4;
        if (type == kLightDirectional) {
            l = normalize(light.direction);
        } else if (type == kLightPoint || type == kLightSpot) {
            const vec3 toLight = light.position - inWorld;
            const float d2 = max(dot(toLight, toLight), 1e-12);
            const float d = sqrt(d2);
            l = toLight / d;
            tMax = d;
            irradiance /= d2;
            if (light.range > 0.0) {
                const float r = d / light.range;
                const float window = clamp(1.0 - r * r * r * r, 0.0, 1.0);
                irradiance *= window * window;
            }
            if (type == kLightSpot) {
                const float cosA = dot(-l, normalize(light.direction));
                const float cosOuter = cos(light.outerAngle), cosInner = cos(light.innerAngle);
                float cone;
                if (light.innerAngle >= light.outerAngle) {
                    cone = cosA >= cosOuter ? 1.0 : 0.0;
                } else {
                    cone = clamp((cosA - cosOuter) / (cosInner - cosOuter), 0.0, 1.0);
                    cone *= cone;
                }
                irradiance *= cone;
            }
        } else {
            continue;  // area lights add nothing
        }
        const float NdotL = dot(n, l);
        if (NdotL <= 0.0 || all(equal(irradiance, vec3(0.0)))) continue;
        if ((light.flags & kLightShadow) != 0u) {
            const vec3 origin = inWorld + (dot(faceNormal, l) >= 0.0 ? faceNormal : -faceNormal) * 1e-3;
            if (occluded(origin, l, tMax)) continue;
        }
        radiance += (diffuse + specular_brdf(n, v, l, alpha, f0)) * irradiance * NdotL;
    }

    if (globals.envMapIndex >= 0) {
        const EnvMapData env = envMaps[globals.envMapIndex];
        if (env.radianceTexture != kNone && env.samplerIndex != kNone) {
            const vec3 irradiance = sh_irradiance(env, env_direction(env, n));
            vec3 specular = vec3(0.0);
            if (env.prefilteredTexture != kNone) {
                const vec3 r = env_direction(env, reflect(-v, n));
                specular = textureLod(sampler2D(_BindlessTextures2D[nonuniformEXT(env.prefilteredTexture)],
                                                _BindlessSamplers[nonuniformEXT(env.samplerIndex)]),
                                      ibl_direction_to_square(r), s.roughness * float(IBL_MIP_COUNT - 1)).rgb;
            }
            radiance += s.ao * (diffuse * irradiance + E * specular) * env_scale(env);
        }
    }
    outColor = vec4(radiance, 1.0);
}
#endif  // VISIBILITY

#else
void main() {}
#endif
