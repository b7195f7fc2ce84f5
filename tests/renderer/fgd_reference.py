"""Reference values of the FGD table (shaders/include/fgd.glsl) by numpy quadrature.

Integrates D Vis F N.L over the light directions for GGX with height-correlated Smith masking and
Schlick Fresnel, in double precision on a dense midpoint grid of the GGX half-vector
distribution, and writes "x y scale bias" for a grid of texels (centres N.V = (x + 0.5) / 64,
perceptual roughness (y + 0.5) / 64). Run it to regenerate data/fgd_reference.txt:

    python3 tests/renderer/fgd_reference.py > tests/renderer/data/fgd_reference.txt
"""
import sys

import numpy as np

SIZE = 64
PHI_STEPS = 1024
THETA_STEPS = 1024


def fgd(nv, roughness, phi_steps=PHI_STEPS, theta_steps=THETA_STEPS):
    a2 = roughness ** 4
    v = np.array([np.sqrt(1.0 - nv * nv), 0.0, nv])
    # u = 1 - s^2 with du = 2 s ds removes the 1 / cos(theta) singularity of grazing half vectors.
    s = (np.arange(theta_steps) + 0.5) / theta_steps
    root = np.sqrt(a2 * (1.0 - s * s) + s * s)
    cos_t = s / root
    sin_t = np.sqrt(np.maximum(1.0 - cos_t * cos_t, 0.0))
    phi = 2.0 * np.pi * (np.arange(phi_steps) + 0.5) / phi_steps
    h = np.stack([np.outer(sin_t, np.cos(phi)), np.outer(sin_t, np.sin(phi)), np.outer(cos_t, np.ones_like(phi))])
    vh = np.einsum("i,ijk->jk", v, h)
    nl = 2.0 * vh * h[2] - v[2]
    ok = (nl > 0.0) & (vh > 0.0)
    nl_safe = np.where(ok, nl, 1.0)
    vis = 0.5 / (nl_safe * np.sqrt(nv * nv * (1.0 - a2) + a2) + nv * np.sqrt(nl_safe * nl_safe * (1.0 - a2) + a2))
    weight = np.where(ok, vis * nl_safe * 4.0 * vh * (2.0 * root)[:, None], 0.0)
    fc = np.where(ok, (1.0 - vh) ** 5, 0.0)
    n = phi_steps * theta_steps
    return float(np.sum(weight * (1.0 - fc)) / n), float(np.sum(weight * fc) / n)


def main():
    texels = sorted(set(range(0, SIZE, 7)) | {1, SIZE - 1})
    for y in texels:
        for x in texels:
            scale, bias = fgd((x + 0.5) / SIZE, (y + 0.5) / SIZE)
            sys.stdout.write(f"{x} {y} {scale:.6f} {bias:.6f}\n")


if __name__ == "__main__":
    main()
