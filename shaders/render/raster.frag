#version 460
// Material textures are read with the gradients of their coordinates (bindless_2d_grad), taken
// before the decode branches on the fragment's material (surface.glsl).
#if defined(DEBUG_CHANNEL)
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_buffer_reference_uvec2 : require
#endif
// Fragment programs of the raster passes: the outputs match the pipeline's colour targets.
// VISIBILITY writes three unsigned targets (visibility, first and second G-buffer); every
// other pipeline one colour target. SKY, FORWARD, VISIBILITY, DEBUG_CHANNEL, OVERDRAW and SPLAT
// are real programs (their formulas are in render/shading.md, render/fast_path_tracer.md,
// render/debug_views.md and render/splats.md; FORWARD, VISIBILITY and DEBUG_CHANNEL read a
// material through the same `surface`). SKY and FORWARD with GRADED write the camera's graded
// colour (graded_pixel.glsl) into a target of "ColorRT"'s format in place of the shaded one: drawn
// only for cameras whose grading needs no pixel but the fragment's own.
// FORWARD with SURFACE_WORDS writes, in place of the colour, the words the forward program
// shades a fragment from (the surface targets below); FORWARD with SURFACE_SHADE is a full-screen
// program that shades each pixel once from those words, and draws the sky where the depth is the
// far plane: the same colour, bit for bit, as the forward draws with the sky. Over materials that
// read a texture (each at most one), the words hold that one texture read, made in the words
// pass with the fragment's own derivatives; the shading's decode takes it in place of the read.
#if defined(FORWARD) || defined(SKY)
// What the scene and the camera drawn use, fixed when a pipeline is made for them (the forward
// programs' ForwardFeatures, renderer/passes/forward_features.h); every default keeps its code,
// which reads the records at run time. A false constant removes its code from the program: a
// program made for a scene whose lights cast no shadows holds no ray query at all.
layout(constant_id = 0) const uint kFixedLightCount = 0xFFFFFFFFu;  // "_GlobalCB".lightCount, or all-ones: read it
layout(constant_id = 1) const uint kLightTypes = 0xFFFFFFFFu;       // bit 1 << type of each light type present
layout(constant_id = 2) const bool kShadowLights = true;            // a light may cast shadows
layout(constant_id = 3) const bool kEnvironmentLight = true;        // the frame may name an environment map
layout(constant_id = 4) const bool kGradeNoise = true;              // the camera's noise may be on
layout(constant_id = 5) const bool kGradeVignette = true;           // the camera's vignette may be on
layout(constant_id = 6) const uint kFixedToneMapper = 0xFFFFFFFFu;  // the camera's tone mapper, or all-ones: read it
#if defined(SURFACE_SHADE)
// The words hold a third target, the material's texture read (SURFACE_WORDS without UNTEXTURED
// wrote them): the decode reads textures, each read taken from that target.
layout(constant_id = 7) const bool kStoredTextureRead = false;
#endif
#define QEL_GRADE_NOISE kGradeNoise
#define QEL_GRADE_VIGNETTE kGradeVignette
#define QEL_GRADE_TONE_MAPPER(cam) (kFixedToneMapper != 0xFFFFFFFFu ? kFixedToneMapper : (cam).modes & 7u)
#endif
#if defined(GRADED)
#include "graded_pixel.glsl"
// The colour the target holds: the camera's graded colour of the shaded one.
#define QEL_OUTPUT_COLOUR(shaded) grade_own_pixel(cameras[QEL_FRAME_CAMERA_SLOT], uvec2(gl_FragCoord.xy), shaded)
#else
#define QEL_OUTPUT_COLOUR(shaded) (shaded)
#endif

#if defined(VISIBILITY)
layout(location = 0) out uint outVisibility;
layout(location = 1) out uvec2 outGBuffer0;
layout(location = 2) out uint outGBuffer1;
#elif defined(SURFACE_WORDS)
// The surface of the nearest fragment (the forward draws' depth test), as the forward program
// reads it: the interpolated world position's bits and the material record; the unit vertex
// normal's bits and whether the face is seen from its front (1 or 0).
layout(location = 0) out uvec4 outSurface0;
layout(location = 1) out uvec4 outSurface1;
#if !defined(UNTEXTURED)
// The bits of the one texture read of the material's decode (the scene's materials read at most
// one texture each); for a normal map, the shading normal the decode made of it (the shading has
// no tangent). Undefined where the material reads no texture.
layout(location = 2) out uvec4 outSurface2;
#endif
#else
layout(location = 0) out vec4 outColor;
#endif

#if defined(SKY)
#include "raster_common.glsl"
#include "sky_bindings.glsl"
#endif

