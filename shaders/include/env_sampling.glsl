// Drawing directions from an environment map's distribution ("_EnvMapCDFBuffer", the table laid
// out in ibl_mapping.glsl) and the density of a direction under it, for the path tracers. The
// including program includes env_map_data.glsl, ibl_mapping.glsl and raster_common.glsl first and declares the table's
// words as `envCdfWords[]` (std430 uint, two 16-bit elements to a word). With ENV_SAMPLING_RADIANCE
// defined (and "_BindlessTextures2D", "_BindlessSamplers" declared) it also reads the radiance, and
// with ENV_SUB_TABLE as well draws from the distribution refined by the squares of each bin
// (env_sub_squares.glsl, whose table the program declares as `envSubWeights[]`).
//
// A direction is drawn by picking a cell from a cell table (the map's own, or a table of the
// including program's), then a row and a bin of the cell from the map's tables, then a uniform
// point of the bin on the square; the mapping is equal-area, so its density over directions is
// p_cell p_row p_bin / (4 pi / 128^2), each probability read from the 16-bit tables.
#ifndef QEL_ENV_SAMPLING_GLSL
#define QEL_ENV_SAMPLING_GLSL

// Element i of the table at element `base` of the CDF buffer.
uint cdf_element(uint base, uint i) {
    const uint e = base + i;
    return (envCdfWords[e >> 1] >> ((e & 1u) * 16u)) & 0xFFFFu;
}
// The probability of entry i of a cumulative 16-bit table.
float cdf_probability(uint base, uint i) {
    const uint lo = i == 0u ? 0u : cdf_element(base, i - 1u);
    return float(cdf_element(base, i) - min(lo, cdf_element(base, i))) / 65535.0;
}

bool env_usable(EnvMapData env) {
    return env.radianceTexture != 0xFFFFFFFFu && env.samplerIndex != 0xFFFFFFFFu && env.cdfIndex != 0xFFFFFFFFu;
}

// Picks an entry of a cumulative 16-bit table of `count` entries by u in [0, 1): the first entry
// whose cumulative weight exceeds u * 65535, so entries of zero probability are never picked (binary
// search: the tables are non-decreasing). `element` names a function-like macro reading entry i.
#define QEL_CDF_PICK(result, count, u, element)   \
    {                                             \
        const uint target_ = uint((u) * 65535.0); \
        uint lo_ = 0u, hi_ = (count) - 1u;        \
        while (lo_ < hi_) {                       \
            const uint mid_ = (lo_ + hi_) / 2u;   \
            if (element(mid_) > target_) {        \
                hi_ = mid_;                       \
            } else {                              \
                lo_ = mid_ + 1u;                  \
            }                                     \
        }                                         \
        result = lo_;                             \
    }

uint cdf_pick(uint base, uint count, float u) {
    uint picked;
#define QEL_CDF_AT(i) cdf_element(base, i)
    QEL_CDF_PICK(picked, count, u, QEL_CDF_AT)
#undef QEL_CDF_AT
    return picked;
}

// Where u falls inside an entry that starts at `lo` with probability `p`, in [0, 1).
float cdf_rescale(float u, float lo, float p) { return clamp((u - lo) / max(p, 1e-9), 0.0, 0.999999); }

// The map-space direction of a world direction (env_direction) and back.
vec3 env_world_direction(EnvMapData env, vec3 m) {
    const float a = unpackHalf2x16(env.intensityRotation).y;
    const float c = cos(a), s = sin(a);
    return vec3(m.x * c + m.z * s, m.y, -m.x * s + m.z * c);
}

const float kEnvBinSolidAngle = 4.0 * IBL_PI / float(IBL_CDF_GRID * IBL_CDF_GRID);

uint env_cdf_base(EnvMapData env) { return env.cdfIndex * IBL_CDF_ELEMENTS; }

// The point of the map's square of world direction d, and the bin of the table it falls in.
vec2 env_square(EnvMapData env, vec3 d) { return ibl_direction_to_square(env_direction(env, d)); }
uvec2 env_square_bin(vec2 uv) { return min(uvec2(uv * float(IBL_CDF_GRID)), uvec2(IBL_CDF_GRID - 1)); }

// The cell of the direction at square point uv and the probability of its bin inside the cell (row
// times bin).
float env_bin_probability_at(EnvMapData env, vec2 uv, out uint cell) {
    const uvec2 bin = env_square_bin(uv);
    const uvec2 cellXY = bin / IBL_CDF_CELL_SIDE;
    cell = cellXY.y * 8u + cellXY.x;
    const uvec2 inner = bin % IBL_CDF_CELL_SIDE;
    const uint cellBase = env_cdf_base(env) + IBL_CDF_CELL_BASE + cell * IBL_CDF_CELL_STRIDE;
    return cdf_probability(cellBase, inner.y) * cdf_probability(cellBase + 16u + inner.y * 16u, inner.x);
}

