"""The first image on a machine whose driver shader cache is empty (a fresh container, a CI job, a
new user) against the same with the cache filled, for the README's quick-start scene (a sphere under
a sun, one camera of 160 x 120) in Forward, FastPathTracer and RefPathTracer, for
examples/render_scene.py, and for moderngl's first frame of the same sphere on the same driver:

    .venv/bin/python bench/python/bench_cold_start.py [rounds] [--trace]
    (or: bash scripts/bench.sh cold_start)

Every run is a process of its own with MESA_SHADER_CACHE_DIR set: cold runs to a new empty
directory, warm runs to a directory that a run of the same case filled before. Rounds (3 by
default) interleave cold and warm runs of every case, so that the machine's load falls on all
alike; reported are the range over the rounds of
  qel first image  time from `startup` to the end of the first `render_batch` (the quick start's
                   calls: startup, load_scene_from_file, allocate_scene_buffers, update,
                   render_batch), and of that first `render_batch` alone;
  render_scene.py  the example's wall time, interpreter start to images written;
  moderngl         context, program, buffers, first frame drawn and read back;
and the pipelines the device created (QEL_PIPELINE_TRACE), with their summed creation time and
the longest, and the programs helper threads compiled ahead (the "compute-ahead" lines: on
lavapipe, whose compilation happens at a program's first run), with the longest such compilation.
With --trace, every pipeline of the last cold round is listed with its time and thread (the table
in docs/performance.md). The md5 of each mode's first image is
printed, to check that a change keeps every byte. Not part of the test run; run it without the
validation layer (bench.sh does). The machine may be shared: figures are noisy then, the pipeline
counts and per-pipeline times less so.
"""

import hashlib
import json
import math
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
WIDTH, HEIGHT = 160, 120
MODES = ("Forward", "FastPathTracer", "RefPathTracer")
TRACE_LINE = re.compile(r"^qel pipeline: (\S+) (.+) ([0-9.]+) ms thread (\S+)$")


# ---- the children: one first image each, reported as one JSON line on standard output ----

def sphere_scene(folder):
    """Writes the quick start's scene (a sphere under a sun, one camera) to folder/scene.json."""
    import qel_py_sdk as sdk

    scene_file = str(pathlib.Path(folder) / "scene.json")
    sdk.startup()
    scene = sdk.SceneAsset()
    scene.instance_resize(1); scene.light_resize(1); scene.camera_resize(1)
    ball, sun, cam = scene.get_instance(0), scene.get_light(0), scene.get_camera(0)
    ball.uuid, ball.type, ball.primitive_type = sdk.generate_uuid(), sdk.EInstanceType.Primitive, sdk.EPrimitiveType.Sphere
    sun.uuid, sun.type, sun.directional_direction = sdk.generate_uuid(), sdk.ELightType.Directional, sdk.float3(1, -1, 1)
    cam.uuid, cam.position, cam.resolution = sdk.generate_uuid(), sdk.float3(0, 0, -3), sdk.uint2(WIDTH, HEIGHT)
    scene.set_instance(0, ball); scene.set_light(0, sun); scene.set_camera(0, cam)
    sdk.export_scene_file(scene_file, scene); del scene; sdk.shutdown()
    return scene_file


def quick_start(mode, folder):
    import torch  # noqa: F401  (imported before the clock, as in the quick start)
    import qel_py_renderer as qr

    scene_file = sphere_scene(folder)
    start = time.perf_counter()
    params = qr.BridgeStartupParams()
    params.maxViewportWidth, params.maxViewportHeight = WIDTH, HEIGHT
    params.renderMode = getattr(qr.ERenderMode, mode)
    renderer = qr.QelRenderer()
    renderer.startup(params)
    assert renderer.load_scene_from_file(scene_file)
    desc = qr.BridgeUpdateDesc(); desc.numEnvs = 1
    assert renderer.allocate_scene_buffers(desc) and renderer.update()
    out = torch.zeros(renderer.color_output_size(), dtype=torch.uint8)
    before_batch = time.perf_counter()
    assert renderer.render_batch(out, 0)
    end = time.perf_counter()
    md5 = hashlib.md5(out.numpy().tobytes()).hexdigest()
    renderer.shutdown()
    return {"first_image": end - start, "first_batch": end - before_batch, "md5": md5}


