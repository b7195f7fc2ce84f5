#version 460
// Fast path tracer, by program: tile distribution (TILE_CDF), shading (SHADE), tracing
// (TRACE, with or without LIGHTS and ENVIRONMENT, for frames with light records and frames that
// name an environment map; DIRECTIONAL_LIGHTS and UNTEXTURED leave out the point and spot lights'
// code and the materials' texture reads), argument init (INIT_ARGS), tile classification (CLASSIFY_TILES) and
// signal (SIGNAL). SAMPLE_CODE 0 reads the single-sample targets, 1 to 3 the multisampled ones
// with the coverage texture. The estimator, the tile list and the tile distribution are written
// down in render/fast_path_tracer.md.
#extension GL_EXT_ray_query : require
#extension GL_EXT_control_flow_attributes : require
#include "bindings.glsl"
#include "entity_data.glsl"
#include "env_map_data.glsl"
#include "gbuffer.glsl"
#include "global_constants.glsl"
#include "gpu_camera.glsl"
#include "ibl_mapping.glsl"
#include "instance_data.glsl"
#include "light_data.glsl"
#include "material_data.glsl"
#include "mesh_vertex.glsl"
#include "packed_float.glsl"
#include "path_sampling.glsl"
#include "raster_common.glsl"
#include "work_order.glsl"

const uint kNone = 0xFFFFFFFFu;
const uint kTileSide = 8u;
const uint kTileRecordWords = 36u;  // 144 bytes
const uint kBounces = 3u;           // surface hits traced after the primary surface
const uint kMeshletIndices = 192u;
const float kPi = 3.14159265358979;
const float kRayRange = 1e4;
// The tile list: word i counts the tiles pass i traces (the distribution reads count 0), then the
// two halves of the list, from kTileListHead and from kTileListHead + the tile count
// (kTileListHeadWords in fast_path_tracer.h).
const uint kTileListHead = 4u;

#if defined(INIT_ARGS)
layout(local_size_x = 1) in;
layout(set = 0, binding = 0, std430) buffer _IndirectDispatchArgs0RW { uint args0[]; };
layout(set = 0, binding = 1, std430) buffer _IndirectDispatchArgs1RW { uint args1[]; };
layout(set = 0, binding = 2, std430) buffer _TileBufferRW { uint tiles[]; };
#else
layout(local_size_x = 8, local_size_y = 8) in;  // one group per 8 x 8 tile
QEL_PUSH_WORDS
QEL_GLOBAL_CB(0)
layout(set = 0, binding = 1, scalar, row_major) readonly buffer _CameraBuffer { GPUCamera cameras[]; };
#endif

#if defined(TILE_CDF)
#if SAMPLE_CODE == 0
QEL_UTEXTURE(2, _VBufferTexture)
QEL_UTEXTURE(3, _GBuffer0Texture)
QEL_TEXTURE(4, _DepthTexture)
#else
QEL_UTEXTURE_MS(2, _GBuffer0TextureMS)
QEL_TEXTURE(3, _CoverageTexture)
QEL_TEXTURE_MS(4, _DepthTextureMS)
#endif
layout(set = 0, binding = 5, scalar) readonly buffer _EnvMapDataBuffer { EnvMapData envMaps[]; };
layout(set = 0, binding = 6, std430) readonly buffer _EnvMapCDFBuffer { uint envCdfWords[]; };
layout(set = 0, binding = 7, std430) readonly buffer _TileBuffer { uint tiles[]; };
layout(set = 0, binding = 8, std430) buffer _TileCDFBufferRW { uint tileRecords[]; };

#elif defined(SHADE)
QEL_BUFFER(2, _VertexBuffer)
QEL_BUFFER(3, _MeshletBuffer)
QEL_BUFFER(4, _InstanceBuffer)
QEL_BUFFER(5, _EntityBuffer)
QEL_BUFFER(6, _MaterialBuffer)
QEL_BUFFER(7, _LightBuffer)
QEL_ACCELERATION(8, _RTAS)
#if SAMPLE_CODE == 0
QEL_UTEXTURE(9, _VBufferTexture)
QEL_UTEXTURE(10, _GBuffer0Texture)
QEL_UTEXTURE(11, _GBuffer1Texture)
#else
QEL_UTEXTURE_MS(9, _VBufferTextureMS)
QEL_UTEXTURE_MS(10, _GBuffer0TextureMS)
QEL_UTEXTURE_MS(11, _GBuffer1TextureMS)
QEL_TEXTURE(12, _CoverageTexture)
#endif
QEL_IMAGE(13, r11f_g11f_b10f, _ColorTextureRW)

