// The background of the raster passes (render/shading.md, "Sky"); camera rays come from
// gpu_camera.glsl.
#ifndef QEL_RASTER_COMMON_GLSL
#define QEL_RASTER_COMMON_GLSL

#include "env_map_data.glsl"
#include "gpu_camera.glsl"
#include "ibl_mapping.glsl"

// The background without an environment.
vec3 default_sky(vec3 d) {
    return 0.5 * (1.0 + d.y) * vec3(0.25, 0.45, 0.85) + 0.5 * (1.0 - d.y) * vec3(0.30, 0.28, 0.25);
}

// The environment map's direction of a world direction: turned by -rotation about +y.
vec3 env_direction(EnvMapData env, vec3 d) {
    const float a = -unpackHalf2x16(env.intensityRotation).y;
    const float c = cos(a), s = sin(a);
    return vec3(d.x * c + d.z * s, d.y, -d.x * s + d.z * c);
}

// intensity x 2^k x tint, k the map's scale exponent (byte 43): every read of the map's texels or
// SH is multiplied by it, which gives back the radiance of a map stored scaled down to fit its
// halves (1 for a map within the half range, k = 0).
vec3 env_scale(EnvMapData env) {
    const vec3 tint = vec3(env.tintParallax & 0xFFu, (env.tintParallax >> 8) & 0xFFu, (env.tintParallax >> 16) & 0xFFu);
    return ldexp(unpackHalf2x16(env.intensityRotation).x, int(env.parallax[4] >> 24)) * tint / 255.0;
}

#endif
