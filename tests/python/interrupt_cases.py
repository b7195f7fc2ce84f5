"""What the child processes of test_renderer_interrupts.py run, and the scene they share: a grid of
cubes as a USD stage, one mesh prim per cube, each bound to one of a few materials, seen straight on
by a camera whose pinhole puts every cube's centre on a known pixel; a signal whose handler raises
(Ctrl-C's SIGINT, or a program's own handler of SIGINT or SIGALRM) sent to the process by the stage
reader's own functions (patched in the module the importer runs) at a chosen call, or by a timer
at a chosen time of a long call."""

import builtins
import itertools
import math
import os
import signal
import sys
import threading

import numpy as np

COLS, ROWS = 48, 36  # 1,728 cubes
CELL = 5  # pixels between the centres of neighbouring cubes
HALF = 0.3  # a cube's half size, of a cell of 1
W, H = (COLS + 2) * CELL, (ROWS + 2) * CELL
FOV = 60.0  # the default camera profile's vertical field of view
FOCAL = (H / 2) / math.tan(math.radians(FOV / 2))
# The camera on +z looking back along -z at the grid in the plane z = 0; the cubes' front faces
# (z = HALF) lie at the distance where a cell spans CELL pixels.
DISTANCE = FOCAL / CELL + HALF
# The materials' diffuse colours: no grey (nor the default material's white) among them.
PALETTE = [c for c in itertools.product((0.0, 0.5, 1.0), repeat=3) if len(set(c)) > 1][:12]


def cube_centre(n):
    """Cube n's centre in world space (row by row from the top, left to right)."""
    row, col = divmod(n, COLS)
    return col - (COLS - 1) / 2, (ROWS - 1) / 2 - row, 0.0


def cube_pixel(n):
    """The pixel (x, y) that holds the centre of cube n's front face."""
    x, y, _ = cube_centre(n)
    scale = FOCAL / (DISTANCE - HALF)
    return int(W / 2 + scale * x), int(H / 2 - scale * y)


def bound_colour(n):
    """The Albedo view's bytes of cube n's material."""
    from renderer_support import material_srgb_byte
    return material_srgb_byte(PALETTE[n % len(PALETTE)])


def wrong_cubes(image):
    """The cubes whose centre pixel is not their bound colour (within one level)."""
    return [n for n in range(COLS * ROWS)
            if np.abs(image[cube_pixel(n)[::-1]].astype(int) - bound_colour(n)).max() > 1]


def write_stage(path):
    """The grid as a USD stage (Y up, meters); returns the name of the file. The importer turns a
    Y-up stage's axes about +y (file +x lands on world +z, file +z on world -x): each cube is
    authored at file (z, y, -x) of its world centre (x, y, z)."""
    # usd-core ships no type information.
    from pxr import Gf, Sdf, Usd, UsdGeom, UsdShade, Vt  # type: ignore[import-untyped]
    stage = Usd.Stage.CreateNew(str(path))
    UsdGeom.SetStageUpAxis(stage, UsdGeom.Tokens.y)
    UsdGeom.SetStageMetersPerUnit(stage, 1.0)
    looks = []
    for k, colour in enumerate(PALETTE):
        material = UsdShade.Material.Define(stage, f"/Looks/M{k}")
        shader = UsdShade.Shader.Define(stage, f"/Looks/M{k}/Surface")
        shader.CreateIdAttr("UsdPreviewSurface")
        shader.CreateInput("diffuseColor", Sdf.ValueTypeNames.Color3f).Set(Gf.Vec3f(*colour))
        material.CreateSurfaceOutput().ConnectToSource(shader.ConnectableAPI(), "surface")
        looks.append(material)
    corners = [(sx * HALF, sy * HALF, sz * HALF) for sx in (-1, 1) for sy in (-1, 1) for sz in (-1, 1)]
    quads = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]
    for n in range(COLS * ROWS):
        x, y, z = cube_centre(n)
        mesh = UsdGeom.Mesh.Define(stage, f"/World/Cube{n}")
        mesh.CreatePointsAttr(Vt.Vec3fArray([Gf.Vec3f(a + z, b + y, c - x) for a, b, c in corners]))
        mesh.CreateFaceVertexCountsAttr(Vt.IntArray([4] * 6))
        mesh.CreateFaceVertexIndicesAttr(Vt.IntArray([i for q in quads for i in q]))
        mesh.CreateSubdivisionSchemeAttr(UsdGeom.Tokens.none)
        UsdShade.MaterialBindingAPI.Apply(mesh.GetPrim()).Bind(looks[n % len(looks)])
    stage.GetRootLayer().Save()
    return path.name


