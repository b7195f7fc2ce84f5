// EnvMapData: the 100-byte record of "_EnvMapDataBuffer". Halves are read with unpackHalf2x16
// from the words that hold them, two to a word, the lower half first.
#ifndef QEL_ENV_MAP_DATA_GLSL
#define QEL_ENV_MAP_DATA_GLSL

#extension GL_EXT_scalar_block_layout : require

struct EnvMapData {
    uint intensityRotation;   // 0: half intensity, half rotation about the up axis (radians)
    uint tintParallax;        // 4: tint RGB8 (bytes 4 to 6), parallax mode (byte 7: 0 off, 1 box)
    uint radianceTexture;     // 8: bindless 2D index, 0xFFFFFFFF for none
    uint prefilteredTexture;  // 12
    uint cdfIndex;            // 16: into "_EnvMapCDFBuffer"
    uint samplerIndex;        // 20
    uint parallax[5];         // 24: half3 box extent, half3 capture origin, half3 world position,
                              //     byte 42 the CDF mip level, byte 43 the scale exponent k: the
                              //     maps and the SH hold radiance x 2^-k (env_scale undoes it)
    uint sh[14];              // 44: 9 half3 spherical-harmonic coefficients, bands 0 to 2; 2 zero bytes
};

// Half number `i` of consecutive words (0 is the low half of the first word).
#define QEL_HALF(words, i) unpackHalf2x16(words[(i) / 2u])[(i) & 1u]

#endif