#elif defined(TRACE)
layout(set = 0, binding = 2, scalar) readonly buffer _VertexBuffer { MeshVertex vertices[]; };
layout(set = 0, binding = 3, std430) readonly buffer _MeshletBuffer { uint meshletIndices[]; };
QEL_INSTANCE_BUFFER(4)
layout(set = 0, binding = 5, scalar, row_major) readonly buffer _EntityBuffer { EntityData entities[]; };
layout(set = 0, binding = 6, scalar) readonly buffer _MaterialBuffer { MaterialData materials[]; };
layout(set = 0, binding = 7, scalar) readonly buffer _LightBuffer { LightData lights[]; };
layout(set = 0, binding = 8, scalar) readonly buffer _EnvMapDataBuffer { EnvMapData envMaps[]; };
QEL_ACCELERATION(9, _RTAS)
QEL_BINDLESS_2D(10)
QEL_BINDLESS_CUBE(11)
layout(set = 0, binding = 12, std430) readonly buffer _EnvMapCDFBuffer { uint envCdfWords[]; };
QEL_BINDLESS_SAMPLERS(13)
#include "bindless_2d.glsl"
#define LDBN_FIRST_BINDING 14
#include "ldbn.glsl"
QEL_TEXTURE(17, _FGDTexture)
QEL_SAMPLER(18, _FGDSampler)
#if SAMPLE_CODE == 0
QEL_UTEXTURE(19, _VBufferTexture)
QEL_UTEXTURE(20, _GBuffer0Texture)
#else
QEL_UTEXTURE_MS(19, _VBufferTextureMS)
QEL_UTEXTURE_MS(20, _GBuffer0TextureMS)
QEL_TEXTURE(21, _CoverageTexture)
#endif
QEL_IMAGE(22, r11f_g11f_b10f, _ColorTextureRW)
layout(set = 0, binding = 23, std430) readonly buffer _TileBuffer { uint tiles[]; };
layout(set = 0, binding = 24, std430) readonly buffer _EnvMapTileCDFBuffer { uint tileRecords[]; };

#elif defined(CLASSIFY_TILES)
#if SAMPLE_CODE == 0
QEL_UTEXTURE(2, _VBufferTexture)
#else
QEL_UTEXTURE_MS(2, _VBufferTextureMS)
#endif
layout(set = 0, binding = 3, std430) buffer _IndirectDispatchArgsRW { uint args[]; };
layout(set = 0, binding = 4, std430) buffer _TileBufferRW { uint tiles[]; };

#elif defined(SIGNAL)
QEL_TEXTURE(2, _SignalBuffer)
QEL_TEXTURE(3, _DepthTexture)
layout(set = 0, binding = 4, std430) buffer _TileBuffeRW { uint tiles[]; };  // the name as the pass binds it
layout(set = 0, binding = 5, std430) buffer _IndirectDispatchArgsRW { uint args[]; };

#elif !defined(INIT_ARGS)
#error "fast_path_tracer.comp: no program chosen"
#endif

#if !defined(INIT_ARGS)
// TracePassConstants: words 0 passIndex, 1 tileReadOffset, 2 tilesX, 3 samplesPerPass,
// 4 tileWriteOffset, 5 sampleCount. The classification, distribution and shading programs read
// their one word at 0.
uvec2 camera_size() {
    const uint size = cameras[QEL_FRAME_CAMERA_SLOT].size;
    return uvec2(size & 0xFFFFu, size >> 16);
}
uvec2 tile_of(uint word) { return uvec2(word & 0xFFFFu, word >> 16); }
shared uint sharedFlag;

