// Image-based lighting: the layouts the environment-map programs write and the renderer reads.
// The constants are plain #defines, so C++ code and tests include this file too; the functions
// below them are GLSL only.
//
// Scale: an image whose values pass the half range (65504) is stored as its values x 2^-k, k
// chosen when it is decoded to bring its largest value into [2^13, 2^14) (image_codecs.h,
// environment_scale_exponent); its radiance map, prefiltered map, CDF mean and SH keep that
// scale, which the renderer undoes by 2^k (the environment record's byte 43). k = 0 for every
// image within the half range.
//
// Radiance map: a W x W square of RGBA16F texels (W half a lat-long source's width, a cube
// source's face side, at least IBL_MIN_SIZE) holding the whole sphere through the
// equal-area octahedral mapping (Clarberg 2008, in the concentric form): every texel of a level
// covers the same solid angle, 4 pi / side^2. The pole axis is +Y: the square's centre looks
// up (+Y), its corners down (-Y); the square's u axis follows +X, v follows +Z. A lat-long
// source is read by direction at IBL_LONGLAT_U, IBL_LONGLAT_V below (its top row is the zenith),
// a cube source by direction. Seven levels, level i of side max(1, W >> i), stored one after the
// other.
//
// Lat-long images: row 0 (v = 0) is the zenith +Y, the last row the nadir -Y; u runs about +Y
// from -Z (u = 0) through +X (u = 1/4), +Z (1/2) and -X (3/4) back to -Z, so that a camera inside
// the panorama sees its left-to-right order, u growing as the camera turns right:
//   u = 1/2 + atan2(-x, z) / 2 pi      v = acos(y) / pi
// and back, with phi = 2 pi u and theta = pi v: (sin theta sin phi, cos theta, -sin theta cos phi).
// The macros below state this once for the programs and for C++ (which includes this file after
// <cmath>).
//
// Radiance mips: texel (x, y) of level i is the plain average of the level-0 texels it covers,
// [x * W / S, max(x * W / S + 1, (x + 1) * W / S)) on each axis with S = max(1, W >> i); with
// equal-area texels this is the mean radiance over its solid angle.
//
// CDF (34960 bytes, 17480 unsigned 16-bit elements): importance sampling of a fixed 128 x 128
// grid of bins over the square, read from radiance level L = clamp(floor(log2 H) - 7, 0,
// mips - 1) (bin (bx, by) takes texel (bx * S / 128, by * S / 128) of that level, S its side).
// A bin's weight is the luminance of its texel (IBL_LUMINANCE). The bins form 8 x 8 cells of
// 16 x 16 bins; cell c = cy * 8 + cx.
//   elements [0, 64)                    cell CDF: cumulative weight of cells 0 .. c, of 65535
//   elements [64 + c * 272, +16)        cell c's row CDF: cumulative weight of its rows 0 .. r
//   elements [80 + c * 272 + r * 16, +16)  row r of cell c: cumulative weight of bins 0 .. x
//   elements [17472, 17474)             mean bin weight, f32 bits (low half first)
//   elements [17474, 17480)             zero
// Every cumulative table ends at 65535; a table of zero weight is uniform. A bin's probability
// density over directions is weight / (mean weight * 4 pi).
//
// SH: nine real spherical-harmonic coefficients (bands 0 to 2, order Y00, Y1-1, Y10, Y11, Y2-2,
// Y2-1, Y20, Y21, Y22 in the usual y, z, x convention) of the radiance, each R, G, B as halves
// (54 bytes). Radiance is reconstructed as sum(c_k * Y_k(d)); the diffuse irradiance follows by
// the cosine-lobe factors pi, 2 pi / 3, pi / 4.
#ifndef QEL_IBL_MAPPING_GLSL
#define QEL_IBL_MAPPING_GLSL

#define IBL_MIP_COUNT 7
#define IBL_MIN_SIZE 64
#define IBL_CDF_GRID 128
#define IBL_CDF_CELLS 64
#define IBL_CDF_CELL_SIDE 16
#define IBL_CDF_CELL_STRIDE 272
#define IBL_CDF_CELL_BASE 64
#define IBL_CDF_MEAN_ELEMENT 17472
#define IBL_CDF_ELEMENTS 17480
#define IBL_CDF_BYTES 34960
#define IBL_SH_BYTES 54
#define IBL_PREFILTER_SAMPLES 64
#define IBL_LUMINANCE_R 0.2126
#define IBL_LUMINANCE_G 0.7152
#define IBL_LUMINANCE_B 0.0722

