"""Reference images of the forward pass's test scenes (and the normals the debug views show) from
an independent renderer: Mitsuba 3 (scalar_rgb, direct integrator; the normals from its AOV
integrator), with the BRDF written down in shaders/render/shading.md as a
Python BSDF (Lambert weighted by 1 - E plus GGX with height-correlated Smith and Schlick
Fresnel; E from a numerical integration of the same lobe). Run by the renderer's tests in the
test-only environment made by scripts/setup_reference.sh.

Usage: mitsuba_reference.py SCENE WIDTH HEIGHT OUTPUT [FOV SPP]
SCENE is one of the forward pass's scenes ("shadow", "rough", "metal"), "normals" (world-space
normals, for the debug views), "cornell" (the fast path tracer's Cornell-like box: Lambertian
cubes under Mitsuba's path integrator, with FOV, the vertical field of view in degrees, and SPP,
the samples per pixel) or a JSON file describing a scene of emitting primitives seen by an
engine camera, with an optional environment map:
    {"camera": {"position": [x, y, z], "rotation": [x, y, z, w], "fov": degrees (vertical)},
     "shapes": [{"type": "sphere" (radius 1) or "cube" (side 1), "position": [x, y, z],
                 "scale": [x, y, z], "emission": [r, g, b] (optional)}, ...],
     "environment": {"file": lat-long image, "rotation": degrees about +y, "scale": s} (optional)}
The camera's rotation is the engine's quaternion: it turns the camera's local axes into the
world's, the camera looking along its local +z with its local +y up.
Writes WIDTH x HEIGHT x 3 float32 radiance, row 0 at the top, as Mitsuba renders it: both worlds
and both cameras are right-handed, so the image is compared as it stands, never flipped."""
import math
import sys

import mitsuba as mi
import numpy as np

mi.set_variant("scalar_rgb")

SPP = 64


def ggx_terms(nv, nl, nh, vh, alpha, f0):
    a2 = alpha * alpha
    dd = nh * nh * (a2 - 1.0) + 1.0
    d = a2 / (math.pi * dd * dd)
    vis = 0.5 / max(nl * math.sqrt(nv * nv * (1 - a2) + a2) + nv * math.sqrt(nl * nl * (1 - a2) + a2), 1e-8)
    f = [c + (1.0 - c) * (1.0 - vh) ** 5 for c in f0]
    return d * vis, f


def specular_albedo_table(alpha, n=64, m=48):
    """R(nv), G(nv): the split-sum scale and bias of the lobe, by midpoint quadrature over the
    hemisphere of light directions."""
    scale, bias = np.zeros(n), np.zeros(n)
    for i in range(n):
        nv = (i + 0.5) / n
        v = np.array([math.sqrt(1 - nv * nv), 0.0, nv])
        r = g = 0.0
        for a in range(m):
            ct = (a + 0.5) / m
            st = math.sqrt(1 - ct * ct)
            for b in range(2 * m):
                ph = 2 * math.pi * (b + 0.5) / (2 * m)
                l = np.array([st * math.cos(ph), st * math.sin(ph), ct])
                h = v + l
                h /= np.linalg.norm(h)
                dv, _ = ggx_terms(nv, ct, h[2], max(float(v @ h), 0.0), alpha, [0.0])
                w = (1 - max(float(v @ h), 0.0)) ** 5
                dw = ct * dv * (1.0 / m) * (2 * math.pi / (2 * m))
                r += dw * (1 - w)
                g += dw * w
        scale[i], bias[i] = r, g
    return scale, bias


