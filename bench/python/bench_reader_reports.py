"""The scene reader's reports on a generated file: 100,000 instances spelt right against the same
file with one systematic mistake (every instance's material misspells normal_mode and
opacity_type), read with import_scene_file in one run, interleaved.

    .venv/bin/python bench/python/bench_reader_reports.py     (or: bash scripts/bench.sh reader_reports)

The engine's log goes to file descriptor 1, which is pointed at a file while a read runs, so that
the lines a read writes cost what they cost when a program's output goes to a file; the lines and
bytes each read wrote are reported beside its time. Each time is the best of several repeats; the
ratio is the misspelt file's over the good one's (the goal: at most 1.5). Not part of the test run.
"""

import json
import os
import tempfile
import time

import qel_py_sdk as sdk

INSTANCES = 100_000
REPEATS = 5


def scene_text(normal_mode, opacity_type):
    element = {"instance_type": "primitive", "primitive_type": "sphere",
               "material_override": {"normal_mode": normal_mode, "opacity_type": opacity_type}}
    return json.dumps({"version": 1, "instance_array": [element] * INSTANCES}, indent=4)


def timed_read(path, log_path):
    """Seconds of one import_scene_file of `path`, with descriptor 1 on `log_path`; the lines and
    bytes written there."""
    scene = sdk.SceneAsset()
    saved = os.dup(1)
    with open(log_path, "wb") as log:
        os.dup2(log.fileno(), 1)
        try:
            start = time.perf_counter()
            ok = sdk.import_scene_file(path, scene)
            seconds = time.perf_counter() - start
        finally:
            os.dup2(saved, 1)
            os.close(saved)
    assert ok and scene.instance_size() == INSTANCES
    scene.cleanup()
    data = open(log_path, "rb").read()
    return seconds, data.count(b"\n"), len(data)


def main():
    sdk.startup()
    folder = tempfile.mkdtemp(prefix="qel-reader-reports-")
    files = {"spelt right": os.path.join(folder, "good.json"), "one systematic mistake": os.path.join(folder, "typo.json")}
    with open(files["spelt right"], "w") as f:
        f.write(scene_text("flip", "opaque"))
    with open(files["one systematic mistake"], "w") as f:
        f.write(scene_text("flipp", "opaqe"))
    log_path = os.path.join(folder, "log.txt")
    best = {name: (float("inf"), 0, 0) for name in files}
    for _ in range(REPEATS):
        for name, path in files.items():  # interleaved: both see the same machine load
            seconds, lines, size = timed_read(path, log_path)
            if seconds < best[name][0]:
                best[name] = (seconds, lines, size)
    sdk.shutdown()
    print(f"{INSTANCES:,} instances, import_scene_file, best of {REPEATS}")
    print(f"{'file':<24}{'seconds':>10}{'log lines':>12}{'log bytes':>12}")
    for name, (seconds, lines, size) in best.items():
        print(f"{name:<24}{seconds:>10.3f}{lines:>12,}{size:>12,}")
    ratio = best["one systematic mistake"][0] / best["spelt right"][0]
    print(f"ratio (mistake / spelt right): {ratio:.2f} (goal: at most 1.5)")


if __name__ == "__main__":
    main()
