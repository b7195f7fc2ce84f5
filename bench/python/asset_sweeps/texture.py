"""Textures: one box whose material's albedo is a side x side RGB PNG (a size is its side), the
texture decoded, given its mip chain and uploaded by the scene's load.

Figures: "load_s" (load_scene_from_file), "frame_s" (the first frame), "added_mib" (the peak
resident set over the set before the load) and per texel of the image "bytes_a_texel" (added
memory; the RGBA8 image itself is 4) and "us_a_texel" (load time). The images are made once by a
separate process into build/bench/asset_sizes/images, so that their making is no part of any peak.
"""

from asset_sweeps import _one_scene

SIZES = [256, 512, 1024, 2048, 4096, 8192]
QUICK_SIZES = [1024, 4096]
UNIT = "side"

# Smooth colour with fine detail: a PNG that compresses as photographs and painted textures do.
MAKE = """
import sys, numpy as np
from PIL import Image
n = int(sys.argv[2])
y, x = np.mgrid[0:n, 0:n].astype(np.float32) / n
rng = np.random.default_rng(7)
image = np.stack([x, y, 0.5 + 0.5 * np.sin(12 * (x + y))], 2) * 220 + rng.integers(0, 24, (n, n, 3))
Image.fromarray(image.astype(np.uint8)).save(sys.argv[1])
"""


def measure(size, workdir):
    import qel_py_sdk as sdk

    image = _one_scene.cached_image(f"texture_{size}.png", MAKE, size)

    def box(instance):
        instance.uuid, instance.name = sdk.generate_uuid(), "box"
        instance.type, instance.primitive_type = sdk.EInstanceType.Primitive, sdk.EPrimitiveType.Box
        material = instance.matOverride
        material.albedoTexture = str(image)
        material.set_properties(sdk.EMaterialProperty.AlbedoTexture)
        instance.matOverride = material

    scene = workdir / "scene.json"
    _one_scene.write_scene(scene, [("instance", box)])
    figures = _one_scene.load_and_render(scene)
    texels = size * size
    figures["bytes_a_texel"] = figures["added_mib"] * 2**20 / texels
    figures["us_a_texel"] = figures["load_s"] * 1e6 / texels
    return figures