// The indirect programs run over a list of `count` tiles as rows of at most kDispatchRowGroups
// groups (x along gl_WorkGroupID.x, rows along y), so that no dispatch passes the group count every
// device launches: the writer of a list grows its record's x and rows with each tile it adds
// (QEL_LIST_TILE). The group's position in the list, or kNone past its end (the last row's tail).
uint listed_position(uint count) {
    const uint position = QEL_FLAT_GROUP(gl_WorkGroupID.y);
    return position < count ? position : kNone;
}
// Adds slot `slot` to the dispatch record at `record` (words x, y = rows, z) of `args`.
#define QEL_LIST_TILE(args, record, slot)                                          \
    atomicMax(args[(record)], min((slot) + 1u, kDispatchRowGroups));                \
    atomicMax(args[(record) + 1u], (slot) / kDispatchRowGroups + 1u)
#endif

// ---- Reading the primary-surface targets (multisampled: sample 0 carries the surface) ----
#if defined(TILE_CDF) || defined(TRACE) || defined(SHADE) || defined(CLASSIFY_TILES)
#if SAMPLE_CODE == 0
uint visibility_at(ivec2 p, int s) { return texelFetch(_VBufferTexture, p, 0).x; }
#else
#if defined(TILE_CDF)
// The distribution reads the resolved coverage instead of the visibility samples.
uint visibility_at(ivec2 p, int s) { return texelFetch(_CoverageTexture, p, 0).x > 0.0 ? 0u : kNoVisibility; }
#else
uint visibility_at(ivec2 p, int s) { return texelFetch(_VBufferTextureMS, p, s).x; }
#endif
#endif
#endif

#if defined(TILE_CDF) || defined(TRACE)
#if SAMPLE_CODE == 0
uvec2 gbuffer0_at(ivec2 p) { return texelFetch(_GBuffer0Texture, p, 0).xy; }
#else
uvec2 gbuffer0_at(ivec2 p) { return texelFetch(_GBuffer0TextureMS, p, 0).xy; }
#endif

// ---- Environment distributions (env_sampling.glsl; the tile tables below) ----

#if defined(TRACE)
#define ENV_SAMPLING_RADIANCE
#endif
#include "env_sampling.glsl"
#endif

#if defined(TRACE)
// Element i of tile record `record`'s cell table.
uint tile_cell_element(uint record, uint i) {
    return (tileRecords[record * kTileRecordWords + (i >> 1)] >> ((i & 1u) * 16u)) & 0xFFFFu;
}
float tile_cell_probability(uint record, uint i) {
    const uint lo = i == 0u ? 0u : tile_cell_element(record, i - 1u);
    return float(tile_cell_element(record, i) - min(lo, tile_cell_element(record, i))) / 65535.0;
}

// The probability of the bin of the direction at square point uv (env_square): the cell from the
// tile's table (or the map's own cell table when record is kNone), the row and bin from the map's
// tables. Over kEnvBinSolidAngle, the direction's density.
float env_bin_probability_of(EnvMapData env, uint record, vec2 uv) {
    uint cell;
    const float inCell = env_bin_probability_at(env, uv, cell);
    return (record == kNone ? cdf_probability(env_cdf_base(env), cell) : tile_cell_probability(record, cell)) * inCell;
}

// A world direction drawn from the environment distribution with u in [0, 1)^2, the bin drawn
// and its probability (as env_bin_probability_of reads it).
vec3 env_sample(EnvMapData env, uint record, vec2 u, out uvec2 bin, out float probability) {
    vec2 inBin;
    if (record == kNone) {
        bin = env_pick_bin(env, u, inBin, probability);
    } else {
        uint cell;
#define QEL_TILE_CELL_AT(i) tile_cell_element(record, i)
        QEL_CDF_PICK(cell, 64u, u.x, QEL_TILE_CELL_AT)
#undef QEL_TILE_CELL_AT
        const float cellLo = cell == 0u ? 0.0 : float(tile_cell_element(record, cell - 1u)) / 65535.0;
        const float cellP = tile_cell_probability(record, cell);
        float inCell;
        bin = env_bin_in_cell(env, cell, vec2(cdf_rescale(u.x, cellLo, cellP), u.y), inBin, inCell);
        probability = cellP * inCell;
    }
    return env_bin_direction(env, bin, inBin);
}

// ---- Geometry ----

