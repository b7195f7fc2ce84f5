// GlobalConstants: the 48-byte per-frame block bound as "_GlobalCB" by every pass.
#ifndef QEL_GLOBAL_CONSTANTS_GLSL
#define QEL_GLOBAL_CONSTANTS_GLSL

#extension GL_EXT_scalar_block_layout : require

struct GlobalConstants {
    uint cameraSlot;     // 0: the camera's slot in "_CameraBuffer"
    uint lightCount;     // 4
    uint entityCount;    // 8
    uint instanceCount;  // 12
    uint frameSettings;  // 16
    uint debugView;      // 20
    int envMapIndex;     // 24
    uint reserved;       // 28
    float width;         // 32: the maximum viewport
    float height;        // 36
    float invWidth;      // 40
    float invHeight;     // 44
};

#define QEL_GLOBAL_CB(b) \
    layout(set = 0, binding = b, scalar) uniform Block_GlobalCB { GlobalConstants globals; };

#endif
