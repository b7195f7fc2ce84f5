"""What the child processes of test_processes.py run: a renderer and an encoder of a few pixels,
a batch's bytes read back through the CUDA driver's C interface (without PyTorch, whose import
would cost more than the rest of a child), and the workers of multiprocessing pools (a module, so
that a 'spawn' worker can import them)."""

import ctypes
import pathlib
import re

import qel_py_renderer as qr
import qel_py_video_encoder as qv

W, H = 8, 6


def start(mode=qr.ERenderMode.Forward):
    p = qr.BridgeStartupParams()
    p.maxViewportWidth, p.maxViewportHeight, p.renderMode = W, H, mode
    r = qr.QelRenderer()
    r.startup(p)
    return r


def load(r, scene):
    assert r.load_scene_from_file(scene)
    desc = qr.BridgeUpdateDesc()
    desc.numEnvs = 1
    assert r.allocate_scene_buffers(desc)
    del desc
    return r


_driver = None


def _cuda():
    """The CUDA driver the renderer loaded (the host-memory one on these machines)."""
    global _driver
    if _driver is None:
        _driver = ctypes.CDLL(str(pathlib.Path(qr.__file__).resolve().parent / "libqel_cuda_host_driver.so"))
    return _driver


def frame(r):
    """One render_batch of the loaded scene; the packed bytes."""
    cu, size = _cuda(), r.color_output_size()
    context, block = ctypes.c_void_p(), ctypes.c_uint64()
    assert cu.cuDevicePrimaryCtxRetain(ctypes.byref(context), 0) == 0
    assert cu.cuCtxPushCurrent_v2(context) == 0
    try:
        assert cu.cuMemAlloc_v2(ctypes.byref(block), ctypes.c_size_t(size)) == 0
        try:
            assert r.update() and r.render_batch(block.value, 0)
            return ctypes.string_at(block.value, size)
        finally:
            cu.cuMemFree_v2(block)
    finally:
        cu.cuCtxPopCurrent_v2(None)
        cu.cuDevicePrimaryCtxRelease_v2(0)


def rendered(scene, mode=qr.ERenderMode.Forward):
    """A whole run: start-up, one frame of the scene, shutdown; the frame."""
    r = start(mode)
    try:
        return frame(load(r, scene))
    finally:
        r.shutdown()


def start_encoder(width=16, height=16):
    p = qv.VideoEncoderStartupParams()
    p.frameWidth, p.frameHeight = width, height
    e = qv.GPUVideoEncoder()
    e.startup(p)
    return e


def encode(e):
    """One frame of a fixed picture; the stream's bytes."""
    picture = bytes((x * 7 + y * 3 + c * 50) % 256 for y in range(16) for x in range(16) for c in range(3))
    source = ctypes.create_string_buffer(picture, len(picture))
    out = ctypes.create_string_buffer(e.max_buffer_size())
    n = e.encode_frame_srgb_to_cpu(ctypes.addressof(source), ctypes.addressof(out))
    return out.raw[:n]


# Every call of an inherited renderer and encoder a forked child may try, in order.
RENDERER_CALLS = {
    "render_frame": lambda r: r.render_frame(0),
    "render_batch": lambda r: r.render_batch(0, 0),
    "update": lambda r: r.update(),
    "color_slot": lambda r: r.color_slot(0),
    "set_render_mode": lambda r: r.set_render_mode(qr.ERenderMode.Debug),
    "load_scene_from_file": lambda r: r.load_scene_from_file("scene.json"),
    "BridgeUpdateDesc.reference_resize": lambda r: qr.BridgeUpdateDesc().reference_resize(4),
    "shutdown": lambda r: r.shutdown(),
    "startup": lambda r: start(),
}
ENCODER_CALLS = {
    "encode_frame_srgb_to_cpu": lambda e: e.encode_frame_srgb_to_cpu(1, 1),
    "max_buffer_size": lambda e: e.max_buffer_size(),
    "next_frame_is_idr": lambda e: e.next_frame_is_idr(),
    "shutdown": lambda e: e.shutdown(),
    "startup": lambda e: start_encoder(),
}


def refusals(calls, obj):
    """Each call's RuntimeError text, the process number replaced by N; a call that returns is a
    fault ("returned")."""
    texts = []
    for call in calls.values():
        try:
            call(obj)
            texts.append("returned")
        except RuntimeError as e:
            texts.append(re.sub(r"process \d+", "process N", str(e)))
    return texts


# ---- Workers of multiprocessing pools ----

def worker_renders(scene):
    """A worker's own renderer: the frame of the scene."""
    return rendered(scene)


# What a parent started, for its 'fork' workers (their copy of this module holds it too).
KEPT = []


def worker_uses_inherited(_):
    """A 'fork' worker calling the renderer its parent started; its RuntimeError goes back to the
    parent."""
    return KEPT[0].render_batch(0, 0)

