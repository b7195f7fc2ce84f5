// The steps of the colour grading (render/shading.md, "Grading") that need only the pixel's own
// colour and the camera record: exposure, sensor noise, vignette and the analytic tone mappers;
// and the B10G11R11 precision of the graded and forward textures. No bindings: grading.glsl
// adds the reads, the distortion and the 3D lookup table around them, and the forward and sky
// programs of a camera without those grade their own colour with them (raster.frag, GRADED).
#ifndef QEL_GRADED_PIXEL_GLSL
#define QEL_GRADED_PIXEL_GLSL

#include "gpu_camera.glsl"

// A program made for one camera may fix these before the include (raster.frag): false when the
// camera's noise or vignette is off, and its tone mapper; otherwise all are read from the record.
#ifndef QEL_GRADE_NOISE
#define QEL_GRADE_NOISE true
#define QEL_GRADE_VIGNETTE true
#define QEL_GRADE_TONE_MAPPER(cam) ((cam).modes & 7u)
#endif

vec2 halves(uint word) { return unpackHalf2x16(word); }

vec3 neutral(vec3 c) {
    const float start = 0.8 - 0.04, desat = 0.15;
    const float x = min(c.r, min(c.g, c.b));
    const float off = x < 0.08 ? x - 6.25 * x * x : 0.04;
    c -= off;
    const float p = max(c.r, max(c.g, c.b));
    if (p < start) return c;
    const float d = 1.0 - start;
    const float np = 1.0 - d * d / (p + d - start);
    c *= np / p;
    const float g = 1.0 - 1.0 / (desat * (p - np) + 1.0);
    return mix(c, vec3(np), g);
}

vec3 aces(vec3 c) {
    // Rows applied to the column colour; GLSL matrices are built from columns, hence transposes.
    const mat3 inMat = transpose(mat3(0.59719, 0.35458, 0.04823, 0.07600, 0.90834, 0.01566, 0.02840, 0.13383, 0.83777));
    const mat3 outMat =
        transpose(mat3(1.60475, -0.53108, -0.07367, -0.10208, 1.10813, -0.00605, -0.00327, -0.07276, 1.07602));
    vec3 v = inMat * c;
    v = (v * (v + 0.0245786) - 0.000090537) / (v * (0.983729 * v + 0.4329510) + 0.238081);
    return clamp(outMat * v, 0.0, 1.0);
}

uint hash(uvec3 v) {
    uint h = v.x * 0x8da6b343u ^ v.y * 0xd8163841u ^ v.z * 0xcb1ab31fu;
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}

// The image-plane position in [-1, 1]^2 of `pixel`'s centre in a region of `size` pixels, and its
// squared radius normalised by the corner's (rho2).
vec2 grading_position(uvec2 size, uvec2 pixel, out float rho2) {
    const vec2 fsize = vec2(size);
    const float aspect = fsize.x / fsize.y;
    const vec2 q = (vec2(pixel) + 0.5) / fsize * 2.0 - 1.0;
    rho2 = ((q.x * aspect) * (q.x * aspect) + q.y * q.y) / (aspect * aspect + 1.0);
    return q;
}

// Exposure, noise, vignette and the tone mapper of camera `cam` applied to the colour c read at
// `pixel` (squared radius rho2). The lookup-table mapper only clamps here: its table is read by
// grading.glsl.
vec3 grade_pixel(const GPUCamera cam, uvec2 pixel, float rho2, vec3 c) {
    // 4. Exposure.
    const vec2 isoNoise = halves(cam.isoNoise);
    const vec2 apertureShutter = halves(cam.apertureShutter);
    const float compensation = halves(cam.exposureSensorRows).x;
    const float fNumber = max(apertureShutter.x, 1e-3);
    c *= isoNoise.x * apertureShutter.y * exp2(compensation) / (120.0 * fNumber * fNumber);

    // 5. Noise.
    if (QEL_GRADE_NOISE && isoNoise.y > 0.0) {
        const float baseIso = max(halves(cam.vignetteK2BaseISO).y, 1e-3);
        const float u = float(hash(uvec3(pixel, cam.samplesFrame >> 16))) / 4294967296.0 - 0.5;
        c = max(c + isoNoise.y * sqrt(isoNoise.x / baseIso) * sqrt(max(c, 0.0)) * u, 0.0);
    }

    // 6. Vignette.
    const float strength = halves(cam.sensorVignette).y;
    if (QEL_GRADE_VIGNETTE && strength != 0.0) {
        const vec2 tintRG = halves(cam.vignetteTintRG);
        const vec2 tintBK1 = halves(cam.vignetteTintBK1);
        const float k2 = halves(cam.vignetteK2BaseISO).x;
        const float g = clamp(1.0 + tintBK1.y * rho2 + k2 * rho2 * rho2, 0.0, 1.0);
        const float w = strength * (1.0 - g);
        c *= 1.0 - w + w * g * vec3(tintRG, tintBK1.x);
    }

    // 7. Tone mapper.
    switch (QEL_GRADE_TONE_MAPPER(cam)) {
        case 1u: c = c / (1.0 + c); break;
        case 2u: c = neutral(c); break;
        case 3u: c = aces(c); break;
        case 4u: c = clamp(c, 0.0, 1.0); break;
        default: break;
    }
    return c;
}

// v as an unsigned float of a half's 5-bit exponent and `bits` mantissa bits (B10G11R11's red and
// green hold 6, blue 5), the mantissa cut as this platform's stores into B10G11R11 cut it
// (towards zero): the value a B10G11R11 texture would hold. Values beyond the largest finite one
// take it; tiny ones its subnormals. A device whose stores round to nearest keeps values up to
// one mantissa step higher there.
float unsigned_small_float(float v, uint bits) {
    const float largest = (2.0 - exp2(-float(bits))) * 32768.0;
    v = clamp(v, 0.0, largest);
    if (v < 6.103515625e-05) {  // 2^-14: the subnormal range, in steps of 2^(-14 - bits)
        const float step = exp2(-14.0 - float(bits));
        return floor(v / step) * step;
    }
    return uintBitsToFloat(floatBitsToUint(v) & ~((1u << (23u - bits)) - 1u));
}

vec3 b10g11r11(vec3 c) {
    return vec3(unsigned_small_float(c.r, 6u), unsigned_small_float(c.g, 6u), unsigned_small_float(c.b, 5u));
}

// The graded colour of `pixel` for a camera whose grading needs no other pixel (no distortion
// table, no chromatic aberration, no 3D lookup table), from the shaded colour the forward target
// would have held: both roundings of the two-pass sequence, into the forward target and into the
// graded texture, are kept, so that the output holds the bytes the grading draw would write.
vec3 grade_own_pixel(const GPUCamera cam, uvec2 pixel, vec3 shaded) {
    float rho2;
    grading_position(uvec2(cam.size & 0xFFFFu, cam.size >> 16), pixel, rho2);
    return b10g11r11(grade_pixel(cam, pixel, rho2, b10g11r11(shaded)));
}

#endif
