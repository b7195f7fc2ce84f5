// LightData: the 64-byte record of "_LightBuffer".
#ifndef QEL_LIGHT_DATA_GLSL
#define QEL_LIGHT_DATA_GLSL

#extension GL_EXT_scalar_block_layout : require

// flags bits 0-2: the type; bit 3: casts shadows
const uint kLightDirectional = 0u;
const uint kLightPoint = 1u;
const uint kLightSpot = 2u;
const uint kLightArea = 3u;
const uint kLightShadow = 8u;

struct LightData {
    uint flags;         // 0
    vec3 color;         // 4: colour x intensity
    vec3 direction;     // 16
    vec3 position;      // 28
    float range;        // 40
    float innerAngle;   // 44: cone half-angles in radians
    float outerAngle;   // 48
    uint reserved[3];   // 52
};

#endif
