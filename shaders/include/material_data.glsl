// MaterialData: the 64-byte record of "_MaterialBuffer".
#ifndef QEL_MATERIAL_DATA_GLSL
#define QEL_MATERIAL_DATA_GLSL

#extension GL_EXT_scalar_block_layout : require

const uint kMaterialTransparent = 1u;  // flags bit 0
const uint kMaterialClip = 2u;         // flags bit 1
const uint kMaterialDoubleSided = 4u;  // flags bit 2
// flags bits 3-4: normal mode (0 flip, 1 mirror, 2 off); bit 5: anisotropy

struct MaterialData {
    uint flags;               // 0
    uint albedo;              // 4: RGBA8, red in the low byte
    vec3 emission;            // 8
    uint surface;             // 20: bytes roughness, metalness, cutoff, anisotropy
    uint reserved0;           // 24
    uint albedoTexture;       // 28: bindless 2D index, 0xFFFFFFFF for none
    uint armTexture;          // 32
    uint normalTexture;       // 36
    uint emissionTexture;     // 40
    uint samplerIndex;        // 44: bindless sampler index
    vec2 uvScale;             // 48
    uint reserved1[2];        // 56
};

#endif