struct Hit {
    vec3 position;
    vec3 faceNormal;     // toward the side the ray came from
    vec3 normal;         // shading normal on that side
    vec3 albedo;
    vec3 emission;
};

vec3 object_to_world(uint entity, vec3 p) { return (vec4(p, 1.0) * entities[entity].objectToWorld).xyz; }
vec3 normal_to_world(uint entity, vec3 n) { return (entities[entity].worldToObject * vec4(n, 0.0)).xyz; }

vec4 sample_2d(uint textureIndex, uint samplerIndex, vec2 uv) {
    return bindless_2d_lod(textureIndex, samplerIndex, uv, 0.0);
}

// The material at a point: albedo and emission (the Lambertian model of fast_path_tracer.md).
void material_at(uint materialIndex, vec2 uv, out vec3 albedo, out vec3 emission) {
    albedo = vec3(0.8);
    emission = vec3(0.0);
    if (materialIndex == kNone) return;
    const MaterialData m = materials[materialIndex];
    albedo = unpackUnorm4x8(m.albedo).rgb;
    emission = m.emission;
#if !defined(UNTEXTURED)  // else no material of the scene names a texture
    const vec2 tuv = uv * m.uvScale;
    if (m.samplerIndex != kNone) {
        if (m.albedoTexture != kNone) albedo *= sample_2d(m.albedoTexture, m.samplerIndex, tuv).rgb;
        if (m.emissionTexture != kNone) emission *= sample_2d(m.emissionTexture, m.samplerIndex, tuv).rgb;
    }
#endif
}

// Triangle `tri` of meshlet instance `slot`, its three world corners.
void triangle_corners(uint slot, uint tri, out uint idx[3], out vec3 p[3]) {
    const uint entity = instances[slot].entityIndex;
    const uint base = instances[slot].meshletIndex * kMeshletIndices + tri * 3u;
    for (uint k = 0u; k < 3u; ++k) {
        idx[k] = meshletIndices[base + k];
        p[k] = object_to_world(entity, vertices[idx[k]].position);
    }
}

// The surface of triangle `tri` of instance `slot` at barycentrics b (of corners 1, 2), seen
// along ray direction d.
Hit surface_at(uint slot, uint tri, vec2 b, vec3 d) {
    uint idx[3];
    vec3 p[3];
    triangle_corners(slot, tri, idx, p);
    const uint entity = instances[slot].entityIndex;
    const vec3 w = vec3(1.0 - b.x - b.y, b.x, b.y);
    Hit h;
    h.position = p[0] * w.x + p[1] * w.y + p[2] * w.z;
    vec3 ng = cross(p[1] - p[0], p[2] - p[0]);
    ng = dot(ng, ng) > 0.0 ? normalize(ng) : -d;
    if (dot(ng, d) > 0.0) ng = -ng;
    h.faceNormal = ng;
    vec3 n = vertices[idx[0]].normal * w.x + vertices[idx[1]].normal * w.y + vertices[idx[2]].normal * w.z;
    n = normal_to_world(entity, n);
    n = dot(n, n) > 1e-20 ? normalize(n) : ng;
    h.normal = dot(n, ng) < 0.0 ? -n : n;
    const vec2 uv = vertices[idx[0]].uv * w.x + vertices[idx[1]].uv * w.y + vertices[idx[2]].uv * w.z;
    material_at(instances[slot].materialIndex, uv, h.albedo, h.emission);
    return h;
}

// The barycentrics (of corners 1, 2) where the ray o + t d meets the triangle's plane.
vec2 plane_barycentrics(vec3 p[3], vec3 o, vec3 d) {
    const vec3 e1 = p[1] - p[0], e2 = p[2] - p[0];
    const vec3 q = cross(d, e2);
    const float det = dot(e1, q);
    if (abs(det) < 1e-30) return vec2(1.0 / 3.0);
    const vec3 s = o - p[0];
    const vec3 r = cross(s, e1);
    return vec2(dot(s, q), dot(d, r)) / det;
}

bool occluded(vec3 origin, vec3 dir, float tMax) {
    rayQueryEXT query;
    rayQueryInitializeEXT(query, _RTAS, gl_RayFlagsTerminateOnFirstHitEXT | gl_RayFlagsOpaqueEXT, 0xFFu, origin, 0.0,
                          dir, tMax);
    while (rayQueryProceedEXT(query)) {}
    return rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionNoneEXT;
}

