// Blue-noise sampling: the GPU form of the engine's LDBN rule. The including program defines
// LDBN_FIRST_BINDING; this file declares "_Rank1Buffer", "_ScramblingKeyBuffer" (the table of
// the pass's sample count) and "_LDBNOffsetBuffer" at that binding and the two after it.
#ifndef QEL_LDBN_GLSL
#define QEL_LDBN_GLSL

layout(set = 0, binding = LDBN_FIRST_BINDING, std430) readonly buffer _Rank1Buffer { float ldbnRank1[]; };
layout(set = 0, binding = LDBN_FIRST_BINDING + 1, std430) readonly buffer _ScramblingKeyBuffer { uint ldbnKeys[]; };
layout(set = 0, binding = LDBN_FIRST_BINDING + 2, std430) readonly buffer _LDBNOffsetBuffer { int ldbnOffsets[]; };

// Sample i of dimension dim at pixel (x, y), in [0, 1).
float ldbn_sample(uint x, uint y, uint i, uint dim) {
    uint p = dim & 126u;
    uint u = (uint(ldbnOffsets[p]) + x) & 127u;
    uint v = (uint(ldbnOffsets[p + 1u]) + y) & 127u;
    uint key = ldbnKeys[(u * 128u + v) * 2u + (dim & 1u)];
    uint q = dim / 10u;
    uint s = i & 4095u;
    if (q > 0u) {
        uint h = q * 0x9E3779B1u;
        s = (i ^ h ^ (h >> 16)) & 4095u;
    }
    float r = ldbnRank1[s * 10u + dim % 10u];
    return mod(float(key) * (1.0 / 4294967296.0) + r, 1.0);
}

#endif