#define IBL_PI_LITERAL 3.14159265358979
#ifdef GL_core_profile
#define IBL_ATAN2(y, x) atan(y, x)
#define IBL_ACOS(x) acos(x)
#define IBL_SIN(x) sin(x)
#define IBL_COS(x) cos(x)
#define IBL_CLAMP_UNIT(x) clamp(x, -1.0, 1.0)
#else
#define IBL_ATAN2(y, x) std::atan2(y, x)
#define IBL_ACOS(x) std::acos(x)
#define IBL_SIN(x) std::sin(x)
#define IBL_COS(x) std::cos(x)
#define IBL_CLAMP_UNIT(x) std::fmin(std::fmax(x, -1.0), 1.0)
#endif
// Lat-long coordinate (u, v) of a unit direction (x, y, z); the direction at (u, v).
#define IBL_LONGLAT_U(x, z) (0.5 + IBL_ATAN2(-(x), (z)) / (2.0 * IBL_PI_LITERAL))
#define IBL_LONGLAT_V(y) (IBL_ACOS(IBL_CLAMP_UNIT(y)) / IBL_PI_LITERAL)
#define IBL_LONGLAT_X(u, v) (IBL_SIN(IBL_PI_LITERAL * (v)) * IBL_SIN(2.0 * IBL_PI_LITERAL * (u)))
#define IBL_LONGLAT_Y(u, v) (IBL_COS(IBL_PI_LITERAL * (v)))
#define IBL_LONGLAT_Z(u, v) (-IBL_SIN(IBL_PI_LITERAL * (v)) * IBL_COS(2.0 * IBL_PI_LITERAL * (u)))

#ifdef GL_core_profile

const float IBL_PI = 3.14159265358979;

float ibl_luminance(vec3 c) { return dot(c, vec3(IBL_LUMINANCE_R, IBL_LUMINANCE_G, IBL_LUMINANCE_B)); }

// Square [0, 1]^2 to a unit direction.
vec3 ibl_square_to_direction(vec2 p) {
    float u = 2.0 * p.x - 1.0, v = 2.0 * p.y - 1.0;
    float up = abs(u), vp = abs(v);
    float signedDistance = 1.0 - (up + vp);
    float r = 1.0 - abs(signedDistance);
    float phi = (r == 0.0 ? 1.0 : (vp - up) / r + 1.0) * IBL_PI / 4.0;
    float y = (signedDistance >= 0.0 ? 1.0 : -1.0) * (1.0 - r * r);
    float s = r * sqrt(max(0.0, 2.0 - r * r));
    float cosPhi = (u >= 0.0 ? 1.0 : -1.0) * abs(cos(phi));
    float sinPhi = (v >= 0.0 ? 1.0 : -1.0) * abs(sin(phi));
    return normalize(vec3(cosPhi * s, y, sinPhi * s));
}

// Unit direction to the square [0, 1]^2.
vec2 ibl_direction_to_square(vec3 d) {
    float x = abs(d.x), z = abs(d.z), y = abs(d.y);
    float r = sqrt(max(0.0, 1.0 - y));
    float a = max(x, z), b = min(x, z);
    b = a == 0.0 ? 0.0 : b / a;
    float phi = atan(b) * 2.0 / IBL_PI;
    if (x < z) phi = 1.0 - phi;
    float v = phi * r;
    float u = r - v;
    if (d.y < 0.0) {
        float t = u;
        u = 1.0 - v;
        v = 1.0 - t;
    }
    u = d.x < 0.0 ? -u : u;
    v = d.z < 0.0 ? -v : v;
    return vec2(u, v) * 0.5 + 0.5;
}

// Lat-long texture coordinate of a unit direction.
vec2 ibl_direction_to_longlat(vec3 d) { return vec2(IBL_LONGLAT_U(d.x, d.z), IBL_LONGLAT_V(d.y)); }

// Level i of a side-W chain starts this many texels in.
uint ibl_level_offset(uint W, uint level) {
    uint offset = 0u;
    for (uint i = 0u; i < level; ++i) {
        uint s = max(1u, W >> i);
        offset += s * s;
    }
    return offset;
}

// The radiance level the CDF is built from, for a map of height H with `mips` levels.
uint ibl_cdf_level(uint H, uint mips) {
    int level = findMSB(max(H, 1u)) - 7;
    return uint(clamp(level, 0, int(mips) - 1));
}

// Spherical-harmonic basis, bands 0 to 2.
void ibl_sh_basis(vec3 d, out float Y[9]) {
    Y[0] = 0.282095;
    Y[1] = 0.488603 * d.y;
    Y[2] = 0.488603 * d.z;
    Y[3] = 0.488603 * d.x;
    Y[4] = 1.092548 * d.x * d.y;
    Y[5] = 1.092548 * d.y * d.z;
    Y[6] = 0.315392 * (3.0 * d.z * d.z - 1.0);
    Y[7] = 1.092548 * d.x * d.z;
    Y[8] = 0.546274 * (d.x * d.x - d.y * d.y);
}

#endif  // GL_core_profile
#endif