class DocumentedBSDF(mi.BSDF):
    def __init__(self, props):
        mi.BSDF.__init__(self, props)
        self.albedo = [props["r"], props["g"], props["b"]]
        self.rough = props["roughness"]
        self.metal = props["metalness"]
        self.alpha = self.rough * self.rough
        self.f0 = [0.04 + (c - 0.04) * self.metal for c in self.albedo]
        self.diffuse = [c * (1 - self.metal) for c in self.albedo]
        self.scale, self.bias = specular_albedo_table(self.alpha)
        flags = mi.BSDFFlags.DiffuseReflection | mi.BSDFFlags.GlossyReflection | mi.BSDFFlags.FrontSide
        self.m_components = [flags]
        self.m_flags = flags

    def value(self, wi, wo):
        nv, nl = wi.z, wo.z
        if nv <= 0 or nl <= 0:
            return mi.Color3f(0.0)
        nv = max(nv, 1e-4)
        u = min(max(nv * 64 - 0.5, 0.0), 63.0)
        i0 = int(u)
        i1 = min(i0 + 1, 63)
        t = u - i0
        scale = self.scale[i0] * (1 - t) + self.scale[i1] * t
        bias = self.bias[i0] * (1 - t) + self.bias[i1] * t
        h = wi + wo
        h = h / math.sqrt(h.x * h.x + h.y * h.y + h.z * h.z)
        vh = max(wi.x * h.x + wi.y * h.y + wi.z * h.z, 0.0)
        dv, f = ggx_terms(nv, nl, max(h.z, 0.0), vh, self.alpha, self.f0)
        out = []
        for c in range(3):
            e = self.f0[c] * scale + bias
            out.append((self.diffuse[c] / math.pi * (1 - e) + dv * f[c]) * nl)
        return mi.Color3f(*out)

    def sample(self, ctx, si, sample1, sample2, active=True):
        wo = mi.warp.square_to_cosine_hemisphere(sample2)
        pdf = mi.warp.square_to_cosine_hemisphere_pdf(wo)
        bs = mi.BSDFSample3f()
        bs.wo = wo
        bs.pdf = pdf
        bs.eta = 1.0
        bs.sampled_type = int(mi.BSDFFlags.DiffuseReflection)
        bs.sampled_component = 0
        if pdf <= 0 or si.wi.z <= 0:
            return bs, mi.Color3f(0.0)
        return bs, self.value(si.wi, wo) / pdf

    def eval(self, ctx, si, wo, active=True):
        return self.value(si.wi, wo)

    def pdf(self, ctx, si, wo, active=True):
        return mi.warp.square_to_cosine_hemisphere_pdf(wo) if si.wi.z > 0 else 0.0

    def eval_pdf(self, ctx, si, wo, active=True):
        return self.eval(ctx, si, wo, active), self.pdf(ctx, si, wo, active)

    def to_string(self):
        return "DocumentedBSDF"


mi.register_bsdf("documented", lambda props: DocumentedBSDF(props))


def material(albedo, roughness, metalness):
    return {"type": "documented", "r": albedo[0], "g": albedo[1], "b": albedo[2], "roughness": roughness,
            "metalness": metalness}


def camera(position, pitch, width, height):
    forward = [0.0, -math.sin(pitch), math.cos(pitch)]
    up = [0.0, math.cos(pitch), math.sin(pitch)]
    target = [position[i] + forward[i] for i in range(3)]
    return {"type": "perspective", "fov": 60.0, "fov_axis": "y",
            "to_world": mi.ScalarTransform4f().look_at(origin=position, target=target, up=up),
            "film": {"type": "hdrfilm", "width": width, "height": height, "rfilter": {"type": "box"},
                     "pixel_format": "rgb"},
            "sampler": {"type": "independent", "sample_count": SPP}}


# The Cornell-like box of the fast path tracer's comparison: (centre, half extents, albedo,
# emission) of each cube, albedo as the material record keeps it (bytes, truncated).
CORNELL = [
    ((0.0, -0.05, 1.0), (1.1, 0.05, 1.1), (0.7, 0.7, 0.7), 0.0),   # floor
    ((0.0, 2.05, 1.0), (1.1, 0.05, 1.1), (0.7, 0.7, 0.7), 0.0),    # ceiling
    ((0.0, 1.0, 2.05), (1.1, 1.1, 0.05), (0.7, 0.7, 0.7), 0.0),    # back wall
    ((-1.05, 1.0, 1.0), (0.05, 1.1, 1.1), (0.7, 0.1, 0.1), 0.0),   # left wall, red
    ((1.05, 1.0, 1.0), (0.05, 1.1, 1.1), (0.1, 0.7, 0.1), 0.0),    # right wall, green
    ((0.0, 1.98, 1.0), (0.5, 0.01, 0.5), (0.0, 0.0, 0.0), 4.0),    # the emissive ceiling quad
    ((-0.45, 0.6, 1.5), (0.3, 0.6, 0.3), (0.7, 0.7, 0.7), 0.0),    # a tall block on the left
]
CORNELL_CAMERA = (0.0, 1.0, -2.2)


def cornell(width, height, fov, spp):
    """Lambertian cubes, a path tracer of maximum depth 4 (the fast path tracer's three bounces
    after the primary surface), no environment."""
    s = {"type": "scene", "integrator": {"type": "path", "max_depth": 4}}
    sensor = camera(list(CORNELL_CAMERA), 0.0, width, height)
    sensor["fov"] = fov
    sensor["sampler"]["sample_count"] = spp
    s["sensor"] = sensor
    for i, (centre, half, albedo, emission) in enumerate(CORNELL):
        stored = [math.floor(c * 255.0) / 255.0 for c in albedo]
        shape = {"type": "cube", "to_world": mi.ScalarTransform4f().translate(list(centre)).scale(list(half)),
                 "bsdf": {"type": "diffuse", "reflectance": {"type": "rgb", "value": stored}}}
        if emission > 0:
            shape["emitter"] = {"type": "area", "radiance": {"type": "rgb", "value": [emission] * 3}}
        s[f"cube{i}"] = shape
    return mi.load_dict(s)