def uv_sphere(slices, stacks):
    import numpy as np
    rows = []
    for i in range(stacks + 1):
        phi = math.pi * i / stacks
        for j in range(slices + 1):
            theta = 2 * math.pi * j / slices
            rows.append((math.sin(phi) * math.cos(theta), math.cos(phi), math.sin(phi) * math.sin(theta)))
    p = np.array(rows, dtype="f4")
    t = []
    for i in range(stacks):
        for j in range(slices):
            a, b = i * (slices + 1) + j, (i + 1) * (slices + 1) + j
            t += [(a, b, a + 1), (a + 1, b, b + 1)]
    return p, np.array(t, dtype="i4")


def moderngl_first_frame():
    """The quick start's sphere lit by the sun, one 160 x 120 frame drawn and read back."""
    import numpy as np
    start = time.perf_counter()
    import moderngl
    ctx = moderngl.create_standalone_context(backend="egl")
    program = ctx.program(vertex_shader="""#version 330
uniform mat4 view_projection;
in vec3 in_position; out vec3 normal;
void main() { normal = in_position; gl_Position = view_projection * vec4(in_position, 1.0); }""",
                          fragment_shader="""#version 330
uniform vec3 to_light;
in vec3 normal; out vec4 colour;
void main() {
    vec3 c = vec3(0.8) * max(dot(normalize(normal), to_light), 0.0);
    colour = vec4(pow(clamp(c, 0.0, 1.0), vec3(1.0 / 2.2)), 1.0);
}""")
    p, t = uv_sphere(64, 32)
    vao = ctx.vertex_array(program, [(ctx.buffer(p.tobytes()), "3f", "in_position")], ctx.buffer(t.tobytes()))
    aspect, near, far, f = WIDTH / HEIGHT, 0.1, 100.0, 1 / math.tan(math.radians(30))
    proj = np.array([[f / aspect, 0, 0, 0], [0, f, 0, 0],
                     [0, 0, (far + near) / (near - far), 2 * far * near / (near - far)], [0, 0, -1, 0]])
    view = np.identity(4); view[2, 3] = -3.0
    program["view_projection"].write((proj @ view).astype("f4").T.tobytes())
    program["to_light"].value = tuple(-c / math.sqrt(3) for c in (1, -1, 1))
    fbo = ctx.framebuffer(ctx.renderbuffer((WIDTH, HEIGHT), 4, dtype="f1"), ctx.depth_renderbuffer((WIDTH, HEIGHT)))
    fbo.use()
    ctx.enable(moderngl.DEPTH_TEST)
    fbo.clear(0.0, 0.0, 0.0, 1.0)
    vao.render()
    fbo.read(components=3)
    return {"first_image": time.perf_counter() - start}


def child(case, folder):
    result = moderngl_first_frame() if case == "moderngl" else quick_start(case, folder)
    print("RESULT " + json.dumps(result), flush=True)


# ---- the parent: interleaved rounds of fresh processes ----

def run(case, cache_dir):
    env = dict(os.environ, MESA_SHADER_CACHE_DIR=str(cache_dir), QEL_PIPELINE_TRACE="1")
    for name in ("VK_LOADER_LAYERS_ENABLE", "VK_LAYER_ENABLES"):
        env.pop(name, None)
    with tempfile.TemporaryDirectory() as folder:
        if case == "render_scene.py":
            command = [sys.executable, str(ROOT / "examples" / "render_scene.py"), folder]
        else:
            command = [sys.executable, __file__, "--child", case, folder]
        start = time.perf_counter()
        done = subprocess.run(command, env=env, capture_output=True, text=True, cwd=folder)
        wall = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{case} failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")
    result = {"first_image": wall}
    for line in done.stdout.splitlines():
        if line.startswith("RESULT "):
            result = json.loads(line[len("RESULT "):])
    traced = [(m.group(1), m.group(2), float(m.group(3)), m.group(4)) for m in map(TRACE_LINE.match, done.stderr.splitlines()) if m]
    result["pipelines"] = [p for p in traced if not p[0].startswith("compute-ahead")]
    result["ahead"] = [p for p in traced if p[0].startswith("compute-ahead")]
    return result


