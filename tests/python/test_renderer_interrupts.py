"""Ctrl-C during a USD stage's load: SIGINT at any call of the stage reader, at any time of the
load, or while the first load imports pxr, raises KeyboardInterrupt from load_scene_from_file and
leaves no scene, and the next load renders every cube of the stage in its bound colour (SystemExit
and MemoryError likewise); an ordinary error of the reader still only leaves out what it was
reading. Tensor arguments let the same exceptions through.

SIGINT goes to the whole process: the cases that send it run in a child process (interrupt_cases.py)
that sends it to itself."""

import pytest

import interrupt_cases as grid
import qel_py_renderer as qr
import qel_py_sdk as sdk
from renderer_support import renderer, run_child, view  # noqa: F401 (renderer: a fixture)
from scene_arrays import add

REFUSED = "[ERROR][GPUBridge] load_scene_from_file: a scene is already loaded; unload it before loading {}.\n"
STOPPED = "no scene left; every cube its bound colour"


def mesh_scene(folder, uri, width, height, position):
    """folder/scene.json: one instance of the mesh file `uri` and a camera of the size at `position`
    looking along -z; its path."""
    sdk.startup()
    try:
        scene = sdk.SceneAsset()

        def instance(i):
            i.uuid, i.name, i.type = sdk.generate_uuid(), "mesh", sdk.EInstanceType.Mesh
            i.mesh_uri = uri

        def camera(c):
            c.uuid, c.resolution = sdk.generate_uuid(), sdk.uint2(width, height)
            c.position, c.rotation = sdk.float3(*position), sdk.quaternion(*view(180, 0))
        add(scene, "instance", instance)
        add(scene, "camera", camera)
        sdk.export_scene_file(str(folder / "scene.json"), scene)
        del scene
    finally:
        sdk.shutdown()
    return str(folder / "scene.json")


@pytest.fixture(scope="module")
def stage_scene(tmp_path_factory):
    """The grid stage in a scene file with the grid's camera; the path."""
    pytest.importorskip("pxr", reason="USD files need the usd extra (usd-core)")
    folder = tmp_path_factory.mktemp("grid")
    return mesh_scene(folder, grid.write_stage(folder / "grid.usda"), grid.W, grid.H, (0.0, 0.0, grid.DISTANCE))


def child(code, *args):
    return run_child("from interrupt_cases import *\n" + code, *args)


# The grid's reference image first: the next lines compare with it.
REFERENCE = """
SCENE = sys.argv[1]
r = start()
assert r.load_scene_from_file(SCENE) is True
reference = albedo(r)
print("reference:", len(wrong_cubes(reference)), "cubes wrong", flush=True)
assert r.unload_scene()
"""