// The nearest surface along the ray, or false.
bool trace_ray(vec3 origin, vec3 dir, out Hit hit) {
    rayQueryEXT query;
    rayQueryInitializeEXT(query, _RTAS, gl_RayFlagsOpaqueEXT, 0xFFu, origin, 0.0, dir, kRayRange);
    while (rayQueryProceedEXT(query)) {}
    if (rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionTriangleEXT) return false;
    // The TLAS instance is the entity; the BLAS primitive counts the triangles of its meshlets.
    const uint entity = uint(rayQueryGetIntersectionInstanceIdEXT(query, true));
    const uint primitive = uint(rayQueryGetIntersectionPrimitiveIndexEXT(query, true));
    const uint slot = entities[entity].firstInstance + primitive / 64u;
    hit = surface_at(slot, primitive % 64u, rayQueryGetIntersectionBarycentricsEXT(query, true), dir);
    return true;
}

// ---- Light ----

// Light arriving at x from the light records, weighted by cos / pi (render/shading.md's units).
vec3 lights_term(vec3 x, vec3 n, vec3 faceNormal) {
    vec3 sum = vec3(0.0);
#if defined(LIGHTS)
    for (uint i = 0u; i < globals.lightCount; ++i) {
        const LightData light = lights[i];
        const uint type = light.flags & 7u;
        vec3 l;
        vec3 irradiance = light.color;
        float tMax = kRayRange;
        if (type == kLightDirectional) {
            l = normalize(light.direction);
        }
#if !defined(DIRECTIONAL_LIGHTS)  // else the scene's lights are all directional
        else if (type == kLightPoint || type == kLightSpot) {
            const vec3 toLight = light.position - x;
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
        }
#endif
        else {
            continue;  // area lights add nothing
        }
        const float NdotL = dot(n, l);
        if (NdotL <= 0.0 || dot(faceNormal, l) <= 0.0 || all(equal(irradiance, vec3(0.0)))) continue;
        if ((light.flags & kLightShadow) != 0u && occluded(offset_origin(x, faceNormal, l), l, tMax)) continue;
        sum += irradiance * NdotL / kPi;
    }
#endif
    return sum;
}

const uint kDimensions = 2u + kBounces * 4u;
// The pixel's blue-noise value of each dimension, read once per invocation.
float pixelRotation[kDimensions];

void load_rotations(uvec2 pixel) {
    for (uint d = 0u; d < kDimensions; ++d) pixelRotation[d] = ldbn_sample(pixel.x, pixel.y, 0u, d);
}

// Sample i's number of dimension dim at a pixel: an independent uniform number, rotated by the
// pixel's blue-noise value of that dimension (fast_path_tracer.md, "Estimator").
float random_of(uvec2 pixel, uint sampleIndex, uint dim) {
    const uint h = pcg_hash(pixel.x ^ pcg_hash(pixel.y ^ pcg_hash(sampleIndex ^ pcg_hash(dim))));
    const float u = float(h >> 8) * (1.0 / 16777216.0) + pixelRotation[dim];
    return min(fract(u), 0.99999994);
}

