// LensDistortion: the radial lens model of camera profiles, D(r) = r (1 + k1 r^2 + k2 r^4 + k3 r^6)
// for a point at undistorted radius r on the image plane at unit distance, its numeric inverse, the
// field of view a distorted frame must be rendered with to stay covered, and the 256-entry table of
// radial scale factors the renderer samples (a 256 x 1 single-channel float texture indexed by the
// squared radius relative to the frame's corner). Everything runs on the CPU in single precision.
#pragma once

namespace qel {

struct TextureAsset;

// x * 180 / 3.1415927.
float radians_to_degrees(float x);

struct LensDistortion {
    float k1 = 0.0f;
    float k2 = 0.0f;
    float k3 = 0.0f;

    // D(r), evaluated as (((k3 r^2 + k2) r^2 + k1) r^2 + 1) r.
    float distort(float r) const;
    // The r whose D(r) is closest to y among y and 24 fixed-point steps r' = y / P(r) (the
    // earliest among equal errors).
    float undistort(float y) const;
    // k1 = k2 = k3 = 0 (a NaN is not 0).
    bool is_identity() const;
    // The coverage scale e >= 1 over 66 samples of the top and right frame edges, with aspect =
    // width / height and tanHalfHeight = tan(fov / 2).
    float max_coverage_scale(float aspect, float tanHalfHeight) const;
    // The vertical field of view (radians) that covers the distorted frame; fov itself without
    // distortion.
    float distorted_fov(float aspect, float fov) const;
    // Fills `texture` with the table (format R32_Float, Tex2D, 256 x 1 x 1, one mip, 1024 bytes).
    // Warns (category "LensDistortion") when the model cannot reach the frame's corner within 0.001,
    // and fills the table anyway.
    void build_lut(float aspect, float fov, TextureAsset& texture) const;
};

}  // namespace qel
