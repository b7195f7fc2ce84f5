"""The example scripts of examples/ run and do what they print."""

import json
import math
import pathlib
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from PIL import Image

import qel_py_renderer as qr

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
# The categories of the scene and camera-profile readers' reports: files the examples write load
# without one.
READER_CATEGORIES = ("[SceneParser]", "[SceneAssetParser:]", "[SceneAssetImporter]", "[SceneAsset]",
                     "[CameraProfileAssetParser:]", "[CameraProfileAsset]")


def test_author_scene_writes_files_that_load_back_equal(tmp_path):
    done = subprocess.run([sys.executable, str(EXAMPLES / "author_scene.py"), str(tmp_path)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.endswith("the scene and its camera profile load back equal\n")
    assert not any(category in done.stdout for category in READER_CATEGORIES), done.stdout
    assert sorted(p.relative_to(tmp_path).as_posix() for p in tmp_path.rglob("*.json")) == [
        "profiles/wide.json", "scene.json"]
    scene = json.loads((tmp_path / "scene.json").read_text(encoding="utf-8"))
    counts = {key: len(value) for key, value in scene.items() if key.endswith("_array")}
    assert counts == {"instance_array": 4, "camera_array": 2, "light_array": 2, "environment_map_array": 1,
                      "animation_array": 1, "light_field_array": 0}
    assert {c["camera_profile"] for c in scene["camera_array"]} == {"profiles/wide.json"}


def test_render_scene_writes_one_png_per_environment_and_camera(tmp_path):
    done = subprocess.run([sys.executable, str(EXAMPLES / "render_scene.py"), str(tmp_path)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert not any(category in done.stdout for category in READER_CATEGORIES), done.stdout
    images = sorted(p.name for p in tmp_path.glob("*.png"))
    assert images == sorted(f"env{e}_camera{c}.png" for c in range(2) for e in range(3))
    for name in images:
        with Image.open(tmp_path / name) as image:
            assert (image.format, image.mode, image.size) == ("PNG", "RGB", (160, 120))
    # Each environment places the ball elsewhere.
    env0, env1 = (np.asarray(Image.open(tmp_path / f"env{e}_camera0.png")) for e in range(2))
    assert np.any(env0 != env1)


def test_pick_objects_prints_references_only_for_bound_instances(tmp_path):
    out = run_example("pick_objects.py", tmp_path).splitlines()
    assert out[0] == "nothing bound:" and out[5] == "every instance bound:"
    line = re.compile(r"  pixel \((\d+), (\d+)\) hit \((\S+), (\S+), (\S+)\) with (an empty reference|reference '(\w+)')$")
    unbound, bound = out[1:5], out[6:10]
    # The same positions both times, on each object's surface (the ball of radius 1 at (1.5, 1, 0),
    # the crate's front face at z = 0.5, the ground at y = 0); the sky is a miss.
    assert unbound[3] == bound[3] == "  pixel (80, 5) hit nothing"
    for k, name in enumerate(("crate", "ball", "ground")):
        first, second = line.match(unbound[k]), line.match(bound[k])
        assert first and second and first.group(6) == "an empty reference" and second.group(7) == name
        assert first.groups()[:5] == second.groups()[:5]
        x, y, z = (float(v) for v in first.groups()[2:5])
        if name == "ball":
            assert math.dist((x, y, z), (1.5, 1.0, 0.0)) == pytest.approx(1.0, abs=0.02)
        elif name == "crate":
            assert z == pytest.approx(0.5, abs=0.01) and abs(x + 1.5) <= 0.5 and 0 <= y <= 1
        else:
            assert y == pytest.approx(0.0, abs=0.01)


def test_render_deformable_draws_each_environments_sheet_and_half_of_it(tmp_path):
    names = [f"{label}_env{e}.png" for label in ("full", "half") for e in range(2)]
    assert run_example("render_deformable.py", tmp_path) == f"rendered 4 images into {tmp_path}: {', '.join(names)}\n"
    images = {name: read_rgb(tmp_path / name) for name in names}
    # The yellow sheet over the grey ground, under the blue-grey sky.
    sheet = {name: int(((image[..., 0] - image[..., 2]) > 80).sum()) for name, image in images.items()}
    for e in range(2):
        assert 0 < sheet[f"half_env{e}.png"] < 0.8 * sheet[f"full_env{e}.png"]
    assert np.any(images["full_env0.png"] != images["full_env1.png"])  # each environment waves its own way


def test_the_python_pages_deformable_fragment_is_the_examples():
    readme = (EXAMPLES.parent / "docs" / "python.md").read_text(encoding="utf-8")
    blocks = re.findall(r"^```python\n(.*?)^```$", readme, re.MULTILINE | re.DOTALL)
    source = (EXAMPLES / "render_deformable.py").read_text(encoding="utf-8")
    marked = re.search(r"^ *# docs/python.md: deformable\n(.*?)^ *# docs/python.md: end$", source, re.MULTILINE | re.DOTALL)
    assert marked and textwrap.dedent(marked.group(1)) in blocks


def run_example(script, folder):
    """The script's standard output: what it says, and no line of the engine's (a batch that stays on
    one device is said at Info, which is not printed)."""
    done = subprocess.run([sys.executable, str(EXAMPLES / script), str(folder)], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def read_rgb(path):
    with Image.open(path) as image:
        assert (image.format, image.mode, image.size) == ("PNG", "RGB", (160, 120))
        return np.asarray(image).astype(np.int32)


@pytest.mark.parametrize("script, mode", [("render_fast_path_tracer.py", "FastPathTracer"),
                                          ("render_ref_path_tracer.py", "RefPathTracer")])
def test_path_tracer_examples_write_their_mode_image(tmp_path, script, mode):
    assert run_example(script, tmp_path) == f"rendered 1 images into {tmp_path}: {mode}.png\n"
    image = read_rgb(tmp_path / f"{mode}.png")
    # The front camera sees the sky over the ground and the red ball right of the centre.
    sky, ground = image[:10].reshape(-1, 3).mean(axis=0), image[-10:].reshape(-1, 3).mean(axis=0)
    assert sky[2] > sky[0] and abs(ground[0] - ground[2]) < 20 and ground.mean() > 60
    right = image[40:80, 80:]
    reddish = (right[..., 0] > 2 * right[..., 1] + 20) & (right[..., 0] > 2 * right[..., 2] + 20)
    assert reddish.sum() > 100


def test_debug_views_example_writes_one_image_per_view(tmp_path):
    views = [v.name for v in qr.EDebugView if v != qr.EDebugView.Count]
    assert run_example("render_debug_views.py", tmp_path) == (
        f"rendered {len(views)} images into {tmp_path}: " + ", ".join(f"debug_{v}.png" for v in views) + "\n")
    images = {v: read_rgb(tmp_path / f"debug_{v}.png") for v in views}
    # The albedo view: the red ball's (0.9, 0.05, 0.05) and the crate's grey over the white ground.
    albedo = images["Albedo"]
    assert np.all(albedo[-1] == 255) and np.any(np.all(np.abs(albedo[40:80, 80:] - [243, 61, 61]) <= 1, axis=-1))
    # The ground's normal (0, 1, 0) in the world-space view, its inverse in the inverted one.
    assert np.all(np.abs(images["GeoNormalWS"][-1] - [188, 255, 188]) <= 1)
    assert np.all(np.abs(images["InvGeoNormalWS"][-1] - [188, 0, 188]) <= 1)
    # Every view draws its own image.
    distinct = {images[v].tobytes() for v in ("Meshlet", "Triangle", "UVChecker", "Albedo", "GeoNormalWS")}
    assert len(distinct) == 5
