#version 460
// Environment maps: the radiance map from a lat-long or cube source (RADIANCE_2D,
// RADIANCE_CUBE), its mip chain (RADIANCE_MIPS), the importance-sampling table (CDF_PASS1 per
// cell, CDF_PASS2 over the cells), the prefiltered levels (PREFILTER) and the diffuse SH
// (SH_PROJECTION). Layouts and mappings: ibl_mapping.glsl.
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#include "bindings.glsl"
#include "ibl_mapping.glsl"

#if defined(RADIANCE_2D) || defined(RADIANCE_CUBE)
layout(local_size_x = 8, local_size_y = 8) in;
layout(push_constant) uniform PushConstants { uint W; float invW; } pc;
#if defined(RADIANCE_2D)
layout(set = 0, binding = 0) uniform texture2D _InputTex2D;
#else
layout(set = 0, binding = 0) uniform textureCube _InputTexCube;
#endif
QEL_SAMPLER(1, _LinearWrapSampler)
layout(set = 0, binding = 2, std430) buffer _OutputBufferRW { uvec2 texels[]; };

void main() {
    uvec2 id = gl_GlobalInvocationID.xy;
    if (id.x >= pc.W || id.y >= pc.W) return;
    vec3 d = ibl_square_to_direction((vec2(id) + 0.5) * pc.invW);
#if defined(RADIANCE_2D)
    // The wrapping sampler joins the image's left and right edges, which meet on the sphere, but
    // would join its top and bottom rows too, the two poles: v stays between the first and the
    // last row's centres.
    vec2 uv = ibl_direction_to_longlat(d);
    float halfRow = 0.5 / float(textureSize(_InputTex2D, 0).y);
    uv.y = clamp(uv.y, halfRow, 1.0 - halfRow);
    vec4 c = textureLod(sampler2D(_InputTex2D, _LinearWrapSampler), uv, 0.0);
#else
    vec4 c = textureLod(samplerCube(_InputTexCube, _LinearWrapSampler), d, 0.0);
#endif
    texels[id.y * pc.W + id.x] = uvec2(packHalf2x16(c.xy), packHalf2x16(vec2(c.z, 1.0)));
}

#elif defined(RADIANCE_MIPS)
// Each thread owns a 4 x 4 block of level 1, 2 x 2 of level 2 and one texel of every coarser
// level that exists at its position: every level is averaged straight from level 0.
layout(local_size_x = 8, local_size_y = 8) in;
layout(push_constant) uniform PushConstants { uint W; } pc;
layout(set = 0, binding = 0, std430) buffer _OutputBufferRW { uvec2 texels[]; };

vec4 load_texel(uint index) {
    uvec2 t = texels[index];
    return vec4(unpackHalf2x16(t.x), unpackHalf2x16(t.y));
}

void average_texel(uint level, uint x, uint y) {
    uint W = pc.W;
    uint S = max(1u, W >> level);
    if (x >= S || y >= S) return;
    uint x0 = x * W / S, x1 = max(x0 + 1u, (x + 1u) * W / S);
    uint y0 = y * W / S, y1 = max(y0 + 1u, (y + 1u) * W / S);
    vec4 sum = vec4(0.0);
    for (uint j = y0; j < y1; ++j) {
        for (uint i = x0; i < x1; ++i) sum += load_texel(j * W + i);
    }
    vec4 c = sum / float((x1 - x0) * (y1 - y0));
    texels[ibl_level_offset(W, level) + y * S + x] = uvec2(packHalf2x16(c.xy), packHalf2x16(c.zw));
}

void main() {
    uvec2 id = gl_GlobalInvocationID.xy;
    for (uint j = 0u; j < 4u; ++j) {
        for (uint i = 0u; i < 4u; ++i) average_texel(1u, id.x * 4u + i, id.y * 4u + j);
    }
    for (uint j = 0u; j < 2u; ++j) {
        for (uint i = 0u; i < 2u; ++i) average_texel(2u, id.x * 2u + i, id.y * 2u + j);
    }
    for (uint level = 3u; level < IBL_MIP_COUNT; ++level) average_texel(level, id.x, id.y);
}

#elif defined(CDF_PASS1)
// One work group per cell, one thread per bin.
layout(local_size_x = 16, local_size_y = 16) in;
layout(push_constant) uniform PushConstants { uint level; } pc;
layout(set = 0, binding = 0) uniform texture2D _InputTexture;
layout(set = 0, binding = 1, std430) buffer _CDFBufferRW { uint16_t cdf[]; };
layout(set = 0, binding = 2, std430) buffer _CellTotalsBufferRW { float cellTotals[]; };

shared float weights[16][16];
shared float rowTotals[16];

