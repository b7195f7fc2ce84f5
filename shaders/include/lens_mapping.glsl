// The lens mapping of a distorted camera's colour image (render/shading.md, "Grading", step 1):
// the image point q of an output pixel reads the rendered frame at q s, s the camera's radial
// table at the point's squared radius. The grading, the debug views' warp and picking all map a
// pixel through these functions, so that they agree on what each pixel shows. Include after
// gpu_camera.glsl, graded_pixel.glsl and bindless_2d.glsl (with the 2D table and the samplers
// declared).
#ifndef QEL_LENS_MAPPING_GLSL
#define QEL_LENS_MAPPING_GLSL

// Whether the camera's colour image reads the rendered frame through its distortion table.
bool lens_distorted(const GPUCamera cam) {
    return cam.distortionTexture != 0xFFFFFFFFu && cam.lutSampler != 0xFFFFFFFFu;
}

// The table's radial scale at squared radius rho2 (relative to the frame's corner), sampled
// linearly: the image point q reads the rendered frame at q times this.
float lens_scale(const GPUCamera cam, float rho2) {
    return bindless_2d_lod(cam.distortionTexture, cam.lutSampler, vec2((rho2 * 255.0 + 0.5) / 256.0, 0.5), 0.0).r;
}

// The point of the rendered frame (in the region's pixels, (0, 0) its top-left corner, as
// camera_pixel_direction takes them) that the colour image shows at the centre of `pixel`, for a
// distorted camera (lens_distorted).
vec2 lens_source_point(const GPUCamera cam, uvec2 size, uvec2 pixel) {
    float rho2;
    const vec2 q = grading_position(size, pixel, rho2) * lens_scale(cam, rho2);
    return (q + 1.0) * 0.5 * vec2(size);
}

#endif
