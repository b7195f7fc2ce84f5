// GPUCamera: the 384-byte record of "_CameraBuffer" / "_CameraBufferRW". Matrices are row-major
// with the row-vector convention: declare buffers of it with layout(scalar, row_major). Halves and 16-bit values are packed two to a word, the lower
// one first.
//
// Camera frame, shared by every program and written once here (render/shading.md, "Camera"): the
// world is right-handed and so is the camera. Rows 0-2 of `rotation` are the world images X, Y, Z
// of the camera's local axes (the packed quaternion turns local into world axes); the camera looks
// along Z with Y up, so the image's right is Z x Y = -X. The default main camera at (0, 1, -5)
// with the identity rotation looks along +z at the origin and sees world -x on the right of the
// image. The `projection` at 64 looks along -z (depth 0 at near, 1 at far) of a right-handed view
// space (x right, y up): view = (-l.x, l.y, -l.z) for the camera-local l. The matrix at 128 is
// rotation x projection, not a view-projection of the position. Bindless indices hold 0xFFFFFFFF
// for none: a program skips a lookup at that value.
#ifndef QEL_GPU_CAMERA_GLSL
#define QEL_GPU_CAMERA_GLSL

#extension GL_EXT_scalar_block_layout : require

struct GPUCamera {
    mat4 rotation;              // 0
    mat4 projection;            // 64
    mat4 viewProjection;        // 128: rotation x projection
    mat4 inverseViewProjection; // 192
    vec2 invSize;               // 256: 1 / width, 1 / height
    uint nearFar;               // 264: half near, half far
    uint size;                  // 268: uint16 width, height
    vec3 position;              // 272: world space
    uint rotationXY;            // 284: half quaternion x, y
    uint rotationZW;            // 288: half z, w
    uint samplesFrame;          // 292: uint16 samples per pixel, frame index
    uint fovSpread;             // 296: half vertical field of view (radians), pixel spread angle
    uint options;               // 300: bit 0 denoise
    vec4 depthParams;           // 304: 1 - far/near, far/near, 1/far - 1/near, 1/near
    uint modes;                 // 320: bits 0-2 tone mapper, bits 3-5 anti-aliasing
    uint lutTexture;            // 324: bindless 3D index
    uint lutSampler;            // 328: bindless sampler index
    uint chromaticAberration;   // 332: half lateral R scale, lateral B scale
    uint sensorVignette;        // 336: half sensor height (mm), vignette strength
    uint vignetteTintRG;        // 340: half tint red, green
    uint vignetteTintBK1;       // 344: half tint blue, k1
    uint distortionTexture;     // 348: bindless 2D index, 0xFFFFFFFF for none
    uint vignetteK2BaseISO;     // 352: half k2, noise base ISO
    uint isoRange;              // 356: half minimum, maximum ISO
    uint isoNoise;              // 360: half ISO, noise strength
    uint apertureShutter;       // 364: half f-stops, shutter (seconds)
    uint exposureSensorRows;    // 368: half exposure compensation, uint16 sensor rows
    uint reserved[3];           // 372
};

// ---- The camera frame (declare camera buffers with layout(scalar, row_major)) ----

// World directions of the image's right and up and of the view (Z x Y = right: right-handed).
vec3 camera_right(GPUCamera cam) { return -vec3(cam.rotation[0][0], cam.rotation[1][0], cam.rotation[2][0]); }
vec3 camera_up(GPUCamera cam) { return vec3(cam.rotation[0][1], cam.rotation[1][1], cam.rotation[2][1]); }
vec3 camera_forward(GPUCamera cam) { return vec3(cam.rotation[0][2], cam.rotation[1][2], cam.rotation[2][2]); }

// The world direction through image point `pixel` (in pixels, (0, 0) the top-left corner of the
// camera's region: a pixel's centre is its index + 0.5), scaled to depth 1 along the view.
vec3 camera_pixel_direction(GPUCamera cam, vec2 pixel) {
    const float w = float(cam.size & 0xFFFFu), h = float(cam.size >> 16);
    const vec2 ndc = vec2(pixel.x / w * 2.0 - 1.0, 1.0 - pixel.y / h * 2.0);
    const float t = tan(unpackHalf2x16(cam.fovSpread).x * 0.5);
    return ndc.x * t * (w / h) * camera_right(cam) + ndc.y * t * camera_up(cam) + camera_forward(cam);
}

// The unit world direction through image point `pixel`.
vec3 camera_ray(GPUCamera cam, vec2 pixel) { return normalize(camera_pixel_direction(cam, pixel)); }

// Clip position of a world point seen from `position` by a camera of these `rotation` and
// `projection` matrices: camera-local l, the right-handed view (-l.x, l.y, -l.z) through the
// projection, then the clip y negated so that world up is row 0. Taking the fields (not the whole
// record) lets per-vertex programs read only those.
// Affine in `world`: programs that need the projection's derivatives take them from its
// differences.
vec4 camera_clip(mat4 rotation, vec3 position, mat4 projection, vec3 world) {
    const vec3 l = (rotation * vec4(world - position, 0.0)).xyz;
    const vec4 clip = vec4(-l.x, l.y, -l.z, 1.0) * projection;
    return vec4(clip.x, -clip.y, clip.z, clip.w);
}

#endif
