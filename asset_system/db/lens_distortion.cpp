/*
 * Evaluates a radial polynomial, inverts it numerically and derives from the inverse how much
 * wider a frame must be rendered and by how much each radius is scaled. build_lut ties these
 * together: distorted_fov takes its widening from max_coverage_scale, which calls undistort along
 * the frame edges, and the table divides that widening back out. The methods only read the three
 * coefficients, so they can be called in any order.
 */
#include "asset_system/db/lens_distortion.h"

#include <cmath>
#include <cstring>

#include "asset_system/db/texture_asset.h"
#include "core/log.h"

namespace qel {

namespace {

constexpr uint32_t kTableSize = 256;
constexpr int kCoverageSamples = 66;
constexpr int kUndistortSteps = 24;  // four rounds of six fixed-point steps
constexpr float kCornerTolerance = 0.001f;

}  // namespace

float radians_to_degrees(float x) { return x * 180.0f / 3.1415927f; }

float LensDistortion::distort(float r) const {
    const float r2 = r * r;
    return (((k3 * r2 + k2) * r2 + k1) * r2 + 1.0f) * r;
}

// Iterates r = y / P(r) and keeps the best candidate, since the steps need not converge. With k1 =
// 0.1 and y = 1 the error falls from 0.1 to about 0.016 after one step, at r = 0.909, and r
// settles near 0.922. A NaN error fails the comparison, so such a step is never kept.
float LensDistortion::undistort(float y) const {
    float best = y;
    float bestError = std::fabs(distort(y) - y);
    float r = y;
    for (int step = 0; step < kUndistortSteps; ++step) {
        const float r2 = r * r;
        r = y / (((k3 * r2 + k2) * r2 + k1) * r2 + 1.0f);
        const float error = std::fabs(distort(r) - y);
        if (error < bestError) {
            best = r;
            bestError = error;
        }
    }
    return best;
}

bool LensDistortion::is_identity() const { return k1 == 0.0f && k2 == 0.0f && k3 == 0.0f; }

// Works in units of half the frame height: the first point of each pass is (f * aspect, 1) on the
// top edge, the second (aspect, f) on the right edge. With k1 = -0.1 and an edge point at radius
// 1, undistort gives about 1.153, so e is at least that.
float LensDistortion::max_coverage_scale(float aspect, float tanHalfHeight) const {
    // fmaxf keeps e where a sample divides 0 by 0 (a zero field of view): the scale stays 1.
    float e = 1.0f;
    for (int i = 0; i < kCoverageSamples; ++i) {
        const float f = float(i) / float(kCoverageSamples - 1);
        float rho = std::sqrt((f * aspect) * (f * aspect) + 1.0f);
        float s = undistort(rho * tanHalfHeight) / (rho * tanHalfHeight);
        const float e1 = std::fmax(std::fmax(s, s * f), e);
        rho = std::sqrt(aspect * aspect + f * f);
        s = undistort(rho * tanHalfHeight) / (rho * tanHalfHeight);
        e = std::fmax(std::fmax(s, s * f), e1);
    }
    return e;
}

float LensDistortion::distorted_fov(float aspect, float fov) const {
    if (is_identity()) return fov;
    const float c = std::tan(fov * 0.5f);
    // The scale applies to the tangent, because distances on the image plane grow with it and not
    // with the angle.
    return 2.0f * std::atan(max_coverage_scale(aspect, c) * c);
}

void LensDistortion::build_lut(float aspect, float fov, TextureAsset& texture) const {
    texture.format = ETextureFormat::R32_Float;
    texture.type = ETextureType::Tex2D;
    texture.width = kTableSize;
    texture.height = 1;
    texture.depth = 1;
    texture.mips = 1;
    texture.texels.resize(kTableSize * sizeof(float));

    const float d = std::sqrt(aspect * aspect + 1.0f);
    const float c = std::tan(fov * 0.5f);
    const float covered = distorted_fov(aspect, fov);
    // Equals 1 / e up to rounding, undoing the widening of the rendered frame.
    const float s0 = c / std::tan(covered * 0.5f);
    const float l = c * d;
    // A round trip at the corner radius shows whether the inverse exists there. With k1 = -0.2, D
    // peaks at about 0.86 near r = 1.29, so no positive r reaches a corner at radius 1.
    if (std::fabs(distort(undistort(l)) - l) > kCornerTolerance) {
        QEL_LOG_WARNING("LensDistortion",
                        "The radial distortion could not be modeled for a %.0f degree frame, the distortion will "
                        "not be accurate.",
                        double(radians_to_degrees(fov)));
    }
    float table[kTableSize];
    // The ratio below would be 0 / 0 at the centre; its limit there is 1, which leaves s0.
    table[0] = s0;
    for (uint32_t i = 1; i < kTableSize; ++i) {
        const float x = float(i) / float(kTableSize - 1);
        const float rho = std::sqrt(x) * l;
        table[i] = undistort(rho) / rho * s0;
    }
    if (texture.texels.size() == sizeof table) std::memcpy(texture.texels.data(), table, sizeof table);
}

}  // namespace qel