def scene(name, width, height):
    s = {"type": "scene", "integrator": {"type": "direct"}}
    if name == "normals":
        # World-space shading normals (zero where nothing is hit) of a sphere up on one side and a
        # box down on the other, for the debug views.
        s["integrator"] = {"type": "aov", "aovs": "nn:sh_normal"}
        s["sensor"] = camera([0.3, 1.2, -3.2], 0.15, width, height)
        s["sphere"] = {"type": "sphere", "center": [0.8, 1.4, 0.5], "radius": 0.8}
        s["box"] = {"type": "cube", "to_world": mi.ScalarTransform4f().translate([-0.9, 0.5, 0.3]).scale(0.6)}
    elif name == "shadow":
        # The diffuse sphere on a plane under a directional light (the engine's test scene).
        s["sensor"] = camera([0.0, 2.5, -5.0], 0.3, width, height)
        s["plane"] = {"type": "rectangle", "to_world": mi.ScalarTransform4f().rotate([1, 0, 0], -90).scale(10),
                      "bsdf": material([0.8, 0.8, 0.8], 1.0, 0.0)}
        s["sphere"] = {"type": "sphere", "center": [0.0, 1.0, 0.0], "radius": 1.0,
                       "bsdf": material([0.8, 0.8, 0.8], 1.0, 0.0)}
        toward = np.array([-0.5, 1.0, -0.3])
        toward /= np.linalg.norm(toward)
        s["sun"] = {"type": "directional", "direction": (-toward).tolist(),
                    "irradiance": {"type": "rgb", "value": [2.0, 2.0, 2.0]}}
    else:
        metal = 1.0 if name == "metal" else 0.0
        s["sensor"] = camera([0.0, 0.0, -4.0], 0.0, width, height)
        s["sphere"] = {"type": "sphere", "center": [0.0, 0.0, 0.0], "radius": 1.0,
                       "bsdf": material([1.0, 1.0, 1.0], 1.0, metal)}
        s["sky"] = {"type": "constant", "radiance": {"type": "rgb", "value": [0.8, 0.8, 0.8]}}
    return mi.load_dict(s)


def rotate(q, v):
    """v turned by the unit quaternion q = (x, y, z, w)."""
    u, w = np.array(q[:3], dtype=float), float(q[3])
    v = np.array(v, dtype=float)
    return v + 2.0 * np.cross(u, np.cross(u, v) + w * v)


def described_scene(path, width, height):
    import json
    with open(path) as f:
        d = json.load(f)
    cam = d["camera"]
    position = np.array(cam["position"], dtype=float)
    forward, up = rotate(cam["rotation"], [0, 0, 1]), rotate(cam["rotation"], [0, 1, 0])
    s = {"type": "scene", "integrator": {"type": "direct"},
         "sensor": {"type": "perspective", "fov": float(cam["fov"]), "fov_axis": "y",
                    "to_world": mi.ScalarTransform4f().look_at(origin=position.tolist(),
                                                               target=(position + forward).tolist(), up=up.tolist()),
                    "film": {"type": "hdrfilm", "width": width, "height": height, "rfilter": {"type": "box"},
                             "pixel_format": "rgb"},
                    "sampler": {"type": "independent", "sample_count": SPP}}}
    for i, shape in enumerate(d.get("shapes", [])):
        # Mitsuba's cube spans [-1, 1]^3: half the engine's unit box.
        half = 0.5 if shape["type"] == "cube" else 1.0
        scale = [c * half for c in shape["scale"]]
        entry = {"type": shape["type"],
                 "to_world": mi.ScalarTransform4f().translate(shape["position"]).scale(scale),
                 "bsdf": {"type": "diffuse", "reflectance": {"type": "rgb", "value": [0.0, 0.0, 0.0]}}}
        if shape.get("emission") is not None:
            entry["emitter"] = {"type": "area", "radiance": {"type": "rgb", "value": shape["emission"]}}
        s[f"shape{i}"] = entry
    env = d.get("environment")
    if env is not None:
        s["environment"] = {"type": "envmap", "filename": env["file"], "scale": float(env.get("scale", 1.0)),
                            "to_world": mi.ScalarTransform4f().rotate([0, 1, 0], float(env.get("rotation", 0.0)))}
    return mi.load_dict(s)


def main():
    name, width, height, output = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    if name == "cornell":  # then: vertical field of view (degrees), samples per pixel
        loaded = cornell(width, height, float(sys.argv[5]), int(sys.argv[6]))
    elif name.endswith(".json"):
        loaded = described_scene(name, width, height)
    else:
        loaded = scene(name, width, height)
    image = np.array(mi.render(loaded), dtype=np.float32)[:, :, :3]
    np.ascontiguousarray(image).tofile(output)


if __name__ == "__main__":
    main()