#if defined(FORWARD) || defined(VISIBILITY) || defined(DEBUG_CHANNEL)
#include "material_table.glsl"
#if defined(FORWARD)
#include "fgd.glsl"
#include "forward_scene.glsl"
#include "ibl_mapping.glsl"
#include "raster_common.glsl"
#elif defined(VISIBILITY)
#include "forward_scene.glsl"
#include "gbuffer.glsl"
#else
#include "scene_geometry.glsl"
QEL_BINDLESS_2D(7)
QEL_BINDLESS_SAMPLERS(8)
#include "bindless_2d.glsl"
#endif
#endif

#if defined(SKY) || defined(SURFACE_SHADE)
// The background at this pixel.
vec3 sky_radiance() {
    const GPUCamera cam = cameras[QEL_FRAME_CAMERA_SLOT];
    const vec3 d = camera_ray(cam, gl_FragCoord.xy);
    vec3 radiance = default_sky(d);
    const int envMapIndex = QEL_FRAME_ENV_MAP_INDEX;
    if (kEnvironmentLight && envMapIndex >= 0) {
        const EnvMapData env = envMaps[envMapIndex];
        if (env.radianceTexture != 0xFFFFFFFFu && env.samplerIndex != 0xFFFFFFFFu) {
            const vec2 uv = ibl_direction_to_square(env_direction(env, d));
            radiance = bindless_2d_lod(env.radianceTexture, env.samplerIndex, uv, 0.0).rgb * env_scale(env);
        }
    }
    return radiance;
}
#endif

#if defined(SKY)
void main() { outColor = vec4(QEL_OUTPUT_COLOUR(sky_radiance()), 1.0); }
#endif

#if defined(FORWARD) || defined(VISIBILITY) || defined(DEBUG_CHANNEL)
#if (defined(SURFACE_WORDS) || defined(SURFACE_SHADE)) && !defined(UNIFORM_MATERIALS)
#error "the surface words are drawn over material records read as a uniform block"
#endif
#if defined(SURFACE_SHADE)
// The surface targets the SURFACE_WORDS draws wrote, and their depth (the far plane where no
// geometry was drawn). Each pixel's words stand in for the forward program's inputs below.
QEL_UTEXTURE(16, _SurfaceWords0)
QEL_UTEXTURE(17, _SurfaceWords1)
QEL_TEXTURE(18, _SurfaceDepth)
QEL_UTEXTURE(19, _SurfaceWords2)
vec3 inWorld;
uint inMaterial;
vec3 surfaceNormal;
bool surfaceFrontFacing;
#define QEL_FRONT_FACING surfaceFrontFacing
#else
layout(location = 0) in vec3 inWorld;
layout(location = 1) in vec3 inNormal;
#define QEL_FRONT_FACING gl_FrontFacing
#endif
#if defined(UNTEXTURED) && !defined(SURFACE_SHADE)
// Drawn only where no material reads a texture: nothing reads the coordinates or the tangent,
// and the material decode reads no texture.
const vec2 inUV = vec2(0.0);
const vec3 inTangent = vec3(0.0);
#define QEL_SURFACE_UNTEXTURED
#elif defined(SURFACE_SHADE)
// The decode's texture read is the stored one (the words' third target, where kStoredTextureRead
// says there is one); the coordinates go unread, and a zero tangent leaves the normal map's
// normal to the words as well (surface below).
const vec2 inUV = vec2(0.0);
const vec3 inTangent = vec3(0.0);
#else
layout(location = 2) in vec2 inUV;
layout(location = 3) in vec3 inTangent;
#endif
#if !defined(SURFACE_SHADE)
layout(location = 4) flat in uint inMaterial;
#endif
#if defined(VISIBILITY)
layout(location = 5) flat in uint inVisibility;  // the run's first instance record << 6 (raster.vert)
#endif

// The material's texture reads take the gradients material_surface takes before its branches.
#define QEL_SURFACE_GRADIENTS
#define QEL_TEXTURE_READ(textureIndex, samplerIndex, uv) bindless_2d_grad(textureIndex, samplerIndex, uv, uvDx, uvDy)
#if defined(SURFACE_SHADE)
// The texture read the words pass stored (the material's only one); the decode reads textures
// only where the words hold it.
vec4 storedTextureRead;
#define QEL_SURFACE_SAMPLE(textureIndex, samplerIndex, uv) storedTextureRead
#define QEL_SURFACE_TEXTURED kStoredTextureRead
#elif defined(SURFACE_WORDS) && !defined(UNTEXTURED)
// The decode's texture read, kept for the words (the material's only one).
vec4 textureRead = vec4(0.0);
#define QEL_SURFACE_SAMPLE(textureIndex, samplerIndex, uv) \
    (textureRead = QEL_TEXTURE_READ(textureIndex, samplerIndex, uv))