uint16_t cumulative(float partial, float total, uint index, uint count) {
    float fraction = total > 0.0 ? partial / total : float(index + 1u) / float(count);
    return uint16_t(index + 1u == count ? 65535u : min(65535u, uint(fraction * 65535.0 + 0.5)));
}

void main() {
    uint cell = gl_WorkGroupID.x;
    uvec2 local = gl_LocalInvocationID.xy;
    uvec2 bin = uvec2(cell % 8u, cell / 8u) * 16u + local;
    uint S = uint(textureSize(_InputTexture, int(pc.level)).x);
    ivec2 texel = ivec2(bin * S / IBL_CDF_GRID);
    weights[local.y][local.x] = max(0.0, ibl_luminance(texelFetch(_InputTexture, texel, int(pc.level)).rgb));
    barrier();

    uint base = IBL_CDF_CELL_BASE + cell * IBL_CDF_CELL_STRIDE;
    if (local.x == 0u) {
        uint r = local.y;
        float total = 0.0;
        for (uint x = 0u; x < 16u; ++x) total += weights[r][x];
        float partial = 0.0;
        for (uint x = 0u; x < 16u; ++x) {
            partial += weights[r][x];
            cdf[base + 16u + r * 16u + x] = cumulative(partial, total, x, 16u);
        }
        rowTotals[r] = total;
    }
    barrier();
    if (local.x == 0u && local.y == 0u) {
        float total = 0.0;
        for (uint r = 0u; r < 16u; ++r) total += rowTotals[r];
        float partial = 0.0;
        for (uint r = 0u; r < 16u; ++r) {
            partial += rowTotals[r];
            cdf[base + r] = cumulative(partial, total, r, 16u);
        }
        cellTotals[cell] = total;
    }
}

#elif defined(CDF_PASS2)
layout(local_size_x = 1) in;
layout(set = 0, binding = 0, std430) buffer _CDFBufferRW { uint16_t cdf[]; };
layout(set = 0, binding = 1, std430) buffer _CellTotalsBufferRW { float cellTotals[]; };

void main() {
    float total = 0.0;
    for (uint c = 0u; c < IBL_CDF_CELLS; ++c) total += cellTotals[c];
    float partial = 0.0;
    for (uint c = 0u; c < IBL_CDF_CELLS; ++c) {
        partial += cellTotals[c];
        float fraction = total > 0.0 ? partial / total : float(c + 1u) / float(IBL_CDF_CELLS);
        cdf[c] = uint16_t(c + 1u == IBL_CDF_CELLS ? 65535u : min(65535u, uint(fraction * 65535.0 + 0.5)));
    }
    uint mean = floatBitsToUint(total / float(IBL_CDF_GRID * IBL_CDF_GRID));
    cdf[IBL_CDF_MEAN_ELEMENT] = uint16_t(mean & 0xFFFFu);
    cdf[IBL_CDF_MEAN_ELEMENT + 1] = uint16_t(mean >> 16);
    for (uint i = IBL_CDF_MEAN_ELEMENT + 2; i < IBL_CDF_ELEMENTS; ++i) cdf[i] = uint16_t(0u);
}

#elif defined(PREFILTER)
// GGX prefiltering with the normal and view along the texel's direction: IBL_PREFILTER_SAMPLES
// half vectors per texel from the blue-noise sequence, each light direction read at the input
// level whose texel solid angle matches the sample's (filtered importance sampling).
#define LDBN_FIRST_BINDING 4
#include "ldbn.glsl"
layout(local_size_x = 8, local_size_y = 8) in;
layout(push_constant) uniform PushConstants { uint A; uint level; uint offset; } pc;
layout(set = 0, binding = 0) uniform texture2D _InputTexture;
layout(set = 0, binding = 1, std430) readonly buffer _EnvMapCDFBuffer { uint16_t envCdf[]; };
QEL_SAMPLER(2, _LinearSampler)
layout(set = 0, binding = 3, std430) buffer _OutputH4BufferRW { uvec2 texels[]; };