// One path from the primary surface: the light arriving there weighted by cos / pi, so that the
// surface returns albedo times this (fast_path_tracer.md, "Estimator").
vec3 trace_path(uvec2 pixel, uint sampleIndex, Hit primary, uint tileRecord) {
#if defined(ENVIRONMENT)
    const bool useEnv = globals.envMapIndex >= 0 && env_usable(envMaps[globals.envMapIndex]);
#else
    const bool useEnv = false;  // the frame names no environment map: none of its code is compiled
#endif
    EnvMapData env;
    if (useEnv) env = envMaps[globals.envMapIndex];
    vec3 sum = vec3(0.0);
    vec3 throughput = vec3(1.0);
    Hit h = primary;
    for (uint bounce = 0u; bounce < kBounces; ++bounce) {
        const uint dim = 2u + bounce * 4u;
        // Light records.
        sum += throughput * lights_term(h.position, h.normal, h.faceNormal);
        // The environment, drawn from its distribution (the tile's at the primary surface).
        const uint record = bounce == 0u ? tileRecord : kNone;
        if (useEnv) {
            uvec2 bin;
            float probability;
            const vec3 l = env_sample(env, record,
                                      vec2(random_of(pixel, sampleIndex, dim + 2u), random_of(pixel, sampleIndex, dim + 3u)),
                                      bin, probability);
            const float NdotL = dot(h.normal, l);
            // The density of l is its bin's probability: the drawn one, read again only where the
            // direction's way back to the square lands in a neighbouring bin.
            const vec2 uv = env_square(env, l);
            if (env_square_bin(uv) != bin) probability = env_bin_probability_of(env, record, uv);
            const float pdf = probability / kEnvBinSolidAngle;
            if (NdotL > 0.0 && dot(h.faceNormal, l) > 0.0 && pdf > 0.0 &&
                !occluded(offset_origin(h.position, h.faceNormal, l), l, kRayRange)) {
                const float bsdfPdf = NdotL / kPi;
                sum += throughput * env_radiance_at(env, uv) * (NdotL / kPi) / pdf * power_heuristic(pdf, bsdfPdf);
            }
        }
        // The next surface, by the cosine lobe.
        vec3 dir = cosine_direction(h.normal, vec2(random_of(pixel, sampleIndex, dim),
                                                   random_of(pixel, sampleIndex, dim + 1u)));
        // A shading normal tilted from the face can send the direction under it: mirrored across
        // the face's plane, it keeps the energy the lobe would otherwise lose.
        const float under = dot(dir, h.faceNormal);
        if (under <= 0.0) dir = normalize(dir - 2.0 * under * h.faceNormal + h.faceNormal * 1e-4);
        Hit next;
        if (!trace_ray(offset_origin(h.position, h.faceNormal, dir), dir, next)) {
            if (useEnv) {
                const float bsdfPdf = max(dot(h.normal, dir), 0.0) / kPi;
                const vec2 uv = env_square(env, dir);
                sum += throughput * env_radiance_at(env, uv) *
                       power_heuristic(bsdfPdf, env_bin_probability_of(env, record, uv) / kEnvBinSolidAngle);
            }
            break;
        }
        sum += throughput * next.emission;
        throughput *= next.albedo;
        if (all(equal(throughput, vec3(0.0)))) break;
        h = next;
    }
    return sum;
}
#endif  // TRACE

// ---- Programs ----

#if defined(INIT_ARGS)
// Four records (x, y, z) in each buffer: no groups yet, y = z = 1; no tile listed for any pass.
void main() {
    for (uint i = 0u; i < 4u; ++i) {
        tiles[i] = 0u;
        args0[i * 3u] = 0u;
        args0[i * 3u + 1u] = 1u;
        args0[i * 3u + 2u] = 1u;
        args1[i * 3u] = 0u;
        args1[i * 3u + 1u] = 1u;
        args1[i * 3u + 2u] = 1u;
    }
}

#elif defined(CLASSIFY_TILES)
// A tile is listed when one of its pixels inside the camera's region shows geometry.
void main() {
    if (gl_LocalInvocationIndex == 0u) sharedFlag = 0u;
    barrier();
    const uvec2 pixel = gl_GlobalInvocationID.xy;
    const uvec2 size = camera_size();
    if (all(lessThan(pixel, size))) {
        bool geometry = false;
        for (int s = 0; s < int(max(pc.words[0], 1u)); ++s)
            geometry = geometry || visibility_at(ivec2(pixel), s) != kNoVisibility;
        if (geometry) atomicOr(sharedFlag, 1u);
    }
    barrier();
    if (gl_LocalInvocationIndex == 0u && sharedFlag != 0u) {
        const uint slot = atomicAdd(tiles[0], 1u);
        tiles[kTileListHead + slot] = gl_WorkGroupID.x | (gl_WorkGroupID.y << 16);
        QEL_LIST_TILE(args, 0u, slot);
    }
}