# Each row hooks one of the stage reader's functions at one of its calls: (function, call, what
# the hook does, before or after the call's own work). The grid has 1,728 mesh prims (read_mesh
# and face_materials are called once for each) and 12 materials (read_material once for each, in
# the order the cubes first use them).
HOOKED = """
import ast
for function, call, kind, after in ast.literal_eval(sys.argv[2]):
    hook = Hook(function, call, action(kind), after)
    try:
        text = outcome(r, SCENE, lambda: r.load_scene_from_file(SCENE), reference)
    finally:
        hook.undo()
    print(f"{function} {call} {'after' if after else 'before'}, {kind}: {text}", flush=True)
r.shutdown()
"""
LAST = grid.COLS * grid.ROWS
INTERRUPTS = [
    ("open_stage", 1, "SIGINT", False),
    ("open_stage", 1, "SIGINT", True),
    ("stage_info", 1, "SIGINT", False),
    ("mesh_prims", 1, "SIGINT", True),
    ("read_mesh", 1, "SIGINT", False),
    ("read_mesh", LAST // 2, "SIGINT", True),
    ("face_materials", LAST // 2, "SIGINT", False),
    ("read_mesh", LAST, "SIGINT", True),
    ("face_materials", LAST, "SIGINT", True),
    ("read_material", 1, "SIGINT", False),
    ("read_material", len(grid.PALETTE), "SIGINT", True),
    ("read_mesh", LAST // 3, "SystemExit", False),
    ("face_materials", LAST // 4, "MemoryError", False),
    ("read_material", 7, "SystemExit", True),
]


def test_ctrl_c_at_any_call_of_the_stage_reader_raises_and_leaves_no_scene(stage_scene):
    out = child(REFERENCE + HOOKED, stage_scene, repr(INTERRUPTS))
    raised = {"SIGINT": "KeyboardInterrupt", "SystemExit": "SystemExit", "MemoryError": "MemoryError"}
    assert out == "reference: 0 cubes wrong\n" + "".join(
        f"{f} {c} {'after' if a else 'before'}, {kind}: {raised[kind]}; {STOPPED}\n" for f, c, kind, a in INTERRUPTS)


def test_an_ordinary_error_of_the_stage_reader_still_leaves_out_only_what_it_read(stage_scene):
    # A prim whose read fails is skipped with a warning; a material whose read fails is read as one
    # without a surface (a warning says so) and drawn in the default values (its 144 cubes).
    middle = LAST // 2
    cases = [("read_mesh", middle, "ValueError", False), ("read_material", 5, "ValueError", False)]
    out = child(REFERENCE + HOOKED, stage_scene, repr(cases))
    refused = REFUSED.format(stage_scene)
    assert out == (
        "reference: 0 cubes wrong\n"
        f"[WARNING][USD Importer] Mesh /World/Cube{middle - 1} has no geometry, skipping it.\n{refused}"
        f"read_mesh {middle} before, ValueError: True; a scene left; cubes [{middle - 1}] wrong\n"
        f"[WARNING][USD Importer] Material  has no surface shader, using default values.\n{refused}"
        "read_material 5 before, ValueError: True; a scene left; 144 cubes wrong, of materials [4]\n")


# SIGINT from a timer at fractions of a load's time: into the stage's opening, its walk, and
# after it (building the scene). The load stops, or (a signal after the stage was read) completes
# as an uninterrupted one and KeyboardInterrupt follows; it never returns True with less.
TIMED = """
import time
seconds = []
for _ in range(2):  # the shorter of two loads: a signal meant for the walk lands in it
    start_time = time.perf_counter()
    assert r.load_scene_from_file(SCENE) is True
    seconds.append(time.perf_counter() - start_time)
    assert r.unload_scene()
seconds = min(seconds)
for fraction in (0.05, 0.15, 0.3, 0.5, 0.7, 0.85, 0.95):
    load = lambda: timed(fraction * seconds, lambda: r.load_scene_from_file(SCENE))
    print(f"{fraction}: {outcome(r, SCENE, load, reference)}", flush=True)
r.shutdown()
"""
COMPLETED = ("KeyboardInterrupt; a scene left; every cube its bound colour",
             "True, then KeyboardInterrupt; a scene left; every cube its bound colour")


def test_ctrl_c_at_any_time_of_a_stage_load_stops_it_or_follows_the_completed_load(stage_scene):
    out = child(REFERENCE + TIMED, stage_scene).replace(REFUSED.format(stage_scene), "")
    lines = out.splitlines()
    assert lines[0] == "reference: 0 cubes wrong"
    assert len(lines) == 8, out
    for line in lines[1:]:
        fraction, text = line.split(": ", 1)
        assert text in (f"KeyboardInterrupt; {STOPPED}", *COMPLETED), line
    # Most of a load is the stage's walk: the signals into it stop the load.
    assert sum(line.endswith(f"KeyboardInterrupt; {STOPPED}") for line in lines[1:]) >= 3, out


# The process's first USD load imports pxr: SIGINT while it does (as it imports UsdShade) stops
# that load, and the next one imports it again and loads the whole stage.
FIRST_IMPORT = """
import importlib.abc
class Interrupting(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name == "pxr.UsdShade":
            sys.meta_path.remove(self)
            sigint()
        return None
SCENE = sys.argv[1]
r = start()
sys.meta_path.insert(0, Interrupting())
print(outcome(r, SCENE, lambda: r.load_scene_from_file(SCENE)), flush=True)
r.shutdown()
"""


def test_ctrl_c_while_the_first_load_imports_pxr_stops_it_and_the_next_load_reads_the_stage(stage_scene):
    assert child(FIRST_IMPORT, stage_scene) == f"KeyboardInterrupt; {STOPPED}\n"


# ---- Tensor arguments ----

class Exporter:
    """An object whose DLPack export raises `error`."""

    def __init__(self, error):
        self.error = error

    def __dlpack__(self, *args, **kwargs):
        raise self.error

    def __dlpack_device__(self):
        return (1, 0)


class Placed(Exporter):
    """An exporter that refuses (BufferError) and whose `device` raises `error`."""

    def __init__(self, error):
        super().__init__(BufferError("no export here"))
        self.device_error = error

    @property
    def device(self):
        raise self.device_error


class Unspeakable(BufferError):
    """A refusal whose text raises `error`."""

    def __init__(self, error):
        super().__init__()
        self.error = error

    def __str__(self):
        raise self.error


# What a tensor argument raises on the way to its refusal: KeyboardInterrupt, SystemExit and
# MemoryError propagate as they are; an ordinary error is the exporter's reason for the ValueError.
TENSOR_ARGUMENTS = [
    (Exporter(KeyboardInterrupt()), KeyboardInterrupt, None),
    (Exporter(SystemExit(3)), SystemExit, None),
    (Exporter(MemoryError()), MemoryError, None),
    (Placed(KeyboardInterrupt()), KeyboardInterrupt, None),
    (Exporter(Unspeakable(SystemExit(4))), SystemExit, None),
    (Exporter(BufferError("no export here")), ValueError, "cannot be read as a tensor (no export here); the renderer "
                                                          "reads tensors on cpu."),
    (Placed(AttributeError("no device")), ValueError, "cannot be read as a tensor (no export here); the renderer "
                                                      "reads tensors on cpu."),
]


@pytest.mark.parametrize("argument, raised, text", TENSOR_ARGUMENTS,
                         ids=[f"{type(a).__name__} {type(getattr(a, 'device_error', a.error)).__name__}"
                              for a, _, _ in TENSOR_ARGUMENTS])
def test_a_tensor_argument_lets_an_exception_that_is_not_an_ordinary_error_through(renderer, argument, raised, text):
    for call, what in [(lambda: renderer.render_batch(argument, 0), "render_batch: color_output"),
                       (lambda: setattr(qr.BridgeUpdateData(), "camPosPtr", argument), "BridgeUpdateData.camPosPtr")]:
        with pytest.raises(raised) as error:
            call()
        if text is not None:
            assert str(error.value) == f"{what} {text}"
        else:  # the very exception raised
            assert error.value in (getattr(argument, "device_error", None), argument.error,
                                   getattr(argument.error, "error", None))
