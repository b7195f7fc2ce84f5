"""Ctrl-C, and any exception a signal handler raises, during a long call, as docs/python.md states
it. A USD stage's load stops: a signal at any call of the stage reader, at any time of the load, or
while the first load imports pxr, raises the handler's exception (KeyboardInterrupt for Ctrl-C,
TimeoutError from a SIGALRM handler, a program's own from its SIGINT handler) from
load_scene_from_file and leaves no scene, and the next load renders every cube of the stage in its
bound colour (SystemExit, MemoryError and any exception OpenUSD did not raise likewise); OpenUSD's
own error still only leaves out what the reader was reading, and a stopped load says nothing of
what it did not read. Tensor arguments let the same exceptions through. The calls that are not
interrupted (render_batch, the load of another mesh file, an encode) run to their end, and
KeyboardInterrupt follows.

Signals go to the whole process: the cases that send them run in a child process
(interrupt_cases.py) that sends them to itself."""

import pytest

import interrupt_cases as grid
import qel_py_renderer as qr
from renderer_support import camera, mesh, primitive, renderer, run_child, view, write_scene  # noqa: F401 (renderer)

REFUSED = "[ERROR][GPUBridge] load_scene_from_file: a scene is already loaded; unload it before loading {}.\n"
STOPPED = "no scene left; every cube its bound colour"


def mesh_scene(folder, uri, width, height, position):
    """folder/scene.json: one instance of the mesh file `uri` and a camera of the size at `position`
    looking along -z; its path."""
    path, _ = write_scene(folder, [camera(width, height, position, view(180, 0))], [mesh("mesh", uri)], sun=False)
    return str(path)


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
# the order the cubes first use them). The signal a hook sends is that of the exception kind
# (interrupt_cases.KINDS) given as the third argument.
HOOKED = """
import ast
arm_for_hooks(sys.argv[3])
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
    ("open_stage", 1, "signal", False),
    ("open_stage", 1, "signal", True),
    ("stage_info", 1, "signal", False),
    ("mesh_prims", 1, "signal", True),
    ("read_mesh", 1, "signal", False),
    ("read_mesh", LAST // 2, "signal", True),
    ("face_materials", LAST // 2, "signal", False),
    ("read_mesh", LAST, "signal", True),
    ("face_materials", LAST, "signal", True),
    ("read_material", 1, "signal", False),
    ("read_material", len(grid.PALETTE), "signal", True),
    ("read_mesh", LAST // 3, "SystemExit", False),
    ("face_materials", LAST // 4, "MemoryError", False),
    ("read_material", 7, "SystemExit", True),
    # An ordinary error that OpenUSD did not raise (code the reader ran raised it): not a failed call.
    ("read_mesh", LAST // 5, "ValueError", False),
    ("read_material", 3, "TimeoutError", True),
]
# The rows that raise the kind's exception through its signal: they run for every kind.
SIGNALLED = [row for row in INTERRUPTS if row[2] == "signal"]


@pytest.mark.parametrize("kind", grid.KINDS)
def test_a_signal_handlers_exception_at_any_call_of_the_stage_reader_raises_and_leaves_no_scene(stage_scene, kind):
    cases = INTERRUPTS if kind == "KeyboardInterrupt" else SIGNALLED
    out = child(REFERENCE + HOOKED, stage_scene, repr(cases), kind)
    assert out == "reference: 0 cubes wrong\n" + "".join(
        f"{f} {c} {'after' if a else 'before'}, {what}: {kind if what == 'signal' else what}; {STOPPED}\n"
        for f, c, what, a in cases)


def test_openusds_own_error_in_the_stage_reader_still_leaves_out_only_what_it_read(stage_scene):
    # A prim whose read fails is skipped with a warning; a material whose read fails is read as one
    # without a surface (a warning says so) and drawn in the default values (its 144 cubes).
    middle = LAST // 2
    cases = [("read_mesh", middle, "Tf.ErrorException", False), ("read_material", 5, "Tf.ErrorException", False)]
    out = child(REFERENCE + HOOKED, stage_scene, repr(cases), "KeyboardInterrupt")
    refused = REFUSED.format(stage_scene)
    assert out == (
        "reference: 0 cubes wrong\n"
        f"[WARNING][USD Importer] Mesh /World/Cube{middle - 1} has no geometry, skipping it.\n{refused}"
        f"read_mesh {middle} before, Tf.ErrorException: True; a scene left; cubes [{middle - 1}] wrong\n"
        f"[WARNING][USD Importer] Material  has no surface shader, using default values.\n{refused}"
        "read_material 5 before, Tf.ErrorException: True; a scene left; 144 cubes wrong, of materials [4]\n")


# A signal from a timer at fractions of a load's time: into the stage's opening, its walk, and
# after it (building the scene). The load stops, or (a signal after the stage was read) completes
# as an uninterrupted one and the handler's exception follows; it never returns True with less.
TIMED = """
import time
KIND = sys.argv[2]
printed = []  # the exceptions OpenUSD printed (PyErr_Print calls sys.excepthook) and went on after
sys.excepthook = lambda kind, value, traceback: printed.append(kind.__name__)
seconds = []
for _ in range(2):  # the shorter of two loads: a signal meant for the walk lands in it
    start_time = time.perf_counter()
    assert r.load_scene_from_file(SCENE) is True
    seconds.append(time.perf_counter() - start_time)
    assert r.unload_scene()