#elif defined(SIGNAL)
// Tiles that still show geometry go on to the next pass (fast_path_tracer.md, "Tiles").
void main() {
    const uint pass = pc.words[0];
    const uint position = listed_position(tiles[pass]);
    if (position == kNone) return;  // the whole group: no barrier is left waiting
    const uint tileWord = tiles[pc.words[1] + position];
    const uvec2 pixel = tile_of(tileWord) * kTileSide + gl_LocalInvocationID.xy;
    if (gl_LocalInvocationIndex == 0u) sharedFlag = 0u;
    barrier();
    if (all(lessThan(pixel, camera_size()))) {
        const float depth = texelFetch(_DepthTexture, ivec2(pixel), 0).r;
        const vec3 signal = texelFetch(_SignalBuffer, ivec2(pixel), 0).rgb;
        // A pixel whose accumulated light is not finite can gain nothing from more samples.
        if (depth < 1.0 && !any(isnan(signal)) && !any(isinf(signal))) atomicOr(sharedFlag, 1u);
    }
    barrier();
    if (gl_LocalInvocationIndex == 0u && sharedFlag != 0u) {
        const uint slot = atomicAdd(tiles[pass + 1u], 1u);
        tiles[pc.words[4] + slot] = tileWord;
        QEL_LIST_TILE(args, (pass + 1u) * 3u, slot);
    }
}

#elif defined(TILE_CDF)
// Each tile's distribution over the 64 cells of the environment's CDF: the map's cell weight
// times (0.1 + max(0, cos)) between the cell's centre direction and the mean normal of the
// tile's surfaces; one thread per cell.
shared vec3 normalSum[64];
shared float cellWeight[64];

void main() {
    const uint position = listed_position(tiles[0]);
    if (position == kNone) return;  // the whole group: no barrier is left waiting
    const uint tileWord = tiles[kTileListHead + position];
    const uvec2 tile = tile_of(tileWord);
    const uint tilesX = pc.words[0];
    const uint record = (tile.y * tilesX + tile.x) * kTileRecordWords;
    const uint t = gl_LocalInvocationIndex;
    const uvec2 pixel = tile * kTileSide + gl_LocalInvocationID.xy;
    vec3 n = vec3(0.0);
    if (all(lessThan(pixel, camera_size())) && visibility_at(ivec2(pixel), 0) != kNoVisibility)
        n = gbuffer0_normal(gbuffer0_at(ivec2(pixel)));
    normalSum[t] = n;
    barrier();
    const bool useEnv = globals.envMapIndex >= 0 && env_usable(envMaps[globals.envMapIndex]);
    vec3 mean = vec3(0.0);
    for (uint i = 0u; i < 64u; ++i) mean += normalSum[i];
    mean = dot(mean, mean) > 1e-12 ? normalize(mean) : vec3(0.0, 1.0, 0.0);
    float w = 0.0;
    if (useEnv) {
        const EnvMapData env = envMaps[globals.envMapIndex];
        const uint base = env.cdfIndex * IBL_CDF_ELEMENTS;
        const vec2 centre = (vec2(t % 8u, t / 8u) + 0.5) / 8.0;
        const vec3 m = env_direction(env, mean);  // the mean normal in map space
        w = cdf_probability(base, t) * (0.1 + max(0.0, dot(ibl_square_to_direction(centre), m)));
    }
    cellWeight[t] = w;
    barrier();
    if (t == 0u) {
        float total = 0.0;
        for (uint i = 0u; i < 64u; ++i) total += cellWeight[i];
        float running = 0.0;
        uint previous = 0u;
        for (uint i = 0u; i < 64u; i += 2u) {
            uint pair[2];
            for (uint k = 0u; k < 2u; ++k) {
                running += cellWeight[i + k];
                // A table of zero weight is uniform.
                const uint c = total > 0.0 ? uint(round(running / total * 65535.0)) : ((i + k + 1u) * 65535u) / 64u;
                pair[k] = max(c, previous);
                previous = pair[k];
            }
            if (i == 62u) pair[1] = 65535u;
            tileRecords[record + i / 2u] = pair[0] | (pair[1] << 16);
        }
        tileRecords[record + 32u] = pack_normal_oct(mean);
        tileRecords[record + 33u] = floatBitsToUint(total);
        tileRecords[record + 34u] = useEnv ? 1u : 0u;
        tileRecords[record + 35u] = 0u;
    }
}

