#include "importers/gaussian_splat.h"

#include "core/log.h"

namespace qel {

void apply_sh_tint(half3 sh[kSplatShSlots], const float3& tint) {
    // The DC band maps to colour through 0.5 + 0.2820948 * DC = 0.2820948 * (DC + sqrt(pi)), so
    // scaling the colour by t moves DC to (DC + sqrt(pi)) * t - sqrt(pi).
    const float s = 1.7724538f;
    sh[0] = half3{float_to_half((half_to_float(sh[0].x) + s) * tint.x - s),
                  float_to_half((half_to_float(sh[0].y) + s) * tint.y - s),
                  float_to_half((half_to_float(sh[0].z) + s) * tint.z - s)};
    for (uint32_t k = 1; k < kSplatShSlots; ++k) {
        sh[k] = half3{float_to_half(half_to_float(sh[k].x) * tint.x), float_to_half(half_to_float(sh[k].y) * tint.y),
                      float_to_half(half_to_float(sh[k].z) * tint.z)};
    }
}

float3 evaluate_sh(float3& result, const float sh[kSplatShSlots * 3], uint32_t degree, const float3& direction) {
    QEL_ASSERT_MSG(degree <= 3, "Spherical Harmonics: Unsupported SH degree for evaluation.");
    const float x = direction.x, y = direction.y, z = direction.z;
    // Basis weights in slot order; unused bands weigh 0 only by not being added.
    float w[kSplatShSlots] = {};
    uint32_t slots = 1;
    w[0] = 0.2820948f;
    if (degree >= 1) {
        const float c1 = 0.48860252f;
        w[1] = -c1 * y;
        w[2] = c1 * z;
        w[3] = -c1 * x;
        slots = 4;
    }
    if (degree >= 2) {
        const float xx = x * x, yy = y * y, zz = z * z;
        w[4] = 1.0925485f * x * y;
        w[5] = -1.0925485f * y * z;
        w[6] = 0.31539157f * (2.0f * zz - xx - yy);
        w[7] = -1.0925485f * x * z;
        w[8] = 0.54627424f * (xx - yy);
        slots = 9;
    }
    if (degree >= 3) {
        const float xx = x * x, yy = y * y, zz = z * z;
        w[9] = -0.5900436f * y * (3.0f * xx - yy);
        w[10] = 2.8906114f * x * y * z;
        w[11] = -0.4570458f * y * (4.0f * zz - xx - yy);
        w[12] = 0.37317634f * z * (2.0f * zz - 3.0f * xx - 3.0f * yy);
        w[13] = -0.4570458f * x * (4.0f * zz - xx - yy);
        w[14] = 1.4453057f * z * (xx - yy);
        w[15] = -0.5900436f * x * (xx - 3.0f * yy);
        slots = 16;
    }
    float3 c(w[0] * sh[0] + 0.5f, w[0] * sh[1] + 0.5f, w[0] * sh[2] + 0.5f);
    for (uint32_t k = 1; k < slots; ++k) {
        c.x += w[k] * sh[3 * k + 0];
        c.y += w[k] * sh[3 * k + 1];
        c.z += w[k] * sh[3 * k + 2];
    }
    result = c;
    return result;
}

}  // namespace qel
