#version 460
// Multisample resolves of the forward (FORWARD) and visibility (VISIBILITY) targets, with the
// coverage texture. Push constants: width, height, sample count.
// FORWARD (render/anti_aliasing.md): a sample is covered when its depth is below the cleared far
// depth 1 (the colour of an uncovered sample was never written); the colour output is the sum of
// the covered samples' colours over the sample count (coverage-premultiplied), the coverage's red
// channel the covered fraction, and "_DepthTextureRW" the farthest sample's depth (the maximum
// depth resolve, which the depth copy program then writes into the single-sample depth target).
// VISIBILITY (render/fast_path_tracer.md): the single-sample G-buffer keeps the first covered
// sample's G-buffer, the coverage's red channel the covered fraction.
#include "bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;
QEL_PUSH_WORDS

#if defined(FORWARD)
QEL_TEXTURE_MS(0, _ColorTextureMS)
QEL_TEXTURE_MS(1, _DepthTextureMS)
QEL_IMAGE(2, rg8, _CoverageTextureRW)
QEL_IMAGE(3, r11f_g11f_b10f, _ColorTextureRW)
QEL_IMAGE(4, r32f, _DepthTextureRW)
#elif defined(VISIBILITY)
QEL_UTEXTURE_MS(0, _GBuffer0TextureMS)
QEL_TEXTURE_MS(1, _DepthTextureMS)
QEL_UIMAGE(2, rg32ui, _GBuffer0TextureRW)
QEL_IMAGE(3, rg8, _CoverageTextureRW)
#else
#error "resolve.comp: no program chosen"
#endif

#if defined(FORWARD)
void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(pc.words[0]) || p.y >= int(pc.words[1])) return;
    const int samples = min(int(pc.words[2]), textureSamples(_ColorTextureMS));
    vec3 sum = vec3(0.0);
    int covered = 0;
    float farthest = 0.0;
    for (int s = 0; s < samples; ++s) {
        const float depth = texelFetch(_DepthTextureMS, p, s).r;
        farthest = max(farthest, depth);
        if (depth < 1.0) {
            sum += texelFetch(_ColorTextureMS, p, s).rgb;
            ++covered;
        }
    }
    imageStore(_DepthTextureRW, p, vec4(farthest, 0.0, 0.0, 0.0));
    const float n = float(max(samples, 1));
    imageStore(_ColorTextureRW, p, vec4(sum / n, 1.0));
    imageStore(_CoverageTextureRW, p, vec4(float(covered) / n, 0.0, 0.0, 0.0));
}
#elif defined(VISIBILITY)
// The single-sample G-buffer takes the first sample that shows geometry; the coverage's red
// channel is the share of samples that do (depth below 1).
void main() {
    const uvec2 pixel = gl_GlobalInvocationID.xy;
    if (pixel.x >= pc.words[0] || pixel.y >= pc.words[1]) return;
    const int samples = int(clamp(pc.words[2], 1u, 8u));
    uvec2 g = uvec2(0u);
    uint covered = 0u;
    for (int s = samples - 1; s >= 0; --s) {
        if (texelFetch(_DepthTextureMS, ivec2(pixel), s).r < 1.0) {
            g = texelFetch(_GBuffer0TextureMS, ivec2(pixel), s).xy;
            ++covered;
        }
    }
    imageStore(_GBuffer0TextureRW, ivec2(pixel), uvec4(g, 0u, 0u));
    imageStore(_CoverageTextureRW, ivec2(pixel), vec4(float(covered) / float(samples), 0.0, 0.0, 0.0));
}
#else
void main() {}
#endif
