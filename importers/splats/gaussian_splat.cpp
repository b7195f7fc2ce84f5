#include "importers/gaussian_splat.h"

#include "core/log.h"
#include "shaders/include/sh_basis.glsl"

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
    // Basis weights in slot order (shaders/include/sh_basis.glsl, shared with the splat programs);
    // unused bands weigh 0 only by not being added.
    float w[kSplatShSlots] = {};
    uint32_t slots = 1;
    QEL_SH_BAND0(w)
    if (degree >= 1) {
        QEL_SH_BAND1(w, x, y, z)
        slots = 4;
    }
    if (degree >= 2) {
        const float xx = x * x, yy = y * y, zz = z * z;
        QEL_SH_BAND2(w, x, y, z, xx, yy, zz)
        slots = 9;
    }
    if (degree >= 3) {
        const float xx = x * x, yy = y * y, zz = z * z;
        QEL_SH_BAND3(w, x, y, z, xx, yy, zz)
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