def write_package(folder):
    """folder/quads.usdz: a package of a stage with one quad whose material takes its diffuse colour
    from tex0.png, packed beside it; returns the package's name."""
    from pxr import Sdf, Usd, UsdGeom, UsdShade, Vt  # type: ignore[import-untyped]
    from scene_arrays import write_png
    write_png(folder / "tex0.png", np.full((4, 4, 3), 200, np.uint8))
    stage = Usd.Stage.CreateNew(str(folder / "quads.usdc"))
    material = UsdShade.Material.Define(stage, "/Looks/M")
    surface = UsdShade.Shader.Define(stage, "/Looks/M/Surface")
    surface.CreateIdAttr("UsdPreviewSurface")
    texture = UsdShade.Shader.Define(stage, "/Looks/M/Tex")
    texture.CreateIdAttr("UsdUVTexture")
    texture.CreateInput("file", Sdf.ValueTypeNames.Asset).Set(Sdf.AssetPath("tex0.png"))
    surface.CreateInput("diffuseColor", Sdf.ValueTypeNames.Color3f).ConnectToSource(
        texture.CreateOutput("rgb", Sdf.ValueTypeNames.Float3))
    material.CreateSurfaceOutput().ConnectToSource(surface.ConnectableAPI(), "surface")
    quad = UsdGeom.Mesh.Define(stage, "/World/Quad")
    quad.CreatePointsAttr(Vt.Vec3fArray([(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]))
    quad.CreateFaceVertexCountsAttr(Vt.IntArray([4]))
    quad.CreateFaceVertexIndicesAttr(Vt.IntArray([0, 1, 2, 3]))
    UsdShade.MaterialBindingAPI.Apply(quad.GetPrim()).Bind(material)
    stage.GetRootLayer().Save()
    writer = Sdf.ZipFileWriter.CreateNew(str(folder / "quads.usdz"))
    writer.AddFile(str(folder / "quads.usdc"), "quads.usdc")
    writer.AddFile(str(folder / "tex0.png"), "tex0.png")
    writer.Save()
    return "quads.usdz"


# ---- In the child ----

def start():
    """A renderer in the Albedo view, for the grid's camera."""
    import qel_py_renderer as qr
    from renderer_support import params
    r = qr.QelRenderer()
    r.startup(params(W, H, qr.ERenderMode.Debug))
    assert r.set_debug_view(qr.EDebugView.Albedo)
    return r


def albedo(r):
    """The loaded scene's Albedo image (H x W x 3 uint8)."""
    from renderer_support import allocate
    assert allocate(r)
    return r.render_frame(0).numpy().copy()


def reader():
    """The stage reader's module, as the importer runs it (there after the first USD load)."""
    return sys.modules["qel_usd_stage_reader"]


def sigint():
    os.kill(os.getpid(), signal.SIGINT)


class Stop(Exception):
    """A program's own exception, raised by its SIGINT handler."""


# The exceptions a signal's handler raises, by name: (the signal, its handler, the exception). Ctrl-C
# is SIGINT with Python's own handler; a program bounding a call in time raises TimeoutError from
# its SIGALRM handler (the timer set with signal.setitimer); a program may stop on SIGINT with an
# exception of its own.
def _raising(error):
    def handler(signum, frame):
        raise error(f"raised by the handler of signal {signum}")
    return handler


KINDS = {
    "KeyboardInterrupt": (signal.SIGINT, signal.default_int_handler, KeyboardInterrupt),
    "TimeoutError": (signal.SIGALRM, _raising(TimeoutError), TimeoutError),
    "Stop": (signal.SIGINT, _raising(Stop), Stop),
}


def arm(kind):
    """Installs the handler of exception `kind` (a name of KINDS) for its signal; the function that
    sends that signal."""
    signum, handler, _ = KINDS[kind]
    signal.signal(signum, handler)
    return lambda: os.kill(os.getpid(), signum)


def action(kind):
    """What a hook does: "signal" sends the signal armed last (SIGINT when none was); an
    exception's name raises that exception ("Tf.ErrorException": OpenUSD's own error type)."""
    if kind == "signal":
        return lambda: ARMED[0]()
    if kind == "Tf.ErrorException":
        from pxr import Tf  # type: ignore[import-untyped]
        error = Tf.ErrorException
    else:
        error = getattr(builtins, kind)

    def raise_error():
        raise error(f"raised by the test's hook: {kind}")
    return raise_error


ARMED = [sigint]


def arm_for_hooks(kind):
    """arm(kind), the sender being what a hook's "signal" sends."""
    ARMED[0] = arm(kind)


class Hook:
    """Makes the reader's function `name` run `action` at its call number `call` (1 on), before the
    call's own work or after it; undone by `undo`."""

    def __init__(self, name, call, action, after=False):
        self.module, self.name = reader(), name
        self.original = getattr(self.module, name)
        calls = [0]

        def hooked(*args):
            calls[0] += 1
            if calls[0] == call and not after:
                action()
            result = self.original(*args)
            if calls[0] == call and after:
                action()
            return result
        setattr(self.module, name, hooked)

    def undo(self):
        setattr(self.module, self.name, self.original)


def outcome(r, scene, load, reference=None):
    """What `load()` (a load of the scene, interrupted or not) gave: its result or the name of the
    exception it raised; then whether it left a scene (a next load is refused, with its line) and
    whether the scene then loaded shows every cube in its bound colour (and is `reference`, when
    given), else which cubes do not. The scene is unloaded at the end."""
    try:
        result = load()
        result = result if isinstance(result, str) else repr(result)
    except BaseException as error:  # noqa: B036 (what the load raised is what is said)
        result = type(error).__name__
    if r.load_scene_from_file(scene):
        left = "no scene left"
    else:
        left = "a scene left"  # the refusal's line says so as well
    image = albedo(r)
    wrong = wrong_cubes(image)
    if not wrong and (reference is None or np.array_equal(image, reference)):
        shown = "every cube its bound colour"
    elif len(wrong) <= 3:
        shown = f"cubes {wrong} wrong"
    else:
        shown = f"{len(wrong)} cubes wrong, of materials {sorted({n % len(PALETTE) for n in wrong})}"
    assert r.unload_scene()
    return f"{result}; {left}; {shown}"


def timed(delay, call, kind="KeyboardInterrupt"):
    """call() with the signal of exception `kind` (KINDS) sent `delay` seconds after it starts: SIGINT
    from a timer thread, SIGALRM from the process's interval timer (signal.setitimer). The signal
    lands before this returns: the exception raised after the call has returned is said after the
    call's result."""
    signum, handler, error = KINDS[kind]
    signal.signal(signum, handler)
    result = "no result"
    try:
        if signum == signal.SIGALRM:
            landed = threading.Event()

            def landing(*args):
                landed.set()
                handler(*args)
            signal.signal(signum, landing)
            signal.setitimer(signal.ITIMER_REAL, delay)
            result = call()
            landed.wait()  # the handler runs here when the call returned first
        else:
            timer = threading.Timer(delay, lambda: os.kill(os.getpid(), signum))
            timer.start()
            result = call()
            timer.join()
    except error:
        if result != "no result":
            return f"{result!r}, then {kind}"
        raise
    return result
