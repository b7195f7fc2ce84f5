// Reads of the scene's 2D texture table (QEL_BINDLESS_2D): texture t is element t % 512 of array
// t / 512, with sampler s of "_BindlessSamplers". Include after both tables are declared. Every
// read names its level of detail or its gradients: the array is chosen by a branch on t, which
// may differ between the fragments of a quad, and implicit derivatives are undefined there. A
// fragment program takes the gradients before any such branch and reads with bindless_2d_grad.
#ifndef QEL_BINDLESS_2D_GLSL
#define QEL_BINDLESS_2D_GLSL

// `READ(array)` on the array that holds texture t (t and s in scope).
#define QEL_BINDLESS_2D_SELECT(READ)          \
    switch (t >> 9u) {                        \
    case 0u: return READ(_BindlessTextures2D);   \
    case 1u: return READ(_BindlessTextures2D_1); \
    case 2u: return READ(_BindlessTextures2D_2); \
    case 3u: return READ(_BindlessTextures2D_3); \
    case 4u: return READ(_BindlessTextures2D_4); \
    case 5u: return READ(_BindlessTextures2D_5); \
    case 6u: return READ(_BindlessTextures2D_6); \
    default: return READ(_BindlessTextures2D_7); \
    }
#define QEL_BINDLESS_2D_TEXTURE(array) sampler2D(array[nonuniformEXT(t & 511u)], _BindlessSamplers[nonuniformEXT(s)])

#define QEL_BINDLESS_2D_LOD(array) textureLod(QEL_BINDLESS_2D_TEXTURE(array), uv, lod)
vec4 bindless_2d_lod(uint t, uint s, vec2 uv, float lod) { QEL_BINDLESS_2D_SELECT(QEL_BINDLESS_2D_LOD) }
// The same read where every invocation of the dispatch names the same t and s (an environment
// map's radiance): the driver then reads for many invocations at once rather than one by one.
#define QEL_BINDLESS_2D_UNIFORM_TEXTURE(array) sampler2D(array[t & 511u], _BindlessSamplers[s])
#define QEL_BINDLESS_2D_UNIFORM_LOD(array) textureLod(QEL_BINDLESS_2D_UNIFORM_TEXTURE(array), uv, lod)
vec4 bindless_2d_lod_uniform(uint t, uint s, vec2 uv, float lod) {
    QEL_BINDLESS_2D_SELECT(QEL_BINDLESS_2D_UNIFORM_LOD)
}

#define QEL_BINDLESS_2D_SIZE(array) textureSize(QEL_BINDLESS_2D_TEXTURE(array), lod)
ivec2 bindless_2d_size(uint t, uint s, int lod) { QEL_BINDLESS_2D_SELECT(QEL_BINDLESS_2D_SIZE) }

// The read a fragment's implicit derivatives would make, with the gradients of uv taken before
// the branch (dFdx(uv), dFdy(uv) in uniform control flow).
#define QEL_BINDLESS_2D_GRAD(array) textureGrad(QEL_BINDLESS_2D_TEXTURE(array), uv, dx, dy)
vec4 bindless_2d_grad(uint t, uint s, vec2 uv, vec2 dx, vec2 dy) { QEL_BINDLESS_2D_SELECT(QEL_BINDLESS_2D_GRAD) }

#endif