// A bin of cell `cell` drawn by the map's row and bin tables with u in [0, 1)^2 (u.x picks the row
// and the height in the bin, u.y the bin and the position across it), with the point drawn inside
// it (`inBin`, in [0, 1)^2) and the probability of the bin inside the cell (`inCell`).
uvec2 env_bin_in_cell(EnvMapData env, uint cell, vec2 u, out vec2 inBin, out float inCell) {
    const uint cellBase = env_cdf_base(env) + IBL_CDF_CELL_BASE + cell * IBL_CDF_CELL_STRIDE;
    const uint row = cdf_pick(cellBase, 16u, u.x);
    const uint col = cdf_pick(cellBase + 16u + row * 16u, 16u, u.y);
    const float colLo = col == 0u ? 0.0 : float(cdf_element(cellBase + 16u + row * 16u, col - 1u)) / 65535.0;
    const float colP = cdf_probability(cellBase + 16u + row * 16u, col);
    const float uy = cdf_rescale(u.y, colLo, colP);
    const float rowLo = row == 0u ? 0.0 : float(cdf_element(cellBase, row - 1u)) / 65535.0;
    const float rowP = cdf_probability(cellBase, row);
    const float uz = cdf_rescale(u.x, rowLo, rowP);
    inCell = rowP * colP;
    inBin = vec2(uy, uz);
    return uvec2(cell % 8u, cell / 8u) * IBL_CDF_CELL_SIDE + uvec2(col, row);
}

// The world direction of the point `inBin` of bin `bin`.
vec3 env_bin_direction(EnvMapData env, uvec2 bin, vec2 inBin) {
    const vec2 square = (vec2(bin) + inBin) / float(IBL_CDF_GRID);
    return env_world_direction(env, ibl_square_to_direction(square));
}

// A bin drawn from the map's own table with u in [0, 1)^2, the point drawn inside it and its
// probability p_cell p_row p_bin.
uvec2 env_pick_bin(EnvMapData env, vec2 u, out vec2 inBin, out float probability) {
    const uint base = env_cdf_base(env);
    const uint cell = cdf_pick(base, 64u, u.x);
    const float cellLo = cell == 0u ? 0.0 : float(cdf_element(base, cell - 1u)) / 65535.0;
    const float cellP = cdf_probability(base, cell);
    float inCell;
    const uvec2 bin = env_bin_in_cell(env, cell, vec2(cdf_rescale(u.x, cellLo, cellP), u.y), inBin, inCell);
    probability = cellP * inCell;
    return bin;
}

// The power heuristic's weight of a technique of density a beside one of density b (multiple
// importance sampling of two techniques, one sample each).
float power_heuristic(float a, float b) { return a * a / max(a * a + b * b, 1e-30); }

#if defined(ENV_SAMPLING_RADIANCE)
// The radiance arriving along world direction d (whose square point is uv): level 0 of the radiance
// map times the environment's intensity and tint.
vec3 env_radiance_at(EnvMapData env, vec2 uv) {
    return bindless_2d_lod_uniform(env.radianceTexture, env.samplerIndex, uv, 0.0).rgb * env_scale(env);
}
vec3 env_radiance(EnvMapData env, vec3 d) { return env_radiance_at(env, env_square(env, d)); }

#include "env_sub_squares.glsl"

#if defined(ENV_SUB_TABLE)  // the including program declares the frame's table as envSubWeights[]
// A world direction drawn from the map's distribution refined by the squares (u in [0, 1)^3), and
// its density: the table's bin, then a square by its weight, then a uniform point of the square.
// The squares' weights are read from the frame's table (`envSubWeights[]`, env_sub_squares.glsl).
vec3 env_sample_fine(EnvMapData env, vec3 u, out float pdf) {
    vec2 inBin;
    float probability;
    const uvec2 bin = env_pick_bin(env, u.xy, inBin, probability);
    const uint k = env_sub_side(env);
    const uint record = env_sub_record(bin);
    const float total = envSubWeights[record + kEnvSubTotal];
    uint sub = 0u;
    float target = u.z * total;
    while (sub + 1u < k * k && target >= envSubWeights[record + sub]) target -= envSubWeights[record + sub++];
    pdf = probability * (envSubWeights[record + sub] / total) * float(k * k) / kEnvBinSolidAngle;
    return env_bin_direction(env, bin, (vec2(sub % k, sub / k) + inBin) / float(k));
}

// The density of world direction d under env_sample_fine.
float env_pdf_fine(EnvMapData env, vec3 d) {
    const vec2 uv = env_square(env, d);
    const vec2 grid = uv * float(IBL_CDF_GRID);
    const uvec2 bin = env_square_bin(uv);
    const uint k = env_sub_side(env);
    const uvec2 subXY = min(uvec2((grid - vec2(bin)) * float(k)), uvec2(k - 1u));
    const uint record = env_sub_record(bin);
    uint cell;
    const float inCell = env_bin_probability_at(env, uv, cell);
    return cdf_probability(env_cdf_base(env), cell) * inCell *
           (envSubWeights[record + subXY.y * k + subXY.x] / envSubWeights[record + kEnvSubTotal]) * float(k * k) /
           kEnvBinSolidAngle;
}
#endif
#endif

#endif
