// The real spherical-harmonic basis of splat and voxel colours, bands 0 to 3, in the slot order of
// the GaussianSplat record: one text for the CPU evaluation (importers/splats/gaussian_splat.cpp)
// and the splat programs. Plain macros over float expressions, so that C++ and GLSL read the same
// constants and the same order of operations. `w` is an array of 16 floats; x, y, z the direction
// (not normalised) and xx, yy, zz its squares. The colour is 0.5 + sum over the used slots of
// w[k] * sh[k], slot 0 first, then the bands in order.
#ifndef QEL_SH_BASIS_GLSL
#define QEL_SH_BASIS_GLSL

#define QEL_SH_BAND0(w) w[0] = 0.2820948f;
#define QEL_SH_BAND1(w, x, y, z) \
    w[1] = -0.48860252f * y;     \
    w[2] = 0.48860252f * z;      \
    w[3] = -0.48860252f * x;
#define QEL_SH_BAND2(w, x, y, z, xx, yy, zz)         \
    w[4] = 1.0925485f * x * y;                       \
    w[5] = -1.0925485f * y * z;                      \
    w[6] = 0.31539157f * (2.0f * zz - xx - yy);      \
    w[7] = -1.0925485f * x * z;                      \
    w[8] = 0.54627424f * (xx - yy);
#define QEL_SH_BAND3(w, x, y, z, xx, yy, zz)                          \
    w[9] = -0.5900436f * y * (3.0f * xx - yy);                        \
    w[10] = 2.8906114f * x * y * z;                                   \
    w[11] = -0.4570458f * y * (4.0f * zz - xx - yy);                  \
    w[12] = 0.37317634f * z * (2.0f * zz - 3.0f * xx - 3.0f * yy);    \
    w[13] = -0.4570458f * x * (4.0f * zz - xx - yy);                  \
    w[14] = 1.4453057f * z * (xx - yy);                               \
    w[15] = -0.5900436f * x * (xx - 3.0f * yy);

#endif