#else
#define QEL_SURFACE_SAMPLE(textureIndex, samplerIndex, uv) QEL_TEXTURE_READ(textureIndex, samplerIndex, uv)
#endif
#include "surface.glsl"

#if defined(SURFACE_SHADE) || (defined(SURFACE_WORDS) && !defined(UNTEXTURED))
// Whether the material's texture read is a normal map's: its words then hold the shading normal.
bool reads_normal_map(uint material) { return material != kNone && materials[material].normalTexture != kNone; }
#endif

// The material's values at this fragment (surface.glsl's one decode, shared with the path tracer).
// The shading from words clips nothing: the words pass discarded the clipped fragments.
Surface surface(vec3 vertexNormal, out bool clipped) {
#if defined(SURFACE_SHADE)
    Surface s = material_surface(inMaterial, inUV, inTangent, vertexNormal, QEL_FRONT_FACING, clipped);
    clipped = false;
    if (kStoredTextureRead && reads_normal_map(inMaterial)) s.normal = storedTextureRead.xyz;
    return s;
#else
    return material_surface(inMaterial, inUV, inTangent, vertexNormal, QEL_FRONT_FACING, clipped);
#endif
}

// The interpolated vertex normal, normalised; the face normal where the mesh has none.
vec3 vertex_normal() {
#if defined(SURFACE_SHADE)
    return surfaceNormal;
#else
    vec3 n = inNormal;
    if (dot(n, n) < 1e-20) n = cross(dFdx(inWorld), dFdy(inWorld));
    return normalize(n);
#endif
}
#endif

#if defined(VISIBILITY)
// The primary surface of the fast path tracer: the visibility word, the shading normal with the
// albedo and roughness, and the emission (layouts in gbuffer.glsl).
void main() {
    bool clipped;
    const Surface s = surface(vertex_normal(), clipped);
    if (clipped) discard;
    // Each draw is a run of meshlets of consecutive instance records, 64 triangles each, from the
    // run's first record: primitive p of the draw is triangle p % 64 of record first + p / 64.
    outVisibility = inVisibility + uint(gl_PrimitiveID);
    outGBuffer0 = gbuffer0_pack(s.normal, s.albedo, s.roughness);
    outGBuffer1 = pack_rgb9e5(s.emission);
}

#elif defined(FORWARD)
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

// Whether a light's `type` is `t`, false without code where no light of the scene has type t.
bool light_is(uint type, uint t) { return (kLightTypes & (1u << t)) != 0u && type == t; }

