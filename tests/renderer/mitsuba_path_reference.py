"""Reference images of the path tracer's test scenes from an independent renderer: Mitsuba 3
(llvm_ad_rgb, path integrator), with the BRDF written down in shaders/render/shading.md as a
vectorised Python BSDF (Lambert weighted by 1 - E plus GGX with height-correlated Smith and
Schlick Fresnel; E from a numerical integration of the same lobe). Run by the renderer's tests in
the test-only environment made by scripts/setup_reference.sh.

Usage: mitsuba_path_reference.py SCENE WIDTH HEIGHT OUTPUT SPP EMISSION [SKY]
Writes WIDTH x HEIGHT x 3 float32 radiance, row 0 at the top, as Mitsuba renders it: both worlds
and both cameras are right-handed, so the image is compared as it stands, never flipped.
Scenes (the engine's test scenes, tests/renderer/scene_server_fixture.h):
  cornell: a closed box (two-sided, albedo 0.7, roughness 1) lit by an emissive slab (5 x 5) of
           radiance EMISSION under its ceiling, a rough conductor sphere on its floor.
  sky:     a sphere (albedo (0.8, 0.5, 0.3), roughness 0.5) of radius 1.5 at (0.4, 1, 0) in a constant
           environment of radiance EMISSION.
  sun:     the lat-long HDR image SKY (a sky with a small bright sun) times EMISSION as the environment
           (Mitsuba's environment emitter, which samples the map), over a grey ground (albedo 0.5,
           roughness 1: the box [-20, 20] x [-2, 0] x [-18, 22]) with a red ball (albedo (0.8, 0.25, 0.2),
           roughness 0.35) of radius 1 at (0.4, 1, 0).
The spheres are the tests' 64 x 32 mesh, and every material value is the 8-bit value the engine's
material record stores (0.7 is read as 178 / 255): the reference renders the scene the engine has.
"""
import math
import os
import sys

# The llvm variant needs LLVM 19 (Debian's libllvm19): older ones cannot compile its kernels.
os.environ.setdefault("DRJIT_LIBLLVM_PATH", "/usr/lib/x86_64-linux-gnu/libLLVM.so.19.1")

import drjit as dr
import mitsuba as mi
import numpy as np

mi.set_variant("llvm_ad_rgb")

TABLE = 64


def specular_tables(alpha, n=TABLE, m=64):
    """The split-sum scale and bias of the GGX lobe at N.V = (i + 0.5) / n, by midpoint quadrature
    over the hemisphere of light directions."""
    a2 = alpha * alpha
    ct = (np.arange(m) + 0.5) / m
    ph = 2 * np.pi * (np.arange(2 * m) + 0.5) / (2 * m)
    ct, ph = np.meshgrid(ct, ph, indexing="ij")
    st = np.sqrt(1 - ct * ct)
    l = np.stack([st * np.cos(ph), st * np.sin(ph), ct], -1)
    scale, bias = np.zeros(n), np.zeros(n)
    for i in range(n):
        nv = (i + 0.5) / n
        v = np.array([math.sqrt(1 - nv * nv), 0.0, nv])
        h = v + l
        h /= np.linalg.norm(h, axis=-1, keepdims=True)
        nh, vh = h[..., 2], np.maximum(h @ v, 0.0)
        dd = nh * nh * (a2 - 1) + 1
        d = a2 / (np.pi * dd * dd)
        vis = 0.5 / np.maximum(ct * np.sqrt(nv * nv * (1 - a2) + a2) + nv * np.sqrt(ct * ct * (1 - a2) + a2), 1e-8)
        w = (1 - vh) ** 5
        dw = ct * d * vis * (1.0 / m) * (2 * np.pi / (2 * m))
        scale[i], bias[i] = np.sum(dw * (1 - w)), np.sum(dw * w)
    return scale, bias