#elif defined(TRACE)
// Pass passIndex adds its samples to the running mean in the colour target.
void main() {
    const uint pass = pc.words[0];
    // The group at position g traces tile work_order_item(g) of the pass's list: every thread's run
    // of groups spans the image.
    const uint listed = tiles[pass];
    const uint position = listed_position(listed);
    if (position == kNone) return;
    const uint tileWord = tiles[pc.words[1] + work_order_item(position, listed)];
    const uvec2 tile = tile_of(tileWord);
    const uvec2 pixel = tile * kTileSide + gl_LocalInvocationID.xy;
    const GPUCamera cam = cameras[QEL_FRAME_CAMERA_SLOT];
    const uvec2 size = uvec2(cam.size & 0xFFFFu, cam.size >> 16);
    if (any(greaterThanEqual(pixel, size))) return;
    const uint word = visibility_at(ivec2(pixel), 0);
    if (word == kNoVisibility) return;

    const uint spp = max(cam.samplesFrame & 0xFFFFu, 1u);
    const uint perPass = pc.words[3];
    const uint done = pass * perPass;
    if (done >= spp) return;
    const uint count = min(perPass, spp - done);

    // The primary surface: the visibility word's triangle, met by the camera ray through the
    // pixel's centre; its shading normal from the G-buffer.
    const uint slot = word >> 6, tri = word & 63u;
    uint idx[3];
    vec3 p[3];
    triangle_corners(slot, tri, idx, p);
    const vec3 d = camera_ray(cam, vec2(pixel) + 0.5);
    Hit primary = surface_at(slot, tri, plane_barycentrics(p, cam.position, d), d);
    const vec3 n = gbuffer0_normal(gbuffer0_at(ivec2(pixel)));
    primary.normal = dot(n, primary.faceNormal) > 0.0 ? n : primary.faceNormal;
    const uint tileRecord = tile.y * pc.words[2] + tile.x;

    // Frame f's samples are numbers f spp onwards of the pixel's sequence: frames (and a batch's
    // environments, each its own frame) draw fresh ones.
    const uint first = (cam.samplesFrame >> 16) * spp + done;
    load_rotations(pixel);
    vec3 sum = vec3(0.0);
    for (uint s = 0u; s < count; ++s) sum += trace_path(pixel, first + s, primary, tileRecord);
    const vec3 previous = done > 0u ? imageLoad(_ColorTextureRW, ivec2(pixel)).rgb : vec3(0.0);
    const vec3 mean = (previous * float(done) + sum) / float(done + count);
    imageStore(_ColorTextureRW, ivec2(pixel), vec4(b10g11r11_round(mean), 1.0));
}

#elif defined(SHADE)
#if SAMPLE_CODE == 0
uvec2 gbuffer0_sample(ivec2 p, int s) { return texelFetch(_GBuffer0Texture, p, 0).xy; }
uint gbuffer1_sample(ivec2 p, int s) { return texelFetch(_GBuffer1Texture, p, 0).x; }
#else
uvec2 gbuffer0_sample(ivec2 p, int s) { return texelFetch(_GBuffer0TextureMS, p, s).xy; }
uint gbuffer1_sample(ivec2 p, int s) { return texelFetch(_GBuffer1TextureMS, p, s).x; }
#endif
// The primary surfaces return emission plus albedo times the traced light; with several samples
// the surfaces of the covered samples are averaged. Pixels without geometry keep the sky.
void main() {
    const uvec2 pixel = gl_GlobalInvocationID.xy;
    if (any(greaterThanEqual(pixel, camera_size()))) return;
    const vec3 traced = imageLoad(_ColorTextureRW, ivec2(pixel)).rgb;
    vec3 sum = vec3(0.0);
    uint covered = 0u;
    for (int s = 0; s < int(max(pc.words[0], 1u)); ++s) {
        if (visibility_at(ivec2(pixel), s) == kNoVisibility) continue;
        const uvec2 g0 = gbuffer0_sample(ivec2(pixel), s);
        sum += unpack_rgb9e5(gbuffer1_sample(ivec2(pixel), s)) + gbuffer0_albedo(g0) * traced;
        ++covered;
    }
    if (covered == 0u) return;
    imageStore(_ColorTextureRW, ivec2(pixel), vec4(b10g11r11_round(sum / float(covered)), 1.0));
}
#endif
