"""Environment maps: a lat-long Radiance HDR sky of width x width/2 texels (a size is its width),
uncompressed RGBE as the common tools write it, loaded as the one environment map of a scene.

Figures: "load_s" (load_scene_from_file, which builds every environment map), "frame_s" (the
first frame), "added_mib" (the peak resident set over the set before the load) and per texel of
the map "bytes_a_texel" (added memory) and "us_a_texel" (load time). The images are made once by a
separate process into build/bench/asset_sizes/images, so that their making is no part of any peak.
"""

from asset_sweeps import _one_scene

SIZES = [256, 512, 1024, 2048, 4096, 8192]
QUICK_SIZES = [1024, 4096]
UNIT = "width"

# A sky: a horizon gradient, a bright sun and a little texture, so that the file is as large
# as a real one and the sampling tables have something to find.
MAKE = """
import sys, numpy as np
sys.path.insert(0, sys.argv[3])
from scene_arrays import write_hdr
w = int(sys.argv[2]); h = w // 2
v = (np.arange(h, dtype=np.float32)[:, None] + 0.5) / h
u = (np.arange(w, dtype=np.float32)[None, :] + 0.5) / w
sky = np.empty((h, w, 3), np.float32)
sky[..., 0] = 0.3 + 0.5 * v + 0.05 * np.sin(40 * u)
sky[..., 1] = 0.5 + 0.3 * v
sky[..., 2] = 0.9 - 0.4 * v + 0.05 * np.cos(30 * u)
sun = ((u - 0.3) ** 2 + (v - 0.25) ** 2) < 0.0004
sky[sun] = 2000.0
write_hdr(__import__("pathlib").Path(sys.argv[1]), sky)
"""


def measure(size, workdir):
    from scene_arrays import env_map

    image = _one_scene.cached_image(f"sky_{size}.hdr", MAKE, size)
    scene = workdir / "scene.json"
    _one_scene.write_scene(scene, [("env_map", env_map(image))])
    figures = _one_scene.load_and_render(scene)
    texels = size * (size // 2)
    figures["bytes_a_texel"] = figures["added_mib"] * 2**20 / texels
    figures["us_a_texel"] = figures["load_s"] * 1e6 / texels
    return figures
