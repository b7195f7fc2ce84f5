// Values as a B10G11R11 colour target keeps them (unsigned floats of a 5-bit exponent; 6 mantissa
// bits in red and green, 5 in blue). Devices may round a store's mantissa to nearest or cut it
// towards zero (lavapipe cuts): a cut store lowers noisy values by half a step on average, about
// 0.5 % in red and green and 1 % in blue. Programs whose stores must not bias the image round
// first with b10g11r11_round: a store of its result is exact on any device.
#ifndef QEL_PACKED_FLOAT_GLSL
#define QEL_PACKED_FLOAT_GLSL

// The value a B10G11R11 store keeps, rounded to nearest here: stored exactly, so a device that
// truncates and one that rounds keep the same value, and accumulation over passes is unbiased.
// Negative and NaN values store 0; values beyond the largest finite blue value take it.
float b10g11r11_round(float v, uint mantissaBits) {
    if (!(v > 0.0)) return 0.0;
    const uint cut = 23u - mantissaBits;
    uint bits = floatBitsToUint(min(v, 64512.0));
    bits = (bits + (1u << (cut - 1u))) & ~((1u << cut) - 1u);
    return uintBitsToFloat(bits);
}
vec3 b10g11r11_round(vec3 c) {
    return vec3(b10g11r11_round(c.r, 6u), b10g11r11_round(c.g, 6u), b10g11r11_round(c.b, 5u));
}

#endif
