"""The pipelines a first frame compiles, per render mode: only those of the passes and variants the
frame records (no path-tracing, debug or unused post-processing program in a Forward frame), one
pipeline each. The engine names every pipeline it compiles on standard error when
QEL_PIPELINE_TRACE is set; each mode renders one batch of a lit sphere in a child process of its own
(a fresh renderer: nothing compiled before)."""

import os
import pathlib
import re
import subprocess
import sys
from collections import Counter

import pytest

from renderer_support import camera, no_validation_errors, primitive, write_scene

TRACE = re.compile(r"^qel pipeline: (\S+) (.+) [0-9.]+ ms thread \S+$")

CHILD = """
import sys, torch, qel_py_renderer as qr
from renderer_support import params
r = qr.QelRenderer()
r.startup(params(160, 120, getattr(qr.ERenderMode, sys.argv[2])))
assert r.load_scene_from_file(sys.argv[1])
desc = qr.BridgeUpdateDesc(); desc.numEnvs = 1
assert r.allocate_scene_buffers(desc) and r.update()
out = torch.zeros(r.color_output_size(), dtype=torch.uint8)
assert r.render_batch(out, 0)
r.shutdown()
"""

# Compiled by every mode's first frame: the FGD table the start-up fills (all but Debug shade with it),
# the output packing, and, where the mode rasterises, the meshlet classification without the
# triangle test (the sphere seen at 160 x 120 has fewer than 3 triangles a pixel).
PACK = ("compute", "render/pack_rgb8.comp")
FGD = ("compute", "render/fgd.comp")
CLASSIFICATION = tuple(("compute", f"render/classification.comp [{p}]") for p in ("INIT", "CLASSIFY", "ARGUMENTS", "SCATTER"))
FULLSCREEN = "render/fullscreen.vert+"

# mode: the pipelines its first frame compiles, each once.
EXPECTED = {
    "Forward": (FGD, *CLASSIFICATION,
                ("graphics", "render/raster.vert [FORWARD UNTEXTURED]+render/raster.frag [FORWARD UNTEXTURED "
                             "UNIFORM_MATERIALS SURFACE_WORDS]"),
                ("graphics", FULLSCREEN + "render/raster.frag [FORWARD UNTEXTURED UNIFORM_MATERIALS SURFACE_SHADE "
                                          "GRADED]"),
                PACK),
    "FastPathTracer": (FGD, *CLASSIFICATION,
                       ("graphics", "render/raster.vert [VISIBILITY BATCH=0]+render/raster.frag [VISIBILITY BATCH=0]"),
                       ("graphics", "render/raster.vert [SKY]+render/raster.frag [SKY]"),
                       ("compute", "render/fast_path_tracer.comp [INIT_ARGS]"),
                       ("compute", "render/fast_path_tracer.comp [CLASSIFY_TILES SAMPLE_CODE=0]"),
                       ("compute", "render/fast_path_tracer.comp [TILE_CDF SAMPLE_CODE=0]"),
                       ("compute", "render/fast_path_tracer.comp [TRACE SAMPLE_CODE=0 LIGHTS DIRECTIONAL_LIGHTS "
                                   "UNTEXTURED]"),
                       ("compute", "render/fast_path_tracer.comp [SHADE SAMPLE_CODE=0]"),
                       ("graphics", FULLSCREEN + "render/grading.frag"),
                       PACK),
    "Debug": (FGD, *CLASSIFICATION,
              ("graphics", "render/raster.vert [DEBUG_CHANNEL]+render/raster.frag [DEBUG_CHANNEL]"),
              PACK),
    "RefPathTracer": (FGD,
                      ("ray-tracing", "render/ref_path_tracer.rgen [DIRECTIONAL_LIGHTS UNTEXTURED NO_ENVIRONMENT]"),
                      ("graphics", FULLSCREEN + "render/depth_copy.frag"),
                      ("graphics", "render/raster.vert [SKY]+render/raster.frag [SKY]"),
                      ("compute", "render/light_field.comp [MERGE]"),
                      ("graphics", FULLSCREEN + "render/grading.frag"),
                      PACK),
}

# Programs a Forward frame without multisampling, anti-aliasing, splats or denoising never records.
NOT_IN_FORWARD = ("path_tracer", "VISIBILITY", "debug", "OVERDRAW", "anti_aliasing", "denoise", "splats",
                  "light_field", "radix_sort", "resolve", "deformation", "CULL_TRIANGLES")


@pytest.fixture(scope="module")
def sphere_scene(tmp_path_factory):
    path, _ = write_scene(tmp_path_factory.mktemp("pipelines"), [camera(160, 120, position=(0.0, 0.0, -3.0))],
                          [primitive("ball", "Sphere")])
    return path


def first_frame_pipelines(scene, mode):
    here = str(pathlib.Path(__file__).parent)
    done = subprocess.run([sys.executable, "-c", f"import sys\nsys.path.insert(0, {here!r})\n" + CHILD, str(scene), mode],
                          capture_output=True, text=True, timeout=300, env={**os.environ, "QEL_PIPELINE_TRACE": "1"})
    assert done.returncode == 0, done.stdout + done.stderr
    no_validation_errors(done.stdout)
    lines = done.stderr.splitlines()
    matches = [TRACE.match(line) for line in lines]
    assert all(matches), [line for line, m in zip(lines, matches) if m is None]
    return [(m.group(1), m.group(2)) for m in matches]


@pytest.mark.parametrize("mode", sorted(EXPECTED))
def test_a_first_frame_compiles_only_the_pipelines_it_records(sphere_scene, mode):
    compiled = first_frame_pipelines(sphere_scene, mode)
    assert Counter(compiled) == Counter(EXPECTED[mode]), compiled
    if mode == "Forward":
        assert [name for _, name in compiled if any(word in name for word in NOT_IN_FORWARD)] == []
