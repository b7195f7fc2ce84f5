// Sampling pieces both path tracers use: an integer hash and the sequence it draws, the
// cosine-weighted direction about a normal, and the start of a ray leaving a surface.
#ifndef QEL_PATH_SAMPLING_GLSL
#define QEL_PATH_SAMPLING_GLSL

// PCG-style integer hash.
uint pcg_hash(uint v) {
    const uint state = v * 747796405u + 2891336453u;
    const uint word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
    return (word >> 22u) ^ word;
}

// A hashed sequence: seed gRandom, then each call returns the next uniform number in [0, 1).
uint gRandom;
float next_random() {
    gRandom = pcg_hash(gRandom);
    return float(gRandom >> 8) * (1.0 / 16777216.0);
}

// Cosine-weighted direction about n for u uniform in [0, 1)^2.
vec3 cosine_direction(vec3 n, vec2 u) {
    const float r = sqrt(u.x), phi = 6.28318530717958 * u.y;
    const vec3 t = normalize(abs(n.y) < 0.999 ? cross(vec3(0.0, 1.0, 0.0), n) : cross(vec3(1.0, 0.0, 0.0), n));
    const vec3 b = cross(n, t);
    return normalize(t * (r * cos(phi)) + b * (r * sin(phi)) + n * sqrt(max(0.0, 1.0 - u.x)));
}

// The start of a ray leaving surface point x along dir: x moved off its face, to the side dir
// leaves by, by as little as keeps the ray from meeting that face again (render/fast_path_tracer.md,
// "Estimator"): 256 units in the last place of each coordinate along the face normal, or 1/65536
// of the normal where a coordinate is below 1/32. A fixed distance would start the rays of a point
// closer than it to another surface (a ball's foot on the ground) inside that surface.
vec3 offset_origin(vec3 x, vec3 faceNormal, vec3 dir) {
    const vec3 n = dot(faceNormal, dir) >= 0.0 ? faceNormal : -faceNormal;
    const ivec3 ulps = ivec3(256.0 * n);
    const vec3 moved = intBitsToFloat(floatBitsToInt(x) + mix(ulps, -ulps, lessThan(x, vec3(0.0))));
    return mix(moved, x + n * (1.0 / 65536.0), lessThan(abs(x), vec3(1.0 / 32.0)));
}

#endif