// Adds one light's direct contribution at the fragment to `radiance`.
void add_light(const LightData light, vec3 n, vec3 v, float alpha, vec3 f0, vec3 diffuse, vec3 faceNormal,
               inout vec3 radiance) {
    const uint type = light.flags & 7u;
    vec3 l;
    vec3 irradiance = light.color;
    float tMax = 1e4;
    if (light_is(type, kLightDirectional)) {
        l = normalize(light.direction);
    } else if (light_is(type, kLightPoint) || light_is(type, kLightSpot)) {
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
        if (light_is(type, kLightSpot)) {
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
        return;  // area lights add nothing
    }
    const float NdotL = dot(n, l);
    if (NdotL <= 0.0 || all(equal(irradiance, vec3(0.0)))) return;
    if (kShadowLights && (light.flags & kLightShadow) != 0u) {
        const vec3 origin = inWorld + (dot(faceNormal, l) >= 0.0 ? faceNormal : -faceNormal) * 1e-3;
        if (occluded(origin, l, tMax)) return;
    }
    radiance += (diffuse + specular_brdf(n, v, l, alpha, f0)) * irradiance * NdotL;
}

#if defined(SURFACE_WORDS)
// The inputs the forward program shades this fragment from, as bit patterns; alpha clipping as
// it clips.
void main() {
    const vec3 vertexNormal = vertex_normal();
    bool clipped;
#if defined(UNTEXTURED)
    surface(vertexNormal, clipped);
    if (clipped) discard;
#else
    const Surface s = surface(vertexNormal, clipped);
    if (clipped) discard;
    outSurface2 = floatBitsToUint(reads_normal_map(inMaterial) ? vec4(s.normal, 0.0) : textureRead);
#endif
    outSurface0 = uvec4(floatBitsToUint(inWorld), inMaterial);
    outSurface1 = uvec4(floatBitsToUint(vertexNormal), gl_FrontFacing ? 1u : 0u);
}
#else
// The fragment's radiance: emission, each light, then the environment.
vec3 forward_radiance() {
    const vec3 cameraPosition = cameras[QEL_FRAME_CAMERA_SLOT].position;
    const vec3 vertexNormal = vertex_normal();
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
    const vec3 faceNormal = QEL_FRONT_FACING ? vertexNormal : -vertexNormal;

    vec3 radiance = s.emission;
    // The first lights at constant indices, so that each light's record is read once for all the
    // fragments shaded together; the rest in a loop. The same sum in the same order either way.
    const uint lightCount = kFixedLightCount != 0xFFFFFFFFu ? kFixedLightCount : globals.lightCount;
    if (lightCount > 0u) add_light(lights[0], n, v, alpha, f0, diffuse, faceNormal, radiance);
    if (lightCount > 1u) add_light(lights[1], n, v, alpha, f0, diffuse, faceNormal, radiance);
    if (lightCount > 2u) add_light(lights[2], n, v, alpha, f0, diffuse, faceNormal, radiance);
    if (lightCount > 3u) add_light(lights[3], n, v, alpha, f0, diffuse, faceNormal, radiance);
    for (uint i = 4u; i < lightCount; ++i) add_light(lights[i], n, v, alpha, f0, diffuse, faceNormal, radiance);

    const int envMapIndex = QEL_FRAME_ENV_MAP_INDEX;
    if (kEnvironmentLight && envMapIndex >= 0) {
        const EnvMapData env = envMaps[envMapIndex];
        if (env.radianceTexture != kNone && env.samplerIndex != kNone) {
            const vec3 irradiance = sh_irradiance(env, env_direction(env, n));
            vec3 specular = vec3(0.0);
            if (env.prefilteredTexture != kNone) {
                const vec3 r = env_direction(env, reflect(-v, n));
                specular = bindless_2d_lod(env.prefilteredTexture, env.samplerIndex, ibl_direction_to_square(r),
                                           s.roughness * float(IBL_MIP_COUNT - 1)).rgb;
            }
            radiance += s.ao * (diffuse * irradiance + E * specular) * env_scale(env);
        }
    }
    return radiance;
}

#if defined(SURFACE_SHADE)
// Each pixel once: the surface the forward draws' depth test kept, from its words, or the sky
// where the depth is the far plane (where the sky's depth test passes).
void main() {
    const ivec2 p = ivec2(gl_FragCoord.xy);
    vec3 radiance;
    if (texelFetch(_SurfaceDepth, p, 0).r < 1.0) {
        const uvec4 w0 = texelFetch(_SurfaceWords0, p, 0), w1 = texelFetch(_SurfaceWords1, p, 0);
        inWorld = uintBitsToFloat(w0.xyz);
        inMaterial = w0.w;
        surfaceNormal = uintBitsToFloat(w1.xyz);
        surfaceFrontFacing = w1.w != 0u;
        if (kStoredTextureRead) storedTextureRead = uintBitsToFloat(texelFetch(_SurfaceWords2, p, 0));
        radiance = forward_radiance();
    } else {
        radiance = sky_radiance();
    }
    outColor = vec4(QEL_OUTPUT_COLOUR(radiance), 1.0);
}
#else
void main() { outColor = vec4(QEL_OUTPUT_COLOUR(forward_radiance()), 1.0); }
#endif
#endif

#elif defined(DEBUG_CHANNEL)
// One channel of the surface, chosen by "_GlobalCB".debugView; the encodings are those of
// render/debug_views.md. Values are linear: the sRGB target encodes them.
layout(location = 5) in vec4 inColor;
layout(location = 6) flat in uint inInstance;  // the draw's first instance record (raster.vert)
layout(location = 7) flat in uint inFirstTriangle;  // the draw's first triangle in its index buffer
// Over culled indices, the triangle map the classification wrote (its address in push words 0
// and 1; 0 without): each survivor's instance record x 64 + its triangle within the meshlet.
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer TriangleMap { uint triangles[]; };

const uint kViewMeshlet = 0u, kViewTriangle = 1u, kViewUVChecker = 2u, kViewAlbedo = 3u, kViewAlpha = 4u,
           kViewCutoff = 5u, kViewGeoNormalWS = 6u, kViewInvGeoNormalWS = 7u, kViewGeoTangentWS = 8u,
           kViewNormalWS = 9u, kViewNormalTS = 10u, kViewAO = 11u, kViewRoughness = 12u, kViewMetalness = 13u,
           kViewVertexColor = 14u;
const uint kTrianglesPerMeshlet = 64u;
const float kCheckerCells = 8.0;  // checker cells per UV unit

// A well-mixed 32-bit integer hash (xorshift-multiply, two rounds).
uint hash32(uint x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

vec3 srgb_to_linear(vec3 c) {
    return mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)), greaterThan(c, vec3(0.04045)));
}

