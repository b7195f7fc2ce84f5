#version 460
// Grading and the output copy in one draw (the full-screen triangle of fullscreen.vert over the
// camera's viewport): each pixel of the camera's region is graded as grading.comp grades it, held
// at the B10G11R11 precision the graded texture would have stored, and written into "ColorRT",
// whose format (sRGB included) encodes it as the copy does.
#include "grading.glsl"

layout(location = 0) out vec4 outColor;

// v as an unsigned float of a half's 5-bit exponent and `bits` mantissa bits (the graded
// texture's red and green hold 6, blue 5), the mantissa cut as this platform's stores into
// B10G11R11 cut it (towards zero): the value the graded texture would have held. Values beyond
// the largest finite one take it; tiny ones its subnormals. A device whose stores round to nearest
// keeps values up to one mantissa step higher there.
float unsigned_small_float(float v, uint bits) {
    const float largest = (2.0 - exp2(-float(bits))) * 32768.0;
    v = clamp(v, 0.0, largest);
    if (v < 6.103515625e-05) {  // 2^-14: the subnormal range, in steps of 2^(-14 - bits)
        const float step = exp2(-14.0 - float(bits));
        return floor(v / step) * step;
    }
    return uintBitsToFloat(floatBitsToUint(v) & ~((1u << (23u - bits)) - 1u));
}

void main() {
    const GPUCamera cam = cameras[QEL_FRAME_CAMERA_SLOT];
    const uvec2 size = uvec2(cam.size & 0xFFFFu, cam.size >> 16);
    const vec3 c = grade(cam, size, uvec2(gl_FragCoord.xy));
    outColor = vec4(unsigned_small_float(c.r, 6u), unsigned_small_float(c.g, 6u), unsigned_small_float(c.b, 5u), 1.0);
}
