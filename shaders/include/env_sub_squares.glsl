// Finer than an environment map's table (env_sampling.glsl): each bin split into k x k equal
// squares, k = clamp(side / 128, 1, 4) for a radiance map of that side, weighted by the luminance
// of the radiance at their centres plus a twentieth of their mean (so that no square of a bin with
// light is left out). A small sun covers part of a bin: drawn from the bin alone, the directions
// beside it would carry nothing.
//
// env_sub_weights.comp writes the weights of every bin of the frame's map into a table of
// kEnvSubRecord floats a bin, bins row by row (the bin's weights row by row, then their sum at
// kEnvSubTotal), which the reference path tracer then reads in place of k x k texels a drawn or
// weighed direction. The including program includes env_map_data.glsl, ibl_mapping.glsl and
// bindless_2d.glsl first. C++ reads the record's size (ENV_SUB_RECORD_FLOATS).
#ifndef QEL_ENV_SUB_SQUARES_GLSL
#define QEL_ENV_SUB_SQUARES_GLSL

#define ENV_SUB_MAX 4
#define ENV_SUB_RECORD_FLOATS (ENV_SUB_MAX * ENV_SUB_MAX + 1)

#ifdef GL_core_profile
const uint kEnvSubMax = ENV_SUB_MAX;
const uint kEnvSubTotal = kEnvSubMax * kEnvSubMax;
const uint kEnvSubRecord = ENV_SUB_RECORD_FLOATS;

// The first float of bin `bin`'s record in the table.
uint env_sub_record(uvec2 bin) { return (bin.y * IBL_CDF_GRID + bin.x) * kEnvSubRecord; }

// k: the squares across a bin of the map.
uint env_sub_side(EnvMapData env) {
    const int side = bindless_2d_size(env.radianceTexture, env.samplerIndex, 0).x;
    return clamp(uint(side) / IBL_CDF_GRID, 1u, kEnvSubMax);
}

// The weights of bin `bin`'s k x k squares (row by row) and their sum.
float env_sub_weights(EnvMapData env, uvec2 bin, uint k, out float weights[kEnvSubMax * kEnvSubMax]) {
    float sum = 0.0;
    for (uint j = 0u; j < k; ++j)
        for (uint i = 0u; i < k; ++i) {
            const vec2 square = (vec2(bin) + (vec2(i, j) + 0.5) / float(k)) / float(IBL_CDF_GRID);
            const vec3 c = bindless_2d_lod_uniform(env.radianceTexture, env.samplerIndex, square, 0.0).rgb;
            weights[j * k + i] = max(ibl_luminance(c), 0.0);
            sum += weights[j * k + i];
        }
    const float floorWeight = 0.05 * sum / float(k * k) + 1e-30;
    for (uint i = 0u; i < k * k; ++i) weights[i] += floorWeight;
    return sum + floorWeight * float(k * k);
}
#endif  // GL_core_profile

#endif