// The colour of an id: bytes 0 to 2 of its hash, each with bit 6 set (never dark), are the sRGB
// bytes the target stores; written as the linear value that encodes to exactly those bytes.
vec3 id_colour(uint key) {
    const uint h = hash32(key);
    const uvec3 bytes = (uvec3(h, h >> 8, h >> 16) & 0xFFu) | 0x40u;
    return srgb_to_linear(vec3(bytes) / 255.0);
}

vec3 encode_direction(vec3 d) { return d * 0.5 + 0.5; }

// The fragment's triangle as instance record x 64 + triangle within the meshlet: a draw over the
// scene's indices covers a run of consecutive instance records, 64 triangles each
// (meshlet_draw.glsl), so gl_PrimitiveID numbers them from the run's first; over culled indices the
// survivors are numbered, and the map names each.
uint drawn_triangle() {
    const uvec2 map = uvec2(pc.words[0], pc.words[1]);
    if (map == uvec2(0u)) return inInstance * kTrianglesPerMeshlet + uint(gl_PrimitiveID);
    return TriangleMap(map).triangles[inFirstTriangle + uint(gl_PrimitiveID)];
}

void main() {
    const uint view = globals.debugView;
    // Derivatives first: the fragments of a quad still run together here.
    const vec3 geoNormal = vertex_normal();
    bool clipped;
    const Surface s = surface(geoNormal, clipped);
    // Only the cutoff view shows the fragments alpha clipping removes.
    if (clipped && view != kViewCutoff) discard;
    vec3 c;
    switch (view) {
        case kViewMeshlet: c = id_colour(drawn_triangle() / kTrianglesPerMeshlet); break;
        case kViewTriangle: c = id_colour(drawn_triangle()); break;
        case kViewUVChecker: {
            const ivec2 cell = ivec2(floor(inUV * kCheckerCells));
            c = ((cell.x + cell.y) & 1) == 0 ? vec3(1.0) : vec3(0.18);
            break;
        }
        case kViewAlbedo: c = s.albedo; break;
        case kViewAlpha: c = vec3(s.alpha); break;
        case kViewCutoff: c = clipped ? vec3(1.0, 0.0, 0.0) : vec3(0.0, 1.0, 0.0); break;
        case kViewGeoNormalWS: c = encode_direction(geoNormal); break;
        case kViewInvGeoNormalWS: c = encode_direction(-geoNormal); break;
        case kViewGeoTangentWS: {
            const float len = length(inTangent);
            c = encode_direction(len > 0.0 ? inTangent / len : vec3(0.0));
            break;
        }
        case kViewNormalWS: c = encode_direction(s.normal); break;
        case kViewNormalTS: c = encode_direction(s.normalTS); break;
        case kViewAO: c = vec3(s.ao); break;
        case kViewRoughness: c = vec3(s.roughness); break;
        case kViewMetalness: c = vec3(s.metalness); break;
        case kViewVertexColor: c = inColor.rgb; break;
        default: c = vec3(1.0, 0.0, 1.0); break;  // no such view
    }
    outColor = vec4(c, 1.0);
}

#elif defined(OVERDRAW)
// Counts the fragments of every pixel; the colour written is replaced by the resolve's copy.
#include "scene_geometry.glsl"
QEL_BUFFER_RW(6, _OverdrawBufferRW)

void main() {
    const uint size = cameras[QEL_FRAME_CAMERA_SLOT].size;
    const uint width = size & 0xFFFFu;
    const uvec2 p = uvec2(gl_FragCoord.xy);
    if (p.x < width && p.y < (size >> 16)) atomicAdd(_OverdrawBufferRW_words[p.y * width + p.x], 1u);
    outColor = vec4(0.0);
}

#elif defined(SPLAT)
layout(location = 0) in vec2 inQuad;
layout(location = 1) flat in vec4 inColor;

// The gaussian inside the ellipse of 3 standard deviations (u^2 + v^2 <= 1), premultiplied for
// the front-to-back blend; outside it or below 1/255 the fragment leaves the target as it is.
void main() {
    const float r2 = dot(inQuad, inQuad);
    const float alpha = inColor.a * exp(-0.5 * 9.0 * r2);
    if (r2 > 1.0 || alpha < 1.0 / 255.0) discard;
    outColor = vec4(inColor.rgb * alpha, alpha);
}

#elif !defined(SKY)
void main() {}
#endif
