"""The example scripts of examples/ run and do what they print."""

import json
import pathlib
import subprocess
import sys

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def test_author_scene_writes_files_that_load_back_equal(tmp_path):
    done = subprocess.run([sys.executable, str(EXAMPLES / "author_scene.py"), str(tmp_path)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.endswith("the scene and its camera profile load back equal\n")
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
    images = sorted(p.name for p in tmp_path.glob("*.png"))
    assert images == sorted(f"env{e}_camera{c}.png" for c in range(2) for e in range(3))
    for name in images:
        data = (tmp_path / name).read_bytes()
        # PNG signature, then the IHDR chunk: 160 x 120, 8-bit RGB.
        assert data[:8] == b"\x89PNG\r\n\x1a\n"
        assert data[16:26] == (160).to_bytes(4, "big") + (120).to_bytes(4, "big") + bytes([8, 2])
    # Each environment places the ball elsewhere.
    assert (tmp_path / "env0_camera0.png").read_bytes() != (tmp_path / "env1_camera0.png").read_bytes()
