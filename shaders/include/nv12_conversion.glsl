// The colour conversion of the video encoder, written once for its two conversion programs
// and read by the tests from shaders/render/video_nv12.md: BT.709 matrix, limited ("video")
// range, applied to the 8-bit sRGB-encoded values as they are (R'G'B', no linearisation);
// each chroma sample converts the mean R'G'B' of its 2 x 2 pixels (centre siting).
#ifndef QEL_NV12_CONVERSION_GLSL
#define QEL_NV12_CONVERSION_GLSL

const vec3 kLumaWeights = vec3(0.2126, 0.7152, 0.0722);

float nv12_luma_of(vec3 rgb) { return dot(kLumaWeights, rgb); }

// Quantised code values, rounded half up and clamped to a byte.
uint nv12_code(float value) { return uint(clamp(floor(value + 0.5), 0.0, 255.0)); }

uint nv12_y(vec3 rgb) { return nv12_code(16.0 + 219.0 * nv12_luma_of(rgb)); }
uint nv12_cb(vec3 rgb) { return nv12_code(128.0 + 224.0 * (rgb.b - nv12_luma_of(rgb)) / 1.8556); }
uint nv12_cr(vec3 rgb) { return nv12_code(128.0 + 224.0 * (rgb.r - nv12_luma_of(rgb)) / 1.5748); }

#endif
