"""A large USD stage's load from Python: load_scene_from_file of a scene holding one stage of 30,000
cube mesh prims (one prim each, bound to 12 UsdPreviewSurface materials), the best of several
loads, each followed by unload_scene. The stage reader's per-call work (its lock, its error
settling, the signal checks between prims) is most of what is timed. Not part of the test run.

    VK_LOADER_LAYERS_ENABLE= .venv/bin/python bench/python/bench_usd_load.py [prims]
"""

import os
import pathlib
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "python"))
os.environ.setdefault("VK_LOADER_LAYERS_ENABLE", "")

import qel_py_renderer as qr  # noqa: E402
from renderer_support import camera, mesh, params, write_scene  # noqa: E402

PRIMS = int(sys.argv[1]) if len(sys.argv) > 1 else 30_000
REPEATS = 3


def write_stage(path, prims):
    from pxr import Gf, Sdf, Usd, UsdGeom, UsdShade, Vt  # type: ignore[import-untyped]
    stage = Usd.Stage.CreateNew(str(path))
    UsdGeom.SetStageMetersPerUnit(stage, 1.0)
    looks = []
    for k in range(12):
        material = UsdShade.Material.Define(stage, f"/Looks/M{k}")
        shader = UsdShade.Shader.Define(stage, f"/Looks/M{k}/Surface")
        shader.CreateIdAttr("UsdPreviewSurface")
        shader.CreateInput("diffuseColor", Sdf.ValueTypeNames.Color3f).Set(Gf.Vec3f(k / 12, 0.5, 1 - k / 12))
        material.CreateSurfaceOutput().ConnectToSource(shader.ConnectableAPI(), "surface")
        looks.append(material)
    corners = [(sx * 0.3, sy * 0.3, sz * 0.3) for sx in (-1, 1) for sy in (-1, 1) for sz in (-1, 1)]
    quads = Vt.IntArray([0, 1, 3, 2, 4, 6, 7, 5, 0, 4, 5, 1, 2, 3, 7, 6, 0, 2, 6, 4, 1, 5, 7, 3])
    counts = Vt.IntArray([4] * 6)
    side = int(prims ** 0.5) + 1
    for n in range(prims):
        x, z = n % side - side / 2, n // side - side / 2
        cube = UsdGeom.Mesh.Define(stage, f"/World/Cube{n}")
        cube.CreatePointsAttr(Vt.Vec3fArray([Gf.Vec3f(a + x, b, c + z) for a, b, c in corners]))
        cube.CreateFaceVertexCountsAttr(counts)
        cube.CreateFaceVertexIndicesAttr(quads)
        cube.CreateSubdivisionSchemeAttr(UsdGeom.Tokens.none)
        UsdShade.MaterialBindingAPI.Apply(cube.GetPrim()).Bind(looks[n % len(looks)])
    stage.GetRootLayer().Save()


def main():
    # The stage takes minutes to author: it is kept in the temporary folder for the next run.
    folder = pathlib.Path(tempfile.gettempdir()) / f"qel_bench_usd_load_{PRIMS}"
    folder.mkdir(exist_ok=True)
    stage = folder / "cubes.usdc"
    if not stage.exists():
        start = time.perf_counter()
        write_stage(folder / "writing.usdc", PRIMS)
        (folder / "writing.usdc").rename(stage)
        print(f"stage of {PRIMS:,} prims written in {time.perf_counter() - start:.1f} s", flush=True)
    scene, _ = write_scene(folder, [camera(64, 48)], [mesh("cubes", stage.name)], sun=False)
    r = qr.QelRenderer()
    r.startup(params(64, 48))
    seconds = []
    for _ in range(REPEATS + 1):  # the first load also imports pxr: not counted
        start = time.perf_counter()
        assert r.load_scene_from_file(str(scene)) is True
        seconds.append(time.perf_counter() - start)
        assert r.unload_scene()
    r.shutdown()
    print(f"load_scene_from_file: first {seconds[0]:.2f} s, best of {REPEATS} after it {min(seconds[1:]):.2f} s",
          flush=True)


if __name__ == "__main__":
    main()