def span(values, unit=" s", digits=2):
    lo, hi = min(values), max(values)
    return f"{lo:.{digits}f}{unit}" if f"{lo:.{digits}f}" == f"{hi:.{digits}f}" else f"{lo:.{digits}f} to {hi:.{digits}f}{unit}"


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    rounds = int(args[0]) if args else 3
    trace = "--trace" in sys.argv
    cases = (*MODES, "render_scene.py", "moderngl")
    with tempfile.TemporaryDirectory(prefix="qel_cold_start_") as scratch:
        scratch = pathlib.Path(scratch)
        warm_dirs = {case: scratch / f"warm_{i}" for i, case in enumerate(cases)}
        for case in cases:  # fill each warm cache once
            run(case, warm_dirs[case])
        results = {(case, kind): [] for case in cases for kind in ("cold", "warm")}
        for r in range(rounds):
            for case in cases:
                results[(case, "cold")].append(run(case, scratch / f"cold_{r}_{case}"))
                results[(case, "warm")].append(run(case, warm_dirs[case]))
    load = os.getloadavg()[0]
    print(f"Cold start: {rounds} interleaved rounds, {os.cpu_count()} cores, load {load:.1f}, no validation layer; "
          f"ranges over the rounds")
    print(f"{'case':16} {'cache':5} {'first image':>16} {'first render_batch':>20} {'pipelines':>9} "
          f"{'creation sum':>14} {'longest':>14} {'ahead':>5} {'longest ahead':>16}")
    for case in cases:
        for kind in ("cold", "warm"):
            runs = results[(case, kind)]
            batch = span([x["first_batch"] for x in runs]) if "first_batch" in runs[0] else "-"
            if case == "moderngl":
                print(f"{case:16} {kind:5} {span([x['first_image'] for x in runs]):>16} {batch:>20}")
                continue
            pipes = [len(x["pipelines"]) for x in runs]
            sums = [sum(p[2] for p in x["pipelines"]) / 1000 for x in runs]
            longest = [max((p[2] for p in x["pipelines"]), default=0) / 1000 for x in runs]
            ahead = [len(x["ahead"]) for x in runs]
            longest_ahead = [max((p[2] for p in x["ahead"]), default=0) / 1000 for x in runs]
            print(f"{case:16} {kind:5} {span([x['first_image'] for x in runs]):>16} {batch:>20} {span(pipes, '', 0):>9} "
                  f"{span(sums):>14} {span(longest):>14} {span(ahead, '', 0):>5} {span(longest_ahead):>16}")
    ratios = [c["first_image"] / w["first_image"]
              for c, w in zip(results[("render_scene.py", "cold")], results[("render_scene.py", "warm")])]
    print("render_scene.py cold / warm, round by round: " + ", ".join(f"{r:.2f}x" for r in ratios))
    for mode in MODES:
        md5s = {x["md5"] for kind in ("cold", "warm") for x in results[(mode, kind)]}
        print(f"md5 {mode}: {' '.join(sorted(md5s))}")
    if trace:
        for case in (*MODES, "render_scene.py"):
            print(f"\nPipelines of the last cold {case} run, in creation order (ms, thread):")
            last = results[(case, "cold")][-1]
            for kind, name, ms, thread in last["pipelines"] + last["ahead"]:
                print(f"  {kind:13} {name:70} {ms:8.1f} {thread}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
    else:
        main()