seconds = min(seconds)
for fraction in (0.05, 0.15, 0.3, 0.5, 0.7, 0.85, 0.95):
    load = lambda: timed(fraction * seconds, lambda: r.load_scene_from_file(SCENE), KIND)
    text = outcome(r, SCENE, load, reference)
    print(f"{fraction}: {text}" + "".join(f" ({name} printed by OpenUSD)" for name in printed), flush=True)
    printed.clear()
r.shutdown()
"""


@pytest.mark.parametrize("kind", grid.KINDS)
def test_a_signal_at_any_time_of_a_stage_load_stops_it_or_follows_the_completed_load(stage_scene, kind):
    out = child(REFERENCE + TIMED, stage_scene, kind).replace(REFUSED.format(stage_scene), "")
    lines = out.splitlines()
    assert lines[0] == "reference: 0 cubes wrong"
    assert len(lines) == 8, out
    # A Python handler that runs inside some of OpenUSD's own calls (reading a token attribute)
    # has its exception printed by OpenUSD, which goes on: that exception is lost, and the load
    # completes.
    completed = (f"{kind}; a scene left; every cube its bound colour",
                 f"True, then {kind}; a scene left; every cube its bound colour",
                 f"True; a scene left; every cube its bound colour ({kind} printed by OpenUSD)")
    for line in lines[1:]:
        fraction, text = line.split(": ", 1)
        assert text in (f"{kind}; {STOPPED}", *completed), line
    # Most of a load is the stage's walk: the signals into it stop the load.
    assert sum(line.endswith(f"{kind}; {STOPPED}") for line in lines[1:]) >= 3, out


# The process's first USD load imports pxr: a signal while it does (as it imports UsdShade) stops
# that load with the handler's exception (USD is not taken for missing: no "Missing USD plugin"
# line), and the next one imports it again and loads the whole stage.
FIRST_IMPORT = """
import importlib.abc
class Interrupting(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name == "pxr.UsdShade":
            sys.meta_path.remove(self)
            send()
        return None
SCENE = sys.argv[1]
send = arm(sys.argv[2])
r = start()
sys.meta_path.insert(0, Interrupting())
print(outcome(r, SCENE, lambda: r.load_scene_from_file(SCENE)), flush=True)
r.shutdown()
"""


@pytest.mark.parametrize("kind", grid.KINDS)
def test_a_signal_while_the_first_load_imports_pxr_stops_it_and_the_next_load_reads_the_stage(stage_scene, kind):
    assert child(FIRST_IMPORT, stage_scene, kind) == f"{kind}; {STOPPED}\n"


# A package's load stopped as it reads the texture packed in it: the handler's exception comes out,
# no scene is left, and nothing is said of the texture the load did not read.
PACKAGE = """
SCENE, KIND = sys.argv[1], sys.argv[2]
r = start()
arm_for_hooks(KIND)
assert r.load_scene_from_file(SCENE) is True
assert r.unload_scene()
hook = Hook("read_package_file", 1, action("signal"))
try:
    print("stopped load:", r.load_scene_from_file(SCENE), flush=True)
except KINDS[KIND][2]:
    print("stopped load:", KIND, flush=True)
finally:
    hook.undo()
print("next load:", r.load_scene_from_file(SCENE), flush=True)
r.shutdown()
"""


@pytest.mark.parametrize("kind", grid.KINDS)
def test_a_package_load_stopped_at_its_texture_says_nothing_of_it(tmp_path, kind):
    pytest.importorskip("pxr", reason="USD files need the usd extra (usd-core)")
    scene = mesh_scene(tmp_path, grid.write_package(tmp_path), 64, 48, (0.5, 0.5, 3.0))
    assert child(PACKAGE, scene, kind) == f"stopped load: {kind}\nnext load: True\n"


# A renderer of another thread: its load reads the stage while SIGINT (sent by the reader, halfway)
# raises KeyboardInterrupt in the main thread, where Python runs signal handlers.
WORKER = """
import time
SCENE = sys.argv[1]
done, finished = {}, threading.Event()
# Ctrl-C sent to the main thread itself: the kernel may hand a signal sent to the process to the
# worker, and CPython then runs the handler whenever the main thread next checks for it, which
# a busy machine can put after the load.
main_thread = threading.main_thread().ident
def ctrl_c():
    signal.pthread_kill(main_thread, signal.SIGINT)
def work():
    try:
        r = start()
        assert r.load_scene_from_file(SCENE) is True
        assert r.unload_scene()
        hook = Hook("read_mesh", COLS * ROWS // 2, ctrl_c)
        try:
            done["load"] = outcome(r, SCENE, lambda: r.load_scene_from_file(SCENE))
        finally:
            hook.undo()
        r.shutdown()
    finally:
        finished.set()
def wait():  # (Thread.join interrupted by KeyboardInterrupt may mark a running thread ended)
    while not finished.is_set():
        time.sleep(0.02)
worker = threading.Thread(target=work)
worker.start()
try:
    wait()
    print("main: no KeyboardInterrupt", flush=True)
except KeyboardInterrupt:
    print("main: KeyboardInterrupt", flush=True)
    wait()
worker.join()
print("worker:", done["load"], flush=True)
"""


def test_ctrl_c_reaches_the_main_thread_and_a_load_of_another_thread_reads_the_whole_stage(stage_scene):
    assert child(WORKER, stage_scene) == (
        f"main: KeyboardInterrupt\n{REFUSED.format(stage_scene)}worker: True; a scene left; every cube its bound "
        "colour\n")


# ---- The calls that run to their end ----

# SIGINT 0.3 of the way into a render_batch (Forward, 512 environments on one device), a load of a 180,000-triangle
# OBJ file and a 4K encode: KeyboardInterrupt follows each (raised as it returns, or after it when the
# call was faster this time), and what the call makes is there: the batch's images, the loaded scene
# (a retry is refused), the frame's bitstream.
LONG_CALLS = """
import time
import numpy as np
import torch
import qel_py_renderer as qr
from process_cases import start_encoder
from renderer_support import allocate, params
BATCH_SCENE, OBJ_SCENE = sys.argv[1], sys.argv[2]

def measured(call):
    start_time = time.perf_counter()
    result = call()
    return result, time.perf_counter() - start_time

def interrupted(call, seconds):
    try:
        result = timed(0.3 * seconds, call)
        return result if isinstance(result, str) else f"{result!r}, not interrupted"
    except KeyboardInterrupt:
        return "KeyboardInterrupt"

r = qr.QelRenderer()
p = params(128, 96)
p.maxBatchDevices = 1  # one device, which does not start helpers
r.startup(p)
assert r.load_scene_from_file(BATCH_SCENE)
assert allocate(r, envs=512)
out = torch.zeros(r.color_output_size(), dtype=torch.uint8)
assert r.update()
_, seconds = measured(lambda: r.render_batch(out, 0))
reference = out.clone()
out.fill_(7)
assert r.update()
said = interrupted(lambda: r.render_batch(out, 0), seconds)
print("render_batch:", said.replace("True, then ", ""), torch.equal(out, reference), flush=True)
assert r.unload_scene()

_, seconds = measured(lambda: r.load_scene_from_file(OBJ_SCENE))
assert allocate(r)
reference = r.render_frame(0).clone()
assert r.unload_scene()
said = interrupted(lambda: r.load_scene_from_file(OBJ_SCENE), seconds)
retry = r.load_scene_from_file(OBJ_SCENE)
assert allocate(r)
print("load_scene_from_file:", said.replace("True, then ", ""), retry, torch.equal(r.render_frame(0), reference),
      flush=True)
r.shutdown()

def encoder():
    return start_encoder(3840, 2160)
y, x = np.mgrid[0:2160, 0:3840]
picture = np.ascontiguousarray(np.stack([x * 255 // 3840, y * 255 // 2160, (x + y) * 255 // 6000], -1).astype(np.uint8))
e = encoder()
stream = np.zeros(e.max_buffer_size(), np.uint8)
size, seconds = measured(lambda: e.encode_frame_srgb_to_cpu(picture.ctypes.data, stream.ctypes.data))
e.shutdown()
reference = stream[:size].copy()
stream[:] = 0
e = encoder()
said = interrupted(lambda: e.encode_frame_srgb_to_cpu(picture.ctypes.data, stream.ctypes.data), seconds)
print("encode_frame_srgb_to_cpu:", said.replace(f"{size}, then ", ""), np.array_equal(stream[:size], reference),
      not stream[size:].any(), flush=True)
e.shutdown()
"""


def write_obj_grid(path, n):
    """An n x n grid of quads (2 n^2 triangles) over the unit square in the plane z = 0."""
    import numpy as np
    u = np.arange(n + 1) / n
    x, y = np.meshgrid(u, u)
    corner = (np.arange(n)[:, None] * (n + 1) + np.arange(n)[None, :]).ravel() + 1
    faces = np.concatenate([np.stack([corner, corner + 1, corner + n + 2], 1),
                            np.stack([corner, corner + n + 2, corner + n + 1], 1)])
    with open(path, "w") as out:
        out.writelines(f"v {a:.6f} {b:.6f} 0\n" for a, b in zip(x.ravel(), y.ravel()))
        out.writelines(f"f {a} {b} {c}\n" for a, b, c in faces)
    return path.name


def test_ctrl_c_lets_render_batch_another_mesh_load_and_an_encode_finish_and_follows_them(tmp_path):
    batch = tmp_path / "batch"
    batch.mkdir()
    batch_scene, _ = write_scene(batch, [camera(128, 96)], [primitive("ball", "Sphere", albedo=(1, 0, 0, 1)),
                                                             primitive("box", "Box", (1.5, 0.0, 0.0))])
    obj = tmp_path / "obj"
    obj.mkdir()
    obj_scene = mesh_scene(obj, write_obj_grid(obj / "grid.obj", 300), 64, 48, (0.5, 0.5, 1.5))
    out = child(LONG_CALLS, batch_scene, obj_scene)
    assert out == ("render_batch: KeyboardInterrupt True\n" + REFUSED.format(obj_scene) +
                   "load_scene_from_file: KeyboardInterrupt False True\n"
                   "encode_frame_srgb_to_cpu: KeyboardInterrupt True True\n")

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


class Once(Exporter):
    """An exporter whose first export raises `error`; later ones export `tensor`."""

    def __init__(self, error, tensor):
        super().__init__(error)
        self.tensor = tensor

    def __dlpack__(self, *args, **kwargs):
        error, self.error = self.error, None
        if error is not None:
            raise error
        return self.tensor.__dlpack__(*args, **kwargs)

    def __dlpack_device__(self):
        return self.tensor.__dlpack_device__()


# The export is asked for once: its exception is the call's, even when a second export would work.
@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, MemoryError])
def test_an_exception_the_first_export_raises_comes_out_of_the_call(renderer, error):
    torch = pytest.importorskip("torch")
    data = qr.BridgeUpdateData()
    for call in [lambda argument: renderer.render_batch(argument, 0),
                 lambda argument: setattr(data, "camPosPtr", argument)]:
        raised = error()
        with pytest.raises(error) as caught:
            call(Once(raised, torch.zeros(6)))
        assert caught.value is raised
    # The same exporter's next export is taken.
    exporter = Once(error(), torch.zeros(6))
    with pytest.raises(error):
        setattr(data, "camPosPtr", exporter)
    setattr(data, "camPosPtr", exporter)
    assert data.camPosPtr == exporter.tensor.data_ptr()
