#version 460
// Pre-integrated FGD table: 64 x 64 texels of two half floats, one thread per texel, written in
// 8 x 8 tiles. The convention (axes and channels) is in fgd.glsl.
//
// Each texel integrates over the GGX distribution of the half vector on a fixed 64 x 64 midpoint
// grid (the same for every texel, so the table is smooth and device independent). The CDF variable
// is u = 1 - s^2, midpoints in s: this removes the 1 / cos(theta) singularity of grazing half
// vectors that makes a plain grid in u converge slowly at grazing N.V.
#include "bindings.glsl"
#include "fgd.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QEL_IMAGE(0, rg16f, _PreIntegratedFGDTextureRW)

const float kPi = 3.14159265358979;
const uint kPhiSteps = 64u;
const uint kThetaSteps = 64u;

// Height-correlated Smith visibility: G2 / (4 N.L N.V).
float smith_ggx_correlated(float nv, float nl, float a2) {
    float lv = nl * sqrt(nv * nv * (1.0 - a2) + a2);
    float ll = nv * sqrt(nl * nl * (1.0 - a2) + a2);
    return 0.5 / (lv + ll);
}

void main() {
    uvec2 texel = gl_GlobalInvocationID.xy;
    if (any(greaterThanEqual(texel, uvec2(QEL_FGD_SIZE)))) return;
    float nv = (float(texel.x) + 0.5) / float(QEL_FGD_SIZE);
    float roughness = (float(texel.y) + 0.5) / float(QEL_FGD_SIZE);
    float a = roughness * roughness;
    float a2 = a * a;
    vec3 v = vec3(sqrt(1.0 - nv * nv), 0.0, nv);  // N = +z

    // With H drawn from D(H) N.H, the estimator of D Vis F N.L dL is Vis F N.L 4 V.H / N.H; the
    // 1 / N.H times du / ds is `jacobian`.
    vec2 sum = vec2(0.0);
    for (uint j = 0u; j < kThetaSteps; ++j) {
        float s = (float(j) + 0.5) / float(kThetaSteps);
        float root = sqrt(a2 * (1.0 - s * s) + s * s);
        float cosTheta = s / root;
        float sinTheta = sqrt(max(1.0 - cosTheta * cosTheta, 0.0));
        float jacobian = 2.0 * root;  // du / ds divided by cos(theta)
        for (uint i = 0u; i < kPhiSteps; ++i) {
            float phi = 2.0 * kPi * (float(i) + 0.5) / float(kPhiSteps);
            vec3 h = vec3(sinTheta * cos(phi), sinTheta * sin(phi), cosTheta);
            float vh = dot(v, h);
            vec3 l = 2.0 * vh * h - v;
            float nl = l.z;
            if (nl <= 0.0 || vh <= 0.0) continue;
            float weight = smith_ggx_correlated(nv, nl, a2) * nl * 4.0 * vh * jacobian;
            float fc = pow(1.0 - vh, 5.0);
            sum += weight * vec2(1.0 - fc, fc);
        }
    }
    vec2 fgd = clamp(sum / float(kPhiSteps * kThetaSteps), 0.0, 1.0);
    imageStore(_PreIntegratedFGDTextureRW, ivec2(texel), vec4(fgd, 0.0, 0.0));
}
