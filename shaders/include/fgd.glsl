// The pre-integrated FGD table ("_FGDTexture", 64 x 64, RG16F), shared by the forward pass and
// both path tracers, which must read it the same way.
//
// Convention: texel (x, y) holds, at its centre, N.V = (x + 0.5) / 64 and perceptual roughness
// r = (y + 0.5) / 64 (GGX alpha = r^2). The two channels are the split-sum scale and bias of the
// specular directional albedo of a GGX microfacet BRDF with height-correlated Smith masking and
// Schlick Fresnel:
//   R = integral of D Vis (1 - (1 - V.H)^5) N.L dL     (scale of F0)
//   G = integral of D Vis (1 - V.H)^5 N.L dL            (bias)
// so that the albedo for a reflectance F0 is F0 * R + G (R + G for F0 = 1). Sample it with a
// linear clamp sampler at uv = (N.V, r) (the table's texel centres make the lookup exact there):
//   vec2 fgd = textureLod(sampler2D(_FGDTexture, _FGDSampler), vec2(NdotV, roughness), 0).rg;
#ifndef QEL_FGD_GLSL
#define QEL_FGD_GLSL

#define QEL_FGD_SIZE 64

// F0 * scale + bias.
vec3 fgd_specular_albedo(vec2 fgd, vec3 f0) { return f0 * fgd.x + fgd.y; }

#endif
