// The fast path tracer's primary-surface targets (render/fast_path_tracer.md, "Targets"):
//   visibility  (R32_UInt)   instance slot << 6 | triangle of its meshlet; 0xFFFFFFFF: nothing
//   G-buffer 0  (RG32_UInt)  x: shading normal, octahedral, two snorm16 (x low)
//                            y: albedo RGB8 (red low), roughness in the top byte
//   G-buffer 1  (R32_UInt)   emission as RGB9E5 (9-bit mantissas, red low, shared exponent on top)
#ifndef QEL_GBUFFER_GLSL
#define QEL_GBUFFER_GLSL

const uint kNoVisibility = 0xFFFFFFFFu;

vec2 oct_wrap(vec2 v) { return (1.0 - abs(v.yx)) * vec2(v.x >= 0.0 ? 1.0 : -1.0, v.y >= 0.0 ? 1.0 : -1.0); }

uint pack_normal_oct(vec3 n) {
    n /= abs(n.x) + abs(n.y) + abs(n.z);
    const vec2 e = n.z >= 0.0 ? n.xy : oct_wrap(n.xy);
    return packSnorm2x16(e);
}

vec3 unpack_normal_oct(uint word) {
    const vec2 e = unpackSnorm2x16(word);
    vec3 n = vec3(e, 1.0 - abs(e.x) - abs(e.y));
    if (n.z < 0.0) n.xy = oct_wrap(n.xy);
    return normalize(n);
}

uvec2 gbuffer0_pack(vec3 normal, vec3 albedo, float roughness) {
    return uvec2(pack_normal_oct(normal), packUnorm4x8(vec4(clamp(albedo, 0.0, 1.0), clamp(roughness, 0.0, 1.0))));
}

vec3 gbuffer0_normal(uvec2 g) { return unpack_normal_oct(g.x); }
vec3 gbuffer0_albedo(uvec2 g) { return unpackUnorm4x8(g.y).rgb; }

// RGB9E5 with round-to-nearest mantissas; negative and non-finite channels store 0.
uint pack_rgb9e5(vec3 c) {
    const float kMax = 65408.0;  // (511 / 512) * 2^16
    c = clamp(c, vec3(0.0), vec3(kMax));
    c = mix(c, vec3(0.0), isnan(c));
    const float m = max(c.r, max(c.g, c.b));
    if (m < 1.0 / 16777216.0) return 0u;
    int e = max(-16, int(floor(log2(m)))) + 1;  // the shared exponent: m < 2^e
    float scale = exp2(float(9 - e));
    if (uint(floor(m * scale + 0.5)) >= 512u) {
        e += 1;
        scale *= 0.5;
    }
    const uvec3 q = uvec3(min(floor(c * scale + 0.5), vec3(511.0)));
    return q.r | (q.g << 9) | (q.b << 18) | (uint(e + 15) << 27);
}

vec3 unpack_rgb9e5(uint w) {
    const float scale = exp2(float(int(w >> 27) - 15 - 9));
    return vec3(w & 511u, (w >> 9) & 511u, (w >> 18) & 511u) * scale;
}

#endif
