"""The pipelines a first frame compiles, per render mode: only those of the passes and variants the
frame records (no path-tracing, debug or unused post-processing program in a Forward frame), one
pipeline each. The engine names every pipeline it compiles on standard error when
QEL_PIPELINE_TRACE is set; each mode renders one batch of a lit sphere in a child process of its own
(a fresh renderer: nothing compiled before). On a driver that compiles a program when a command
first runs it (lavapipe), helper threads compile the frame's compute programs ahead, each once
("compute-ahead" lines), and the images are those of a run whose driver cache held every program;
they start exactly where the driver's cache keeps what they compile (a table of the driver's
variables and of cache folders: read-only, on a full disk)."""

import os
import pathlib
import re
import shutil
import subprocess
import sys
from collections import Counter

import pytest

from renderer_support import camera, no_validation_errors, primitive, write_scene

TRACE = re.compile(r"^qel pipeline: (\S+) (.+) [0-9.]+ ms thread \S+$")

CHILD = """
import hashlib, os, sys, torch, qel_py_renderer as qr
from renderer_support import params
r = qr.QelRenderer()
r.startup(params(160, 120, getattr(qr.ERenderMode, sys.argv[2])))
assert r.load_scene_from_file(sys.argv[1])
desc = qr.BridgeUpdateDesc(); desc.numEnvs = 1
assert r.allocate_scene_buffers(desc) and r.update()
out = torch.zeros(r.color_output_size(), dtype=torch.uint8)
assert r.render_batch(out, 0)
def thread_name(t):
    try:  # a thread may end between the listing and the read
        return open(f"/proc/self/task/{t}/comm").read()
    except FileNotFoundError:
        return ""
print("LLVMPIPE", any(thread_name(t).startswith("llvmpipe-") for t in os.listdir("/proc/self/task")))
print("MD5", hashlib.md5(out.numpy().tobytes()).hexdigest())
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


def first_frame(scene, mode, cache=None):
    """The pipelines the device compiled, those helpers compiled ahead, whether the driver is
    llvmpipe, and the md5 of the packed output; `cache`: the driver's shader cache folder."""
    here = str(pathlib.Path(__file__).parent)
    env = {**os.environ, "QEL_PIPELINE_TRACE": "1"}
    if cache is not None:
        env["MESA_SHADER_CACHE_DIR"] = str(cache)
    done = subprocess.run([sys.executable, "-c", f"import sys\nsys.path.insert(0, {here!r})\n" + CHILD, str(scene), mode],
                          capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    no_validation_errors(done.stdout)
    lines = done.stderr.splitlines()
    matches = [TRACE.match(line) for line in lines]
    assert all(matches), [line for line, m in zip(lines, matches) if m is None]
    compiled = [(m.group(1), m.group(2)) for m in matches if not m.group(1).startswith("compute-ahead")]
    ahead = [(m.group(1), m.group(2)) for m in matches if m.group(1).startswith("compute-ahead")]
    result = dict(line.split(" ", 1) for line in done.stdout.splitlines() if line.startswith(("LLVMPIPE", "MD5")))
    return compiled, ahead, result["LLVMPIPE"] == "True", result["MD5"]


@pytest.mark.parametrize("mode", sorted(EXPECTED))
def test_a_first_frame_compiles_only_the_pipelines_it_records(sphere_scene, mode):
    compiled, ahead, _, _ = first_frame(sphere_scene, mode)
    assert Counter(compiled) == Counter(EXPECTED[mode]), compiled
    if mode == "Forward":
        assert [name for _, name in compiled if any(word in name for word in NOT_IN_FORWARD)] == []
    # Helpers compile only programs the frame compiles, each once (none when the driver's cache
    # held them before: the helper's compilation is then a read of the cache, still listed).
    assert Counter(name for _, name in ahead) <= Counter(name for kind, name in compiled if kind == "compute"), ahead


# On an empty driver cache (a first run on a fresh machine), every compute program of the frame is
# compiled by a helper, none fails, and the image is the one a run with the filled cache makes.
@pytest.mark.parametrize("mode", ["FastPathTracer", "Forward"])
def test_a_cold_first_frame_compiles_its_compute_programs_ahead(sphere_scene, tmp_path, mode):
    compiled, ahead, llvmpipe, cold = first_frame(sphere_scene, mode, tmp_path)
    assert Counter(compiled) == Counter(EXPECTED[mode]), compiled
    expected = sorted(name for kind, name in compiled if kind == "compute") if llvmpipe else []
    assert sorted(name for kind, name in ahead if kind == "compute-ahead") == expected, ahead
    assert [name for kind, name in ahead if kind != "compute-ahead"] == []
    _, _, _, warm = first_frame(sphere_scene, mode, tmp_path)
    assert cold == warm


# Before the frame of CHILD: the driver's cache made as a device's start-up makes it (vulkaninfo),
# then the folder made read-only or its disk filled up (in a mount namespace of the child's own),
# and the bytes of every file under the case's folder counted; after it, what the frame added.
CACHE_SETUP = """
import os, pathlib, subprocess
root, setup = pathlib.Path(os.environ["QEL_TEST_CACHE_ROOT"]), os.environ["QEL_TEST_CACHE_SETUP"]
def cache_bytes():
    return sum(p.stat().st_size for p in root.rglob("*") if p.is_file())
if setup == "full":
    (root / "disk").mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", str(root / "disk")], check=True)
subprocess.run(["vulkaninfo", "--summary"], capture_output=True, check=True)
if setup == "read-only":
    for folder in root.rglob("mesa_shader_cache*"):
        subprocess.run(["mount", "--bind", str(folder), str(folder)], check=True)
        subprocess.run(["mount", "-o", "remount,bind,ro", str(folder)], check=True)
if setup == "full":
    fd = os.open(root / "disk" / "filler", os.O_WRONLY | os.O_CREAT)
    for block in (1 << 16, 4096, 1):
        try:
            while True:
                os.write(fd, bytes(block))
        except OSError:
            pass
    os.close(fd)
before = cache_bytes()
"""
CACHE_VARIABLES = ("MESA_SHADER_CACHE_DIR", "MESA_GLSL_CACHE_DIR", "XDG_CACHE_HOME", "MESA_SHADER_CACHE_DISABLE",
                   "MESA_GLSL_CACHE_DISABLE", "MESA_DISK_CACHE_SINGLE_FILE", "MESA_DISK_CACHE_MULTI_FILE")

# The driver's variables ({root}: the case's folder; the others unset) and the folder's state, and
# whether the driver's cache keeps what a frame compiles, as Mesa reads its variables: a boolean is
# true only for 1, y, yes, t, true; MESA_SHADER_CACHE_DISABLE decides over the older
# MESA_GLSL_CACHE_DISABLE; the folder is MESA_SHADER_CACHE_DIR, else MESA_GLSL_CACHE_DIR, else
# XDG_CACHE_HOME, else $HOME/.cache, with a subfolder by the kind of cache.
CACHE_CASES = [
    ({"MESA_SHADER_CACHE_DIR": "{root}"}, "", True),
    ({"MESA_SHADER_CACHE_DIR": "{root}", "MESA_SHADER_CACHE_DISABLE": "y"}, "", False),
    ({"MESA_SHADER_CACHE_DIR": "{root}", "MESA_SHADER_CACHE_DISABLE": "T"}, "", False),
    ({"MESA_SHADER_CACHE_DIR": "{root}", "MESA_SHADER_CACHE_DISABLE": "false"}, "", True),
    ({"MESA_SHADER_CACHE_DIR": "{root}", "MESA_GLSL_CACHE_DISABLE": "1"}, "", False),
    ({"MESA_GLSL_CACHE_DIR": "{root}", "HOME": "/proc/qel_no_such_folder"}, "", True),
    ({"XDG_CACHE_HOME": "{root}", "HOME": "/proc/qel_no_such_folder"}, "", True),
    ({"HOME": "{root}"}, "", True),
    ({"MESA_SHADER_CACHE_DIR": "{root}", "MESA_DISK_CACHE_MULTI_FILE": "1"}, "", True),
    ({"MESA_SHADER_CACHE_DIR": "{root}", "MESA_DISK_CACHE_SINGLE_FILE": "t"}, "", True),
    ({"MESA_SHADER_CACHE_DIR": "{root}"}, "read-only", False),
    ({"MESA_SHADER_CACHE_DIR": "{root}/disk"}, "full", False),
]


@pytest.fixture(scope="module")
def mounts():
    """Whether a child may mount file systems in a mount namespace of its own (root)."""
    if shutil.which("unshare") is None or shutil.which("vulkaninfo") is None:
        return False
    return subprocess.run(["unshare", "-m", "--propagation", "private", "mount", "-t", "tmpfs", "tmpfs", "/mnt"],
                          capture_output=True).returncode == 0


# Helpers start exactly where the driver's cache keeps what the frame compiles: with the cache off,
# its folder read-only or its disk full, helpers would compile into nothing (the frame then slower
# than without them), and where the driver keeps it they save the frame their time. Each case a
# child process with a cold first frame; the driver "keeps" what it wrote into the case's folder.
@pytest.mark.parametrize("variables, setup, keeps", CACHE_CASES,
                         ids=[" ".join(f"{k}={v}" for k, v in c[0].items()) + (f" {c[1]}" if c[1] else "")
                              for c in CACHE_CASES])
def test_helpers_start_where_the_driver_keeps_what_they_compile(sphere_scene, tmp_path, mounts, variables, setup,
                                                                keeps):
    if shutil.which("vulkaninfo") is None:
        pytest.skip("vulkaninfo makes the driver's cache before the frame")
    if setup and not mounts:
        pytest.skip("the case mounts a file system, which this process may not")
    here = str(pathlib.Path(__file__).parent)
    env = {name: value for name, value in os.environ.items() if name not in CACHE_VARIABLES}
    env.update({name: value.format(root=tmp_path) for name, value in variables.items()})
    env.update(QEL_PIPELINE_TRACE="1", QEL_TEST_CACHE_ROOT=str(tmp_path), QEL_TEST_CACHE_SETUP=setup)
    script = (f"import sys\nsys.path.insert(0, {here!r})\n" + CACHE_SETUP + CHILD +
              "print('GREW', cache_bytes() - before)\n")
    command = [sys.executable, "-c", script, str(sphere_scene), "Forward"]
    if setup:
        command = ["unshare", "-m", "--propagation", "private", *command]
    done = subprocess.run(command, capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    no_validation_errors(done.stdout)
    # Mesa names its older variables on standard error.
    lines = [line for line in done.stderr.splitlines() if not line.startswith("***")]
    matches = [TRACE.match(line) for line in lines]
    assert all(matches), [line for line, m in zip(lines, matches) if m is None]
    ahead = [m.group(2) for m in matches if m.group(1) == "compute-ahead"]
    result = dict(line.split(" ", 1) for line in done.stdout.splitlines() if line.startswith(("LLVMPIPE", "GREW")))
    if result["LLVMPIPE"] != "True":
        pytest.skip("compiling ahead is for a driver that compiles at first run")
    assert (int(result["GREW"]) > 0, len(ahead) > 0) == (keeps, keeps), (result["GREW"], ahead)
