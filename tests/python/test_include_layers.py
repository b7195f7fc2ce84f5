"""scripts/check_include_layers.py on a small tree: a subfolder not listed on the layers line
(renderer/passes/) is in its parent's layer both ways, and an include from a lower layer into it is
reported."""

import pathlib
import subprocess
import sys

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_include_layers.py"


def check(root):
    done = subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)
    return done.returncode, done.stdout.splitlines()


def make_tree(root, files):
    (root / "docs").mkdir()
    (root / "docs" / "architecture.md").write_text(
        "# Layers\n\nLayers, bottom to top: `core/`, `gpu/`, `renderer/`, `python/`.\n", encoding="utf-8")
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text, encoding="utf-8")


def test_a_subfolder_shares_its_parents_layer_and_lower_layers_may_not_include_it(tmp_path):
    make_tree(tmp_path, {
        "core/log.h": "",
        "gpu/device.h": '#include "core/log.h"\n',
        "renderer/render_pipeline.h": '#include "renderer/passes/forward_pass.h"\n',
        "renderer/passes/forward_pass.h": '#include "renderer/render_resources.h"\n#include "gpu/device.h"\n',
        "renderer/render_resources.h": "",
        "python/module.cpp": '#include "renderer/passes/forward_pass.h"\n',
    })
    assert check(tmp_path) == (0, [])

    (tmp_path / "gpu" / "device.cpp").write_text('#include "renderer/passes/forward_pass.h"\n', encoding="utf-8")
    (tmp_path / "renderer" / "passes" / "sky_pass.cpp").write_text('#include "python/module.cpp"\n', encoding="utf-8")
    assert check(tmp_path) == (1, [
        "gpu/device.cpp includes renderer/passes/forward_pass.h: 'gpu/' is below 'renderer/'",
        "renderer/passes/sky_pass.cpp includes python/module.cpp: 'renderer/' is below 'python/'",
    ])
