// Camera rays and the background of the raster passes (render/shading.md, "Camera" and "Sky").
#ifndef QEL_RASTER_COMMON_GLSL
#define QEL_RASTER_COMMON_GLSL

#include "env_map_data.glsl"
#include "gpu_camera.glsl"
#include "ibl_mapping.glsl"

// The world direction through the centre of pixel `pixel` of the camera's region.
vec3 camera_ray(GPUCamera cam, vec2 pixel) {
    const float w = float(cam.size & 0xFFFFu), h = float(cam.size >> 16);
    const vec2 ndc = vec2(pixel.x / w * 2.0 - 1.0, 1.0 - pixel.y / h * 2.0);
    const float t = tan(unpackHalf2x16(cam.fovSpread).x * 0.5);
    const vec3 local = vec3(ndc.x * t * (w / h), ndc.y * t, 1.0);
    // Rows 0 to 2 of the rotation are the world images of the local axes.
    return normalize(local * mat3(cam.rotation));
}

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

// intensity x tint.
vec3 env_scale(EnvMapData env) {
    const vec3 tint = vec3(env.tintParallax & 0xFFu, (env.tintParallax >> 8) & 0xFFu, (env.tintParallax >> 16) & 0xFFu);
    return unpackHalf2x16(env.intensityRotation).x * tint / 255.0;
}

#endif
