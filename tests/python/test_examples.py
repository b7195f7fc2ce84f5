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