class DocumentedBSDF(mi.BSDF):
    def __init__(self, props):
        mi.BSDF.__init__(self, props)
        albedo = [props["r"], props["g"], props["b"]]
        metal = props["metalness"]
        self.rough = props["roughness"]
        self.alpha = max(self.rough * self.rough, 1e-3)
        self.f0 = mi.Color3f(*[0.04 + (c - 0.04) * metal for c in albedo])
        self.diffuse = mi.Color3f(*[c * (1 - metal) for c in albedo])
        scale, bias = specular_tables(self.rough * self.rough)
        self.scale, self.bias = mi.Float(scale), mi.Float(bias)
        flags = mi.BSDFFlags.DiffuseReflection | mi.BSDFFlags.GlossyReflection | mi.BSDFFlags.FrontSide
        self.m_components = [flags]
        self.m_flags = flags

    def value(self, wi, wo):
        nv = dr.maximum(wi.z, 1e-4)
        nl = wo.z
        a2 = self.alpha * self.alpha
        h = dr.normalize(wi + wo)
        nh = dr.maximum(h.z, 0.0)
        vh = dr.maximum(dr.dot(wi, h), 0.0)
        dd = nh * nh * (a2 - 1.0) + 1.0
        d = a2 / (dr.pi * dd * dd)
        vis = 0.5 / dr.maximum(nl * dr.sqrt(nv * nv * (1 - a2) + a2) + nv * dr.sqrt(nl * nl * (1 - a2) + a2), 1e-8)
        f = self.f0 + (1.0 - self.f0) * dr.power(1.0 - vh, 5)
        u = dr.clip(nv * TABLE - 0.5, 0.0, TABLE - 1.0)
        i0 = mi.UInt32(u)
        i1 = dr.minimum(i0 + 1, TABLE - 1)
        t = u - mi.Float(i0)
        scale = dr.lerp(dr.gather(mi.Float, self.scale, i0), dr.gather(mi.Float, self.scale, i1), t)
        bias = dr.lerp(dr.gather(mi.Float, self.bias, i0), dr.gather(mi.Float, self.bias, i1), t)
        e = self.f0 * scale + bias
        value = (self.diffuse / dr.pi * (1.0 - e) + d * vis * f) * nl
        return dr.select((wi.z > 0) & (nl > 0), value, 0.0)

    def sample(self, ctx, si, sample1, sample2, active=True):
        wo = mi.warp.square_to_cosine_hemisphere(sample2)
        pdf = mi.warp.square_to_cosine_hemisphere_pdf(wo)
        bs = mi.BSDFSample3f()
        bs.wo = wo
        bs.pdf = dr.select(si.wi.z > 0, pdf, 0.0)
        bs.eta = 1.0
        bs.sampled_type = mi.UInt32(+mi.BSDFFlags.DiffuseReflection)
        bs.sampled_component = mi.UInt32(0)
        weight = dr.select(pdf > 0, self.value(si.wi, wo) / pdf, 0.0)
        return bs, weight

    def eval(self, ctx, si, wo, active=True):
        return self.value(si.wi, wo)

    def pdf(self, ctx, si, wo, active=True):
        return dr.select(si.wi.z > 0, mi.warp.square_to_cosine_hemisphere_pdf(wo), 0.0)

    def eval_pdf(self, ctx, si, wo, active=True):
        return self.eval(ctx, si, wo, active), self.pdf(ctx, si, wo, active)

    def to_string(self):
        return "DocumentedBSDF"


mi.register_bsdf("documented", lambda props: DocumentedBSDF(props))


def stored(value):
    """A material value as the engine's material record holds it: the float32 value times 255,
    truncated to a byte, read back as byte / 255 (0.7 is 178 / 255, 0.3 is 76 / 255)."""
    return float(int(np.float32(value) * np.float32(255.0))) / 255.0


def material(albedo, roughness, metalness):
    """The engine's material of these values, with its 8-bit albedo, roughness and metalness."""
    albedo = [stored(c) for c in albedo]
    return {"type": "documented", "r": albedo[0], "g": albedo[1], "b": albedo[2], "roughness": stored(roughness),
            "metalness": stored(metalness)}


def uv_sphere(segments, rings, directory):
    """The tests' unit sphere mesh (tests/support/synthetic_scene.h, sphere_mesh): vertices on rings
    of constant latitude from +y down, normals equal to the positions, corners counter-clockwise
    seen from outside; written as a binary PLY file and its path returned. The engine renders this
    mesh, so the reference renders it too rather than an analytic sphere."""
    theta = np.pi * np.arange(rings + 1, dtype=np.float32) / np.float32(rings)
    phi = np.float32(2 * np.pi) * np.arange(segments + 1, dtype=np.float32) / np.float32(segments)
    theta, phi = np.meshgrid(theta, phi, indexing="ij")
    n = np.stack([np.sin(theta) * np.cos(phi), np.cos(theta), np.sin(theta) * np.sin(phi)], -1).reshape(-1, 3)
    faces = []
    for r in range(rings):
        for s in range(segments):
            a = r * (segments + 1) + s
            b = a + segments + 1
            faces += [(a, a + 1, b), (a + 1, b + 1, b)]
    faces = np.array(faces, dtype=np.uint32)
    p = n.astype(np.float64)
    area = np.linalg.norm(np.cross(p[faces[:, 1]] - p[faces[:, 0]], p[faces[:, 2]] - p[faces[:, 0]]), axis=1)
    faces = faces[area > 1e-12]  # the poles' zero-area triangles cover nothing
    path = os.path.join(directory, "sphere_%d_%d_%d.ply" % (segments, rings, os.getpid()))
    vertex = np.zeros(len(n), dtype=[(c, "<f4") for c in ("x", "y", "z", "nx", "ny", "nz")])
    for i, c in enumerate("xyz"):
        vertex[c] = n[:, i]
        vertex["n" + c] = n[:, i]
    face = np.zeros(len(faces), dtype=[("count", "u1"), ("index", "<u4", (3,))])
    face["count"] = 3
    face["index"] = faces
    with open(path, "wb") as out:
        out.write(("ply\nformat binary_little_endian 1.0\nelement vertex %d\n"
                   "property float x\nproperty float y\nproperty float z\n"
                   "property float nx\nproperty float ny\nproperty float nz\n"
                   "element face %d\nproperty list uchar uint vertex_indices\nend_header\n"
                   % (len(vertex), len(face))).encode())
        out.write(vertex.tobytes())
        out.write(face.tobytes())
    return path