void main() {
    uvec2 id = gl_GlobalInvocationID.xy;
    if (id.x >= pc.A || id.y >= pc.A) return;
    vec3 N = ibl_square_to_direction((vec2(id) + 0.5) / float(pc.A));
    float roughness = float(pc.level) / float(IBL_MIP_COUNT - 1);
    float a = roughness * roughness;
    vec3 up = abs(N.y) < 0.999 ? vec3(0.0, 1.0, 0.0) : vec3(1.0, 0.0, 0.0);
    vec3 T = normalize(cross(up, N));
    vec3 B = cross(N, T);
    uint W = uint(textureSize(_InputTexture, 0).x);
    float texelSolidAngle = 4.0 * IBL_PI / float(W * W);
    float maxLod = float(textureQueryLevels(sampler2D(_InputTexture, _LinearSampler)) - 1);

    vec3 sum = vec3(0.0);
    float weight = 0.0;
    for (uint s = 0u; s < IBL_PREFILTER_SAMPLES; ++s) {
        float u1 = ldbn_sample(id.x, id.y, s, 0u), u2 = ldbn_sample(id.x, id.y, s, 1u);
        float cosTheta = sqrt((1.0 - u1) / (1.0 + (a * a - 1.0) * u1));
        float sinTheta = sqrt(max(0.0, 1.0 - cosTheta * cosTheta));
        float phi = 2.0 * IBL_PI * u2;
        vec3 H = T * (sinTheta * cos(phi)) + B * (sinTheta * sin(phi)) + N * cosTheta;
        vec3 L = 2.0 * dot(N, H) * H - N;
        float NdotL = dot(N, L);
        if (NdotL <= 0.0) continue;
        float d = (cosTheta * cosTheta) * (a * a - 1.0) + 1.0;
        float D = a * a / (IBL_PI * d * d);
        float pdf = D / 4.0;  // N = V: pdf(L) = D(H) cosTheta / (4 dot(V, H)) = D / 4
        float sampleSolidAngle = 1.0 / (float(IBL_PREFILTER_SAMPLES) * max(pdf, 1e-6));
        float lod = a == 0.0 ? 0.0 : clamp(0.5 * log2(sampleSolidAngle / texelSolidAngle) + 1.0, 0.0, maxLod);
        vec3 c = textureLod(sampler2D(_InputTexture, _LinearSampler), ibl_direction_to_square(L), lod).rgb;
        sum += c * NdotL;
        weight += NdotL;
    }
    vec3 c = weight > 0.0 ? sum / weight : vec3(0.0);
    texels[pc.offset + id.y * pc.A + id.x] = uvec2(packHalf2x16(c.xy), packHalf2x16(vec2(c.z, 1.0)));
}

#elif defined(SH_PROJECTION)
// One work group: each thread sums the projection over its share of the 128 x 128 bins of the
// CDF level (all of one solid angle), then the sums are reduced.
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) uniform texture2D _InputTexture;
layout(set = 0, binding = 1, std430) readonly buffer _EnvMapCDFBuffer { uint16_t envCdf[]; };
QEL_SAMPLER(2, _LinearSampler)
layout(set = 0, binding = 3, std430) buffer _OutputH3BufferRW { uint16_t sh[]; };

shared vec3 partial[64][9];

void main() {
    uint t = gl_LocalInvocationID.x;
    uint mips = uint(textureQueryLevels(sampler2D(_InputTexture, _LinearSampler)));
    uint level = ibl_cdf_level(uint(textureSize(_InputTexture, 0).y), mips);
    uint S = uint(textureSize(_InputTexture, int(level)).x);
    vec3 acc[9];
    for (uint k = 0u; k < 9u; ++k) acc[k] = vec3(0.0);
    for (uint b = t; b < IBL_CDF_GRID * IBL_CDF_GRID; b += 64u) {
        uvec2 bin = uvec2(b % IBL_CDF_GRID, b / IBL_CDF_GRID);
        vec3 c = texelFetch(_InputTexture, ivec2(bin * S / IBL_CDF_GRID), int(level)).rgb;
        vec3 d = ibl_square_to_direction((vec2(bin) + 0.5) / float(IBL_CDF_GRID));
        float Y[9];
        ibl_sh_basis(d, Y);
        for (uint k = 0u; k < 9u; ++k) acc[k] += c * Y[k];
    }
    for (uint k = 0u; k < 9u; ++k) partial[t][k] = acc[k];
    barrier();
    if (t < 9u) {
        vec3 sum = vec3(0.0);
        for (uint i = 0u; i < 64u; ++i) sum += partial[i][t];
        sum *= 4.0 * IBL_PI / float(IBL_CDF_GRID * IBL_CDF_GRID);
        // A coefficient is at most sqrt(4 pi) times the largest radiance: a map stored scaled
        // keeps it within the halves, but one within the half range whose radiance is some 18,000
        // over much of the sphere would pass 65504; it is held at the largest half, not infinite.
        sum = clamp(sum, vec3(-65504.0), vec3(65504.0));
        sh[t * 3u + 0u] = uint16_t(packHalf2x16(vec2(sum.x, 0.0)) & 0xFFFFu);
        sh[t * 3u + 1u] = uint16_t(packHalf2x16(vec2(sum.y, 0.0)) & 0xFFFFu);
        sh[t * 3u + 2u] = uint16_t(packHalf2x16(vec2(sum.z, 0.0)) & 0xFFFFu);
    }
}
#endif