def box(position, scale):
    return mi.ScalarTransform4f().translate(position).scale(scale)


def scene(name, width, height, spp, emission, sphere, sky=None):
    if name not in ("cornell", "sky", "sun"):
        raise SystemExit("unknown scene " + name)
    # The engine's default main camera: at (0, 1, -5) looking along +z, 60 degrees vertically.
    sensor = {"type": "perspective", "fov": 60.0, "fov_axis": "y",
              "to_world": mi.ScalarTransform4f().look_at(origin=[0, 1, -5], target=[0, 1, -4], up=[0, 1, 0]),
              "film": {"type": "hdrfilm", "width": width, "height": height, "rfilter": {"type": "box"},
                       "pixel_format": "rgb"},
              "sampler": {"type": "independent", "sample_count": spp}}
    if name == "sun":
        return mi.load_dict({
            "type": "scene",
            "integrator": {"type": "path", "max_depth": 65},
            "sensor": sensor,
            "ground": {"type": "cube", "to_world": box([0, -1, 2], [20, 1, 20]), "bsdf": material([0.5] * 3, 1.0, 0.0)},
            "sphere": {"type": "ply", "filename": sphere, "to_world": box([0.4, 1.0, 0.0], [1.0] * 3),
                       "bsdf": material([0.8, 0.25, 0.2], 0.35, 0.0)},
            "sky": {"type": "envmap", "filename": sky, "scale": emission},
        })
    if name == "sky":
        return mi.load_dict({
            "type": "scene",
            "integrator": {"type": "path", "max_depth": 65},
            "sensor": sensor,
            "sphere": {"type": "ply", "filename": sphere, "to_world": box([0.4, 1.0, 0.0], [1.5] * 3),
                       "bsdf": material([0.8, 0.5, 0.3], 0.5, 0.0)},
            "sky": {"type": "constant", "radiance": {"type": "rgb", "value": [emission] * 3}},
        })
    return mi.load_dict({
        "type": "scene",
        "integrator": {"type": "path", "max_depth": 65},
        "sensor": sensor,
        "walls": {"type": "cube", "to_world": box([0, 1, -2], [3.5, 3.5, 3.5]),
                  "bsdf": {"type": "twosided", "bsdf": material([0.7, 0.7, 0.7], 1.0, 0.0)}},
        "slab": {"type": "cube", "to_world": box([0, 4.3, -1.5], [2.5, 0.05, 2.5]),
                 "bsdf": material([0.0, 0.0, 0.0], 1.0, 0.0),
                 "emitter": {"type": "area", "radiance": {"type": "rgb", "value": [emission] * 3}}},
        "sphere": {"type": "ply", "filename": sphere, "to_world": box([0.8, -1.5, -1.0], [1.0] * 3),
                   "bsdf": material([0.9, 0.6, 0.3], 0.5, 1.0)},
    })


def main():
    name, width, height, output = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    spp, emission = int(sys.argv[5]), float(sys.argv[6])
    sky = sys.argv[7] if len(sys.argv) > 7 else None
    sphere = uv_sphere(64, 32, os.path.dirname(os.path.abspath(output)))
    try:
        loaded = scene(name, width, height, spp, emission, sphere, sky)
    finally:
        os.remove(sphere)
    image = np.array(mi.render(loaded), dtype=np.float32)[:, :, :3]
    np.ascontiguousarray(image).tofile(output)


if __name__ == "__main__":
    main()
