"""qel_py_video_encoder: module attributes and start parameters, the not-started messages, the
one-thread rule, start-up and shutdown, and what the encoder writes, decoded by an independent
decoder (PyAV): picture quality against the documented colour conversion, the IDR cadence with
its header, the forced IDR frames, the bitrate and the rate buffer every access unit fits."""

import functools
import gc
import threading

import numpy as np
import pytest
import torch

import qel_py_video_encoder as qv
from renderer_support import DROPS, KEPT_TO_EXIT, assert_driver_idle, no_validation_errors, output, run_child

av = pytest.importorskip("av", reason="the test-only decoder (requirements-dev.txt)")


def encoder_error(text):
    return f"[ERROR][GPUVideoEncoder] {text}\n"


def start_params(width=64, height=48, bitrate=2_000_000, frame_rate=60, gop=60):
    p = qv.VideoEncoderStartupParams()
    p.frameWidth, p.frameHeight, p.bitrate, p.frameRate, p.gopSize = width, height, bitrate, frame_rate, gop
    return p


class Encoder:
    """A started encoder and its output buffer; encode() gives the bytes of one frame."""

    def __init__(self, params):
        self.width, self.height = params.frameWidth, params.frameHeight
        self.encoder = qv.GPUVideoEncoder()
        self.encoder.startup(params)
        self.out = np.zeros(max(self.encoder.max_buffer_size(), 1), np.uint8)

    def encode(self, frame):
        tensor = torch.from_numpy(np.ascontiguousarray(frame))
        n = self.encoder.encode_frame_srgb_to_cpu(tensor.data_ptr(), self.out.ctypes.data)
        return bytes(self.out[:n])

    def close(self):
        self.encoder.shutdown()


@pytest.fixture
def started(capfd):
    """Starts encoders for the test; at its end each is shut down, and no validation error, leak
    report or driver object may be left."""
    made = []

    def start(params):
        made.append(Encoder(params))
        return made[-1]

    yield start
    for e in made:
        e.close()
    gc.collect()
    out = output(capfd)
    no_validation_errors(out)
    assert "Memory leak detected" not in out
    assert_driver_idle()


# ---- Frames and the documented conversion ----

def moving_pattern(width, height, t):
    """Smooth, moving, asymmetric content: a diagonal gradient, a drifting sine field and a box
    that moves right; no mirror or flip of it equals itself."""
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    r = 255 * (x / width) * 0.8 + 20
    g = 128 + 100 * np.sin((x + 3 * t) / 37.0) * np.cos((y - 2 * t) / 29.0)
    b = 255 * (y / height) * 0.7 + 30
    box = (np.abs(x - (width * 0.2 + 4 * t) % width) < width / 10) & (np.abs(y - height / 3) < height / 8)
    r = np.where(box, 230, r)
    g = np.where(box, 40, g)
    return np.clip(np.stack([r, g, b], axis=-1) + 0.5, 0, 255).astype(np.uint8)


@functools.lru_cache(maxsize=4)
def fine_texture(width, height):
    """2 x 2-smoothed noise of +-24, larger than the frame by the distance it slides."""
    noise = np.random.default_rng(1).integers(-24, 25, (height + 240, width + 480, 1)).astype(np.float64)
    return (noise + np.roll(noise, 1, 0) + np.roll(noise, 1, 1) + np.roll(noise, (1, 1), (0, 1))) / 4


def textured_pattern(width, height, t):
    """The moving pattern with a fine texture sliding over it: content with detail at every
    scale, as camera pictures have, on which a rate control must spend its bits."""
    dy, dx = (2 * t) % 240, (4 * t) % 480
    base = moving_pattern(width, height, t).astype(np.float64)
    return np.clip(base + fine_texture(width, height)[dy:dy + height, dx:dx + width], 0, 255).astype(np.uint8)


def nv12_planes(rgb):
    """The conversion of shaders/render/video_nv12.md: BT.709, limited range, on the encoded
    values; chroma from the mean of each 2 x 2 block."""
    v = rgb.astype(np.float64) / 255.0

    def luma(c):
        return 0.2126 * c[..., 0] + 0.7152 * c[..., 1] + 0.0722 * c[..., 2]

    def code(x):
        return np.clip(np.floor(x + 0.5), 0, 255)

    y = code(16 + 219 * luma(v))
    mean = (v[0::2, 0::2] + v[1::2, 0::2] + v[0::2, 1::2] + v[1::2, 1::2]) / 4
    yn = luma(mean)
    cb = code(128 + 224 * (mean[..., 2] - yn) / 1.8556)
    cr = code(128 + 224 * (mean[..., 0] - yn) / 1.5748)
    return y, cb, cr


def decoded_pictures(stream):
    """Yields each picture of an H.264 byte stream, as its (Y, Cb, Cr) planes and the frame, one
    at a time: a run at 3840 x 2160 holds one decoded picture, not all of them."""
    codec = av.CodecContext.create("h264", "r")

    def frames():
        for packet in codec.parse(stream) + codec.parse(None):
            yield from codec.decode(packet)
        yield from codec.decode(None)

    for frame in frames():
        assert frame.format.name == "yuv420p"
        p = []
        for i, plane in enumerate(frame.planes):
            w, h = (frame.width, frame.height) if i == 0 else (frame.width // 2, frame.height // 2)
            a = np.frombuffer(plane, np.uint8).reshape(-1, plane.line_size)[:h, :w]
            p.append(a.astype(np.float64))
        yield p, frame


def decode(stream):
    """Every picture of an H.264 byte stream, as (Y, Cb, Cr) planes, with the picture types."""
    pictures = list(decoded_pictures(stream))
    return [p for p, _ in pictures], [f for _, f in pictures]


def psnr(decoded, reference):
    mse = sum(float(((d - r) ** 2).sum()) for d, r in zip(decoded, reference)) / sum(r.size for r in reference)
    return 99.0 if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)


def nal_types(unit):
    """The NAL unit types of an Annex B access unit, in order."""
    types, i = [], 0
    while True:
        i = unit.find(b"\x00\x00\x01", i)
        if i < 0 or i + 3 >= len(unit):
            return types
        types.append(unit[i + 3] & 0x1F)
        i += 3


class _Bits:
    """Reads an H.264 RBSP (emulation prevention bytes removed) bit by bit."""

    def __init__(self, payload):
        self.data, self.at = payload.replace(b"\x00\x00\x03", b"\x00\x00"), 0

    def u(self, n):
        value = 0
        for _ in range(n):
            value = value << 1 | self.data[self.at >> 3] >> (7 - (self.at & 7)) & 1
            self.at += 1
        return value

    def ue(self):
        zeros = 0
        while self.u(1) == 0:
            zeros += 1
        return (1 << zeros) - 1 + self.u(zeros)

    def se(self):
        k = self.ue()
        return (k + 1) // 2 if k & 1 else -(k // 2)


def read_sps(payload):
    """The fields of an SPS (its payload after the NAL header) that the tests read: level_idc; what
    a slice header's syntax needs (frame_num bits, POC type, POC bits, frame_mbs_only_flag); and the
    VUI timing (num_units_in_tick, time_scale, fixed_frame_rate_flag; None without). This encoder
    writes the Main profile (no chroma format or scaling lists), frame pictures, POC type 0 or 2."""
    r = _Bits(payload)
    assert r.u(8) == 77
    r.u(8)
    level = r.u(8)
    r.ue()
    frame_num_bits, poc_type = r.ue() + 4, r.ue()
    poc_bits = r.ue() + 4 if poc_type == 0 else 0
    assert poc_type in (0, 2), poc_type
    r.ue(), r.u(1), r.ue(), r.ue()
    frames_only = r.u(1)
    if frames_only == 0:
        r.u(1)
    r.u(1)
    if r.u(1):
        r.ue(), r.ue(), r.ue(), r.ue()
    timing = None
    if r.u(1):  # vui_parameters_present_flag
        if r.u(1) and r.u(8) == 255:
            r.u(32)
        if r.u(1):
            r.u(1)
        if r.u(1):
            r.u(4)
            if r.u(1):
                r.u(24)
        if r.u(1):
            r.ue(), r.ue()
        if r.u(1):
            timing = (r.u(32), r.u(32), r.u(1))
    return level, (frame_num_bits, poc_type, poc_bits, frames_only), timing


def slice_qps(units):
    """The slice QP of each access unit's first slice, and whether it is an IDR picture: from the
    parameter sets this encoder writes (Main profile, frame pictures, POC type 0 or 2, no weighted
    prediction; their other fields are read as the slice header needs them)."""
    sps = pps = None
    result = []
    for unit in units:
        qp = idr = None
        for nal in unit.split(b"\x00\x00\x01")[1:]:
            kind, r = nal[0] & 0x1F, _Bits(nal[1:])
            if kind == 7:
                sps = read_sps(nal[1:])[1]
            elif kind == 8:
                r.ue(), r.ue()
                cabac, bottom_poc = r.u(1), r.u(1)
                assert r.ue() == 0  # one slice group
                r.ue(), r.ue()
                assert r.u(1) == 0  # no weighted prediction
                r.u(2)
                pps = (cabac, bottom_poc, 26 + r.se())
            elif kind in (1, 5) and qp is None:
                (frame_num_bits, poc_type, poc_bits, frames_only), (cabac, bottom_poc, init_qp) = sps, pps
                r.ue()
                slice_type = r.ue() % 5
                assert slice_type in (0, 2), slice_type  # P or I
                r.ue(), r.u(frame_num_bits)
                if not frames_only and r.u(1):
                    r.u(1)
                if kind == 5:
                    r.ue()
                if poc_type == 0:
                    r.u(poc_bits)
                    if bottom_poc:
                        r.se()
                if slice_type == 0:
                    if r.u(1):  # num_ref_idx_active_override_flag
                        r.ue()
                    if r.u(1):  # ref_pic_list_modification_flag_l0
                        while r.ue() != 3:
                            r.ue()
                if kind == 5:
                    r.u(2)
                elif r.u(1):  # adaptive_ref_pic_marking_mode_flag
                    while (op := r.ue()) != 0:
                        for _ in range({3: 2, 5: 0}.get(op, 1)):
                            r.ue()
                if cabac and slice_type != 2:
                    r.ue()
                qp, idr = init_qp + r.se(), kind == 5
        result.append((qp, idr))
    return result


def coded_types(unit):
    """The NAL unit types of an access unit, a filler data unit (12) at its end left out: filler
    pads the stream where the finest QP cannot spend the bitrate (this test's small pictures)."""
    types = nal_types(unit)
    return types[:-1] if types and types[-1] == 12 else types


# ---- Module and parameters ----

def test_module_attributes_and_help():
    assert qv.__version__ == "0.1.7"
    assert qv.__doc__.startswith("Qel GPU video encoder bindings: encodes CUDA sRGB frame buffers")
    assert qv.GPUVideoEncoder.__doc__ == ("GPU video encoder. Consumes CUDA frame buffers and produces compressed "
                                          "bitstreams on the CPU.")
    assert qv.VideoEncoderStartupParams.__doc__ == "Parameters passed to GPUVideoEncoder.startup."
    text = []
    import pydoc
    text = pydoc.render_doc(qv, renderer=pydoc.plaintext)
    for name in ("GPUVideoEncoder", "VideoEncoderStartupParams", "encode_frame_srgb_to_cpu", "next_frame_is_idr",
                 "set_encoding_parameters(self, bitrate: int, frame_rate: int)"):
        assert name in text


def test_start_parameters_defaults_and_conversion():
    p = qv.VideoEncoderStartupParams()
    assert (p.cudaDevice, p.frameWidth, p.frameHeight, p.bitrate, p.frameRate, p.gopSize) == (
        0, 1920, 1080, 40000000, 60, 60)
    p.cudaDevice = 3
    assert p.cudaDevice == 3
    for field in ("cudaDevice", "frameWidth", "gopSize"):
        for bad in (4294967296, -1, None, "1"):
            with pytest.raises(TypeError):
                setattr(p, field, bad)
    assert p.cudaDevice == 3 and p.frameWidth == 1920


def test_every_operation_before_startup_logs_its_not_started_message(capfd):
    e = qv.GPUVideoEncoder()
    calls = [
        (lambda: e.max_buffer_size(), 0, "max_buffer_size"),
        (lambda: e.next_frame_is_idr(), False, "next_frame_is_idr"),
        (lambda: e.force_next_frame_as_idr(), None, "force_next_frame_as_idr"),
        (lambda: e.set_encoding_parameters(1, 2), None, "set_encoding_parameters"),
        (lambda: e.set_encoding_parameters(0, 2), None, "set_encoding_parameters"),
    ]
    for call, result, name in calls:
        assert call() == result
        assert output(capfd) == encoder_error(f"{name}: Video Encoder not started.")
    # An encode before startup would hand back 0 bytes as if a frame had been coded: it raises, with
    # real pointers as with null ones, and after a shutdown as before the first startup.
    frame, out = np.zeros((48, 64, 3), np.uint8), np.zeros(64 * 48 * 2, np.uint8)
    for started in (False, True):
        if started:
            e.startup(start_params())
            e.shutdown()
        for pointers in ((frame.ctypes.data, out.ctypes.data), (0, 0)):
            with pytest.raises(RuntimeError, match="^encode_frame_srgb_to_cpu: Video Encoder not started, call "
                                                   "startup first.$"):
                e.encode_frame_srgb_to_cpu(*pointers)
    assert output(capfd) == ""
    assert_driver_idle()


# ---- Start-up, shutdown and the thread rule ----

def test_startup_shutdown_and_startup_again_leave_nothing(capfd):
    e = qv.GPUVideoEncoder()
    for _ in range(2):
        p = start_params()
        e.startup(p)
        p.frameWidth = 8  # the running encoder took a copy
        assert e.next_frame_is_idr() is True
        assert e.max_buffer_size() == 64 * 48 * 3 // 2 + 4096
        e.shutdown()
        out = output(capfd)
        assert out == ""
        assert_driver_idle()
    e.shutdown()
    assert output(capfd) == encoder_error("shutdown: Video Encoder not started.")


# Start parameters -> the reason the start-up logs and raises with (after "startup: ").
REFUSED_STARTS = [
    (start_params(65, 48), "The frame size 65 x 48 cannot be encoded: width and height must be even and non-zero."),
    (start_params(64, 47), "The frame size 64 x 47 cannot be encoded: width and height must be even and non-zero."),
    (start_params(0, 48), "The frame size 0 x 48 cannot be encoded: width and height must be even and non-zero."),
    # Sizes OpenH264 cannot code: below a macroblock a side it took them and then failed every
    # frame (headers only, then 0 bytes, each with an internal-assertion line); beyond 36,864
    # macroblocks the session could not be made, with the same line.
    # Sides above 16384, the largest texture side (the NV12 picture is one), are refused too.
    *((start_params(w, h), f"The frame size {w} x {h} cannot be encoded: width and height must be from 16 to 16384 "
                           "pixels.") for w, h in ((2, 2), (18, 10), (14, 16), (16, 14), (32, 12), (16386, 16),
                                                   (16, 16386), (65536, 65536))),
    *((start_params(w, h), f"The frame size {w} x {h} cannot be encoded: it holds {mbs} macroblocks of 16 x 16 pixels, "
                           "more than the 36864 (4096 x 2304) the encoder codes.")
      for w, h, mbs in ((4112, 2304, 37008), (8192, 4320, 138240), (16384, 16384, 1048576))),
    (start_params(bitrate=0), "The bitrate 0 is refused: it must be at least 1 bit per second."),
    # A frame rate of 0 was taken as 1 by the rate control: every frame got a second's bits (the
    # whole NV12 frame at 0.5 Mbit/s), the bitrate asked for ignored.
    (start_params(frame_rate=0), "The frame rate 0 is refused: it must be at least 1 frame per second."),
    (start_params(bitrate=500_000, frame_rate=1_000_000),
     "The frame rate 1000000 is refused at a bitrate of 500000 bits per second: each frame would get less than 1 "
     "bit."),
    # The session went on with a GOP of 1 (every frame an IDR frame) after an assertion.
    (start_params(gop=0), "The GOP size 0 is refused: it must be at least 1 frame."),
]


@pytest.mark.parametrize("params, reason", REFUSED_STARTS,
                         ids=["odd-width", "odd-height", "zero", "2x2", "18x10", "14x16", "16x14", "32x12",
                              "16386x16", "16x16386", "65536x65536", "4112x2304", "8192x4320", "16384x16384",
                              "zero-bitrate",
                              "zero-frame-rate", "frame-rate-above-bitrate", "zero-gop"])
def test_a_refused_startup_raises_with_its_reason_and_leaves_nothing(capfd, params, reason):
    e = qv.GPUVideoEncoder()
    with pytest.raises(RuntimeError) as raised:
        e.startup(params)
    assert str(raised.value) == f"GPUVideoEncoder.startup: the encoder did not start: {reason}"
    assert output(capfd) == encoder_error(f"startup: {reason}")
    assert e.max_buffer_size() == 0
    assert output(capfd) == encoder_error("max_buffer_size: Video Encoder not started.")
    e.shutdown()
    capfd.readouterr()
    assert_driver_idle()


def test_a_second_startup_raises_and_keeps_the_running_encoder(started, capfd):
    # The running encoder is started already; any other, on this thread or another, is refused by
    # the rule that one encoder runs in a process.
    e = started(start_params())
    one = "an encoder is already running in this process; one encoder per process: call its shutdown first."
    for who, thread, reason in ((e.encoder, False, "Video Encoder already started, call shutdown first."),
                                (qv.GPUVideoEncoder(), False, one), (qv.GPUVideoEncoder(), True, one)):
        raised = []

        def start():
            try:
                who.startup(start_params(128, 96))
            except RuntimeError as error:
                raised.append(str(error))

        if thread:
            t = threading.Thread(target=start)
            t.start()
            t.join()
        else:
            start()
        assert raised == [f"GPUVideoEncoder.startup: the encoder did not start: {reason}"]
        assert output(capfd) == encoder_error(f"startup: {reason}")
    assert e.encoder.max_buffer_size() == 64 * 48 * 3 // 2 + 4096


def test_an_encoder_made_where_a_running_one_was_freed_does_not_stop_its_engine():
    # A started encoder freed on a thread that did not start it leaves its engine running; a new
    # encoder made at its address is not the running one, so its shutdown only reports, as any
    # other's does.
    out = run_child("import threading, qel_py_video_encoder as qv\n"
                    "p = qv.VideoEncoderStartupParams(); p.frameWidth, p.frameHeight = 64, 48\n"
                    "box = [qv.GPUVideoEncoder()]; box[0].startup(p); where = id(box[0])\n"
                    "t = threading.Thread(target=box.clear); t.start(); t.join(); gc.collect()\n"
                    "made = [qv.GPUVideoEncoder() for _ in range(16)]\n"
                    "same = [o for o in made if id(o) == where]\n"
                    "print('reused', bool(same), flush=True)\n"
                    "if same: same[0].shutdown()\n"
                    "print('done', flush=True)\n")
    lines = out.splitlines(keepends=True)
    assert lines[0] == ("[WARNING][GPUVideoEncoder] GPUVideoEncoder freed without shutdown on a thread that did not "
                        "start it: it stays started until the process ends.\n")
    if lines[1] != "reused True\n":
        pytest.skip("no new encoder was made at the address of the freed one")
    assert "".join(lines[2:]) == encoder_error("shutdown: Video Encoder not started.") + "done\n"


@pytest.mark.parametrize("kept", KEPT_TO_EXIT.values(), ids=KEPT_TO_EXIT.keys())
@pytest.mark.parametrize("drop", DROPS.values(), ids=DROPS.keys())
def test_a_started_encoder_freed_without_shutdown_shuts_down_and_the_next_one_encodes(drop, kept):
    # The freed encoder shuts down on the thread that started it, so a new one starts in the same
    # process and encodes the frame to the same stream; one still running at interpreter exit is
    # left as it is, and the process exits cleanly.
    out = run_child("import numpy as np, qel_py_video_encoder as qv\n"
                    "p = qv.VideoEncoderStartupParams(); p.frameWidth, p.frameHeight = 64, 48\n"
                    "frame = np.ascontiguousarray(np.mgrid[0:48, 0:64, 0:3].sum(axis=0).astype(np.uint8) * 3)\n"
                    "streams = []\n"
                    "def start():\n"
                    "    e = qv.GPUVideoEncoder()\n"
                    "    e.startup(p)\n"
                    "    out = np.zeros(e.max_buffer_size(), np.uint8)\n"
                    "    streams.append(bytes(out[:e.encode_frame_srgb_to_cpu(frame.ctypes.data, out.ctypes.data)]))\n"
                    "    return e\n"
                    + drop + kept +
                    "print('same stream', streams[0] == streams[1] != b'', flush=True)\n")
    assert out == "[WARNING][GPUVideoEncoder] GPUVideoEncoder freed without shutdown: shut down now.\nsame stream True\n"


def test_calls_from_another_thread_are_refused(started):
    e = started(start_params())
    errors = {}

    def other():
        for name, call in (("max_buffer_size", e.encoder.max_buffer_size),
                           ("next_frame_is_idr", e.encoder.next_frame_is_idr),
                           ("encode_frame_srgb_to_cpu", lambda: e.encoder.encode_frame_srgb_to_cpu(1, 1)),
                           ("shutdown", e.encoder.shutdown)):
            try:
                call()
            except RuntimeError as error:
                errors[name] = str(error)

    thread = threading.Thread(target=other)
    thread.start()
    thread.join()
    assert sorted(errors) == ["encode_frame_srgb_to_cpu", "max_buffer_size", "next_frame_is_idr", "shutdown"]
    for name, text in errors.items():
        assert text == (f"GPUVideoEncoder.{name} was called from a thread that did not start it: every call must come "
                        "from the thread that called GPUVideoEncoder.startup, until shutdown.")
    assert e.encoder.next_frame_is_idr() is True  # the owner goes on


def test_a_worker_thread_may_start_an_encoder_and_owns_it_until_shutdown(capfd):
    # The rule is the thread that called startup, not the main thread: a worker starts and encodes,
    # the main thread's call raises, and after the worker's shutdown any thread may start one.
    import concurrent.futures
    e = qv.GPUVideoEncoder()
    frame, out = np.ascontiguousarray(moving_pattern(64, 48, 0)), np.zeros(64 * 48 * 2 + 4096, np.uint8)
    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as owner:
        owner.submit(e.startup, start_params()).result()
        assert owner.submit(e.encode_frame_srgb_to_cpu, frame.ctypes.data, out.ctypes.data).result() > 0
        with pytest.raises(RuntimeError, match="^GPUVideoEncoder.next_frame_is_idr was called from a thread that did "
                                               "not start it"):
            e.next_frame_is_idr()
        owner.submit(e.shutdown).result()
    e.startup(start_params())
    e.shutdown()
    assert output(capfd) == ""
    assert_driver_idle()


def test_null_pointers_are_refused(started):
    e = started(start_params())
    with pytest.raises(ValueError, match="pointers must not be 0"):
        e.encoder.encode_frame_srgb_to_cpu(0, e.out.ctypes.data)
    assert e.encoder.next_frame_is_idr() is True


# ---- What the encoder writes ----

@pytest.mark.parametrize("width, height", [(1920, 1080), (640, 480)])
def test_sixty_frames_decode_at_the_documented_colours(started, width, height):
    e = started(start_params(width, height, bitrate=40_000_000, frame_rate=60, gop=60))
    frames = [moving_pattern(width, height, t) for t in range(60)]
    stream = b"".join(e.encode(f) for f in frames)
    planes, pictures = decode(stream)
    assert len(planes) == 60
    assert (pictures[0].width, pictures[0].height) == (width, height)
    values = [psnr(p, nv12_planes(f)) for p, f in zip(planes, frames)]
    assert min(values) >= 38.0, values


# H.264's levels from 4.1 (Table A-1): level_idc, macroblocks a second, macroblocks a frame, Main
# profile kbit/s (MaxBR in units of 1000 bit/s for Main). A side may be at most sqrt(8 x the
# frame's macroblocks) long.
# The last column is A.3.1 item a: pictures at least 1 / fR seconds apart, fR 172 up to level 5.2
# and 300 from level 6.
LEVELS = [(41, 245760, 8192, 50000, 172), (42, 522240, 8704, 50000, 172), (50, 589824, 22080, 135000, 172),
          (51, 983040, 36864, 240000, 172), (52, 2073600, 36864, 240000, 172), (60, 4177920, 139264, 240000, 300),
          (61, 8355840, 139264, 480000, 300), (62, 16711680, 139264, 800000, 300)]


def level_allows(level, width, height, frame_rate, bitrate):
    _, rate, frame, kbits, pictures = next(v for v in LEVELS if v[0] == level)
    across, down = -(-width // 16), -(-height // 16)
    return (across * down <= frame and max(across, down) ** 2 <= 8 * frame and across * down * frame_rate <= rate
            and bitrate <= kbits * 1000 and frame_rate <= pictures)


# The picture-rate bound of the levels: 64 x 48 at 240 frames/s declared 4.1 and 1920 x 1080 at
# 240 declared 5.2 (both allow 172 pictures a second). Each stream declares the lowest level from
# 4.1 that the table allows; above 300 frames/s none does, and the stream declares 6.2 with one
# warning naming the bound.
@pytest.mark.parametrize("width, height, frame_rate", [(64, 48, 240), (1920, 1080, 240), (1920, 1080, 120),
                                                       (64, 48, 172), (64, 48, 300), (64, 48, 1000)])
def test_the_declared_level_allows_the_picture_rate(started, capfd, width, height, frame_rate):
    e = started(start_params(width, height, bitrate=8_000_000, frame_rate=frame_rate, gop=2))
    units = [e.encode(moving_pattern(width, height, t)) for t in range(3)]
    level = sps_fields(units[0])[0]
    allowed = [v[0] for v in LEVELS if level_allows(v[0], width, height, frame_rate, 8_000_000)]
    assert level == (allowed[0] if allowed else 62)
    assert (level >= 60) == (frame_rate > 172)
    warnings = [line for line in output(capfd).splitlines() if "[WARNING]" in line]
    if frame_rate > 300:
        assert len(warnings) == 1 and "1/300 s" in warnings[0] and "6.2" in warnings[0], warnings
    else:
        assert warnings == []
    planes, pictures = decode(b"".join(units))
    assert [p.key_frame for p in pictures] == [True, False, True]


# The frame sizes at the encoder's limits: a macroblock, a side of 543 macroblocks (8688: the
# longest levels 5.1 and 5.2 allow), longer sides up to 16384 (levels 6 to 6.2 allow 1055
# macroblocks; 8704 to 16384 were refused, and before that a 16384 x 16 stream declared level 5.1),
# 36,864 macroblocks; sides that are not whole macroblocks are cropped. Each stream declares the
# lowest level from 4.1 that allows its frame, its sides and its macroblock rate.
@pytest.mark.parametrize("width, height, frame_rate, level", [
    (16, 16, 30, 41), (18, 16, 30, 41), (16, 30, 30, 41), (8688, 16, 30, 51), (16, 8688, 30, 51),
    (8704, 16, 30, 60), (16384, 16, 30, 60), (16, 16384, 30, 60), (16384, 32, 240, 60), (4096, 2304, 120, 61),
    (4096, 16, 30, 41), (4112, 16, 30, 42), (4096, 2304, 30, 52), (2304, 4096, 30, 52), (1920, 1080, 60, 42),
    (3840, 2160, 30, 51), (3840, 2160, 60, 52)])
def test_frame_sizes_at_the_limits_encode_decode_and_declare_their_level(started, width, height, frame_rate, level):
    e = started(start_params(width, height, bitrate=8_000_000, frame_rate=frame_rate, gop=2))
    frames = [moving_pattern(width, height, t) for t in range(3)]
    units = [e.encode(f) for f in frames]
    assert sps_fields(units[0])[0] == level
    assert level_allows(level, width, height, frame_rate, 8_000_000)
    assert level == 41 or not level_allows(LEVELS[[v[0] for v in LEVELS].index(level) - 1][0], width, height,
                                           frame_rate, 8_000_000)
    planes, pictures = decode(b"".join(units))
    assert [(p.width, p.height, p.key_frame) for p in pictures] == [(width, height, k) for k in (True, False, True)]
    assert min(psnr(p, nv12_planes(f)) for p, f in zip(planes, frames)) >= 30.0


def sps_fields(unit):
    """The level_idc and the VUI timing (read_sps) of the SPS in an access unit; None where the
    unit has no SPS."""
    at = unit.find(b"\x00\x00\x01\x67")
    if at < 0:
        return None
    end = unit.find(b"\x00\x00\x01", at + 3)
    level, _, timing = read_sps(unit[at + 4:end if end >= 0 else len(unit)])
    return level, timing


# Frame rates FFmpeg's raw H.264 reader must take from the stream: it took 25 frames/s for every
# stream without timing (a 30 frames/s stream played 20 % slow). The timing is the frame-based one:
# num_units_in_tick 1, time_scale twice the rate, fixed frame rate.
@pytest.mark.parametrize("frame_rate", [30, 24, 60, 1, 240])
def test_the_stream_declares_its_frame_rate_and_a_raw_reader_takes_it(started, frame_rate):
    import io
    e = started(start_params(64, 48, bitrate=2_000_000, frame_rate=frame_rate, gop=10))
    frames = [moving_pattern(64, 48, t) for t in range(24)]
    units = [e.encode(f) for f in frames]
    # Level 4.1 allows 172 pictures a second, level 6 300.
    assert sps_fields(units[0]) == (41 if frame_rate <= 172 else 60, (1, 2 * frame_rate, 1))
    with av.open(io.BytesIO(b"".join(units)), format="h264") as container:
        stream = container.streams.video[0]
        # The decoder's rate, and the one FFmpeg takes for the stream (without timing, the reader's
        # default of 25). Above 210 frames/s FFmpeg's guess distrusts the stream's rate and takes
        # the reader's, for libx264's streams too; the field rate it saw is still twice the rate.
        assert stream.codec_context.framerate == frame_rate
        assert stream.guessed_rate == (frame_rate if frame_rate <= 210 else 25)
        assert stream.base_rate == 2 * frame_rate
        pictures = list(container.decode(stream))
    assert len(pictures) == 24
    planes, _ = decode(b"".join(units))
    assert min(psnr(p, nv12_planes(f)) for p, f in zip(planes, frames)) >= 30.0


def test_rates_beyond_the_declared_level_start_a_new_sequence_that_declares_them(started):
    # 1920 x 1080 at 30 frames/s and 5 Mbit/s declares level 4.1; at 200 Mbit/s and 120 frames/s
    # (979,200 macroblocks a second) every later SPS still said 4.1 (50 Mbit/s, 245,760 a second).
    # The change makes the next frame an IDR frame whose SPS declares a level the independent
    # table allows and the new frame rate; a later change that level still allows (and the same
    # frame rate) keeps that SPS and the GOP. The stream decodes whole.
    e = started(start_params(1920, 1080, bitrate=5_000_000, frame_rate=30, gop=12))
    frames = [moving_pattern(1920, 1080, t) for t in range(22)]
    units = []
    for t, f in enumerate(frames):
        if t == 4:
            e.encoder.set_encoding_parameters(200_000_000, 120)
            assert e.encoder.next_frame_is_idr() is True
        if t == 10:
            e.encoder.set_encoding_parameters(150_000_000, 120)
            assert e.encoder.next_frame_is_idr() is False
        units.append(e.encode(f))
    qps = slice_qps(units)
    assert [t for t, (_, idr) in enumerate(qps) if idr] == [0, 4, 16]
    first, changed = sps_fields(units[0]), sps_fields(units[4])
    assert first == (41, (1, 60, 1)) and level_allows(41, 1920, 1080, 30, 5_000_000)
    level, timing = changed
    assert timing == (1, 240, 1)
    assert level_allows(level, 1920, 1080, 120, 200_000_000) and level_allows(level, 1920, 1080, 120, 150_000_000)
    assert sps_fields(units[16]) == changed
    header = units[4][:units[4].find(b"\x00\x00\x01\x65")]
    assert units[16].startswith(header)
    planes, pictures = decode(b"".join(units))
    assert len(planes) == 22 and [t for t, p in enumerate(pictures) if p.key_frame] == [0, 4, 16]
    assert min(psnr(p, nv12_planes(f)) for p, f in zip(planes, frames)) >= 30.0


def test_rate_changes_are_judged_at_the_next_frame(started):
    # From 30 frames/s at 5 Mbit/s, three changes before the next frame that end at those rates:
    # the first (to 60 frames/s) made the next frame an IDR frame, and the stream got a second,
    # identical SPS. The header still tells the rates the frame is coded at: it stays a P frame.
    # A single change to 60 frames/s still starts a new sequence declaring it.
    e = started(start_params(320, 240, bitrate=5_000_000, frame_rate=30, gop=100))
    units = [e.encode(moving_pattern(320, 240, t)) for t in range(2)]
    for rates in ((5_000_000, 60), (70_000_000, 60), (5_000_000, 30)):
        e.encoder.set_encoding_parameters(*rates)
    assert e.encoder.next_frame_is_idr() is False
    units += [e.encode(moving_pattern(320, 240, t)) for t in range(2, 4)]
    e.encoder.set_encoding_parameters(5_000_000, 60)
    assert e.encoder.next_frame_is_idr() is True
    units += [e.encode(moving_pattern(320, 240, t)) for t in range(4, 6)]
    assert [t for t, u in enumerate(units) if 7 in nal_types(u)] == [0, 4]
    assert [sps_fields(units[t])[1] for t in (0, 4)] == [(1, 60, 1), (1, 120, 1)]
    _, pictures = decode(b"".join(units))
    assert [p.key_frame for p in pictures] == [True, False, False, False, True, False]


def test_idr_cadence_header_and_forced_idr_frames(started):
    e = started(start_params(gop=10))
    header = None
    types = []
    stream = b""
    for t in range(26):
        if t == 13:
            e.encoder.force_next_frame_as_idr()
            assert e.encoder.next_frame_is_idr() is True
        expected_idr = t in (0, 10, 13, 23)
        assert e.encoder.next_frame_is_idr() is expected_idr, t
        unit = e.encode(moving_pattern(64, 48, t))
        types.append(coded_types(unit))
        if expected_idr:
            assert types[-1] == [7, 8, 5], t
            prefix = unit[:unit.find(b"\x00\x00\x01\x65") - 1]
            header = header or prefix
            assert prefix == header  # the same SPS and PPS in front of every IDR frame
        else:
            assert types[-1] == [1], t
        stream += unit
    planes, pictures = decode(stream)
    assert len(planes) == 26
    assert [i for i, p in enumerate(pictures) if p.key_frame] == [0, 10, 13, 23]


def test_a_lower_bitrate_gives_a_smaller_stream_near_its_target(started):
    frames = [textured_pattern(640, 480, t) for t in range(120)]
    sizes = {}
    for bitrate in (4_000_000, 1_000_000):
        e = started(start_params(640, 480, bitrate=bitrate, frame_rate=60, gop=60))
        total = sum(len(e.encode(f)) for f in frames)
        e.close()
        average = total * 8 * 60 / len(frames)  # bits per second at 60 frames/s
        sizes[bitrate] = total
        assert abs(average - bitrate) <= 0.15 * bitrate, (bitrate, average)
    assert sizes[1_000_000] < sizes[4_000_000]


def test_bitrate_changes_at_run_time_keep_the_header(started):
    e = started(start_params(640, 480, bitrate=4_000_000, frame_rate=60, gop=30))
    first = e.encode(moving_pattern(640, 480, 0))
    before = sum(len(e.encode(moving_pattern(640, 480, t))) for t in range(1, 30))
    e.encoder.set_encoding_parameters(500_000, 60)
    idr = e.encode(moving_pattern(640, 480, 30))
    after = sum(len(e.encode(moving_pattern(640, 480, t))) for t in range(31, 60))
    assert after < before / 2
    assert idr[:idr.find(b"\x00\x00\x01\x65")] == first[:first.find(b"\x00\x00\x01\x65")]


# Rates set_encoding_parameters refuses as startup does -> the reason (after "set_encoding_parameters: ").
REFUSED_RATES = {
    "zero-bitrate": ((0, 30), "The bitrate 0 is refused: it must be at least 1 bit per second."),
    "zero-frame-rate": ((1_000_000, 0), "The frame rate 0 is refused: it must be at least 1 frame per second."),
    "frame-rate-above-bitrate": ((100, 1000), "The frame rate 1000 is refused at a bitrate of 100 bits per second: "
                                              "each frame would get less than 1 bit."),
}


@pytest.mark.parametrize("rates, reason", REFUSED_RATES.values(), ids=REFUSED_RATES.keys())
def test_a_refused_rate_change_raises_and_the_encoder_keeps_its_rates(started, capfd, rates, reason):
    # The same frames twice: the second encoder is asked for the refused rates half-way; the
    # change is refused, and the stream is the bytes of the first encoder's.
    frames = [moving_pattern(320, 240, t) for t in range(40)]
    streams = []
    for refused in (False, True):
        e = started(start_params(320, 240, bitrate=1_000_000, frame_rate=60, gop=30))
        stream = b""
        for t, f in enumerate(frames):
            if refused and t == 20:
                with pytest.raises(ValueError) as raised:
                    e.encoder.set_encoding_parameters(*rates)
                assert str(raised.value) == f"set_encoding_parameters: {reason}"
            stream += e.encode(f)
        e.close()
        streams.append(stream)
    assert streams[0] == streams[1]
    assert "[ERROR]" not in output(capfd)


# Content at the module's default bitrate and below, and at 40 Mbit/s on 640 x 480, where even the
# finest QP (ordinary content) or the pictures' QP floor (textured content) writes about 27 and 30
# Mbit/s: there filler data pads the stream to the rate.
@pytest.mark.parametrize("pattern, width, height, bitrate", [
    (moving_pattern, 640, 480, 2_000_000), (moving_pattern, 640, 480, 8_000_000),
    (moving_pattern, 1280, 720, 40_000_000), (moving_pattern, 640, 480, 40_000_000),
    (textured_pattern, 640, 480, 40_000_000)], ids=["ordinary-480p-2", "ordinary-480p-8", "ordinary-720p-40",
                                                    "ordinary-480p-40", "textured-480p-40"])
def test_content_is_held_at_the_requested_bitrate(started, pattern, width, height, bitrate):
    e = started(start_params(width, height, bitrate=bitrate, frame_rate=60, gop=60))
    frames = [pattern(width, height, t) for t in range(120)]
    total = sum(len(e.encode(f)) for f in frames)
    average = total * 8 * 60 / len(frames)
    assert abs(average - bitrate) <= 0.15 * bitrate, (bitrate, average)


def split_filler(unit):
    """An access unit without its filler data units (type 12), and the filler units."""
    starts = [i for i in range(len(unit) - 3) if unit[i:i + 3] == b"\x00\x00\x01"]
    coded, filler = b"", []
    for k, i in enumerate(starts):
        begin = i - 1 if i > 0 and unit[i - 1] == 0 else i
        end = starts[k + 1] - (1 if unit[starts[k + 1] - 1] == 0 else 0) if k + 1 < len(starts) else len(unit)
        if unit[i + 3] & 0x1F == 12:
            filler.append(unit[begin:end])
        else:
            coded += unit[begin:end]
    return coded, filler


def buffer_walk(units, bitrate, frame_rate):
    """The constant-bitrate virtual buffer of docs/formats.md over a stream's access units: 200 ms
    of the bitrate, 100 ms full at the first (below 30 frames/s both longer by 30 / the frame rate:
    6 frames of the bitrate), filled at the bitrate, each unit taken out whole when its frame is
    due. For each unit: the bits in the buffer when it is taken out, its bits, and the bits it
    would leave above the buffer's size (at most 0 where it does not overflow). A unit larger than
    the buffer's fill makes the receiver wait; the buffer then starts empty."""
    scale = max(1.0, 30 / frame_rate)
    size, fill, budget = 0.2 * scale * bitrate, 0.1 * scale * bitrate, bitrate / frame_rate
    walk = []
    for unit in units:
        bits = 8 * len(unit)
        after = max(fill - bits, 0.0) + budget
        walk.append((fill, bits, after - size))
        fill = min(after, size)
    return walk


def test_filler_pads_to_the_rate_within_the_buffer_model_and_decodes_to_the_same_pictures(started):
    # 640 x 480 at 40 Mbit/s: the frames at the finest QP write about 27 Mbit/s. The virtual
    # buffer (200 ms of the rate, 100 ms full at the start) takes each frame out whole and fills
    # at the rate: filler after the slice keeps it from overflowing, and nothing lets it run dry.
    # The decoder discards the filler: the pictures are those of the stream without it.
    bitrate, rate = 40_000_000, 60
    e = started(start_params(640, 480, bitrate=bitrate, frame_rate=rate, gop=60))
    units = [e.encode(moving_pattern(640, 480, t)) for t in range(90)]
    budget, size, initial = bitrate / rate, 0.2 * bitrate, 0.1 * bitrate
    written, padded = 0, 0
    for n, unit in enumerate(units):
        coded, filler = split_filler(unit)
        assert len(filler) <= 1 and unit.endswith(b"".join(filler)), n  # after the slice
        for f in filler:
            assert f[:5] == b"\x00\x00\x00\x01\x0c" and f[-1] == 0x80 and set(f[5:-1]) == {0xFF}, n
        padded += len(filler)
        written += len(unit) * 8
        assert initial + (n + 1) * budget - size <= written <= initial + n * budget, n
    assert padded > 60
    stripped = b"".join(split_filler(u)[0] for u in units)
    assert len(stripped) * 8 * rate / len(units) < 0.8 * bitrate  # the filler made up the rate
    planes, _ = decode(b"".join(units))
    bare, _ = decode(stripped)
    assert len(planes) == len(bare) == 90
    for a, b in zip(planes, bare):
        assert all(np.array_equal(x, y) for x, y in zip(a, b))


def wrapping_gradient(width, height, t):
    """A gradient moving right and down that wraps sharply from 255 to 0 every 256 pixels across
    and every 128 down: cheap to code from the frame before, costly in an IDR frame at large
    sizes."""
    y, x = np.mgrid[0:height, 0:width]
    channels = [(x + 6 * t) % 256, (2 * y + 4 * t) % 256, (x + 2 * y + 10 * t) // 3 % 256]
    return np.stack(channels, axis=-1).astype(np.uint8)


def rendered_frames(folder, width, height, count):
    """`count` frames of a scene the renderer draws (a ball, a box and a cylinder on a ground
    under the sun, the camera moving sideways and turning), as RGB8 arrays."""
    import qel_py_renderer as qr
    from renderer_support import allocate, camera, params, primitive, view, write_scene
    path, _ = write_scene(folder, [camera(width, height, (0.3 * t - 1.0, 1.2, 5.0), view(180 + 2 * t, 8))
                                   for t in range(count)],
                          [primitive("ground", "Plane", scale=(20, 1, 20), albedo=(0.5, 0.5, 0.5, 1)),
                           primitive("ball", "Sphere", (0, 0.5, 0), albedo=(1, 0, 0, 1)),
                           primitive("box", "Box", (1.5, 0.5, -1), albedo=(0.1, 0.4, 0.9, 1)),
                           primitive("post", "Cylinder", (-1.5, 1.0, -2), (0.3, 2, 0.3), albedo=(0.9, 0.8, 0.2, 1))])
    r = qr.QelRenderer()
    r.startup(params(width, height))
    try:
        assert r.load_scene_from_file(str(path)) and allocate(r)
        return [r.render_frame(c).cpu().numpy().reshape(height, width, -1)[..., :3].copy() for c in range(count)]
    finally:
        gc.collect()
        r.shutdown()


# Content -> picture(t) of a stream: the gradient made frame by frame (90 frames at 4K would hold
# 2 GB), the renderer's frames drawn ahead.
CONTENTS = {"gradient": lambda folder, w, h, n: functools.partial(wrapping_gradient, w, h),
            "rendered": lambda folder, w, h, n: rendered_frames(folder, w, h, n).__getitem__}
# size, frames, the frames IDR frames are forced at, GOP, at 8 Mbit/s and 30 frames/s (the buffer:
# 200,000 bytes, 100,000 at the start). The short streams: IDR frames at the start, the forced
# one and one from the GOP after it; at 640 x 480 the finest QP cannot spend the rate, and filler
# pads the stream. The 4K stream of 90 frames has IDR frames at 0, 30 and 60 only: an IDR frame
# of its gradient takes most of the buffer's target fill even at the coarsest QPs, so each must
# find the buffer refilled by the P frames before it (their IDR frames met 1.33 times the fill).
BUFFER_CASES = {"480p": ((640, 480), 40, (13,), 20), "1080p": ((1920, 1080), 16, (5,), 8),
                "4k": ((3840, 2160), 7, (2,), 4), "4k-90": ((3840, 2160), 90, (30, 60), 1000)}


@pytest.mark.parametrize("content, size, count, forced, gop", [
    pytest.param(CONTENTS[c], *case, id=f"{k}-{c}") for k, case in BUFFER_CASES.items() for c in CONTENTS
    if (k, c) != ("4k-90", "rendered")])  # the 4K renderer's 90 frames would take minutes
def test_every_access_unit_fits_the_virtual_buffer_idr_frames_included(started, capfd, tmp_path, content, size, count,
                                                                       forced, gop):
    # Each access unit (an IDR frame's with the header in front of it) leaves the buffer whole
    # when its frame is due: it may take no more than the buffer holds then. Filler follows a
    # unit only where the buffer would otherwise overflow, and only as much as that (at least
    # the smallest unit). The stream decodes to the pictures, IDR frames where they were asked.
    (width, height), bitrate, rate = size, 8_000_000, 30
    picture = content(tmp_path, width, height, count)
    no_validation_errors(output(capfd))  # the renderer's words (at 4K: its denoiser is off) are not the encoder's
    e = started(start_params(width, height, bitrate=bitrate, frame_rate=rate, gop=gop))
    units, expected, position = [], [], 0
    for t in range(count):
        if t in forced:
            e.encoder.force_next_frame_as_idr()
            position = 0
        expected += [t] if position == 0 else []
        position = (position + 1) % gop
        units.append(e.encode(picture(t)))
    idrs = [t for t, u in enumerate(units) if coded_types(u)[:3] == [7, 8, 5]]
    assert idrs == expected, idrs
    for t, (unit, (fill, bits, _)) in enumerate(zip(units, buffer_walk(units, bitrate, rate))):
        assert bits <= fill, (t, bits, fill)
        coded, filler = split_filler(unit)
        if filler:
            needed = (fill - 8 * len(coded) + bitrate / rate - 0.2 * bitrate) / 8
            assert needed > 0 and len(filler[0]) == max(int(np.ceil(needed)), 6), (t, needed, len(filler[0]))
    assert output(capfd) == ""
    keys, worst = [], 99.0
    for t, (planes, decoded) in enumerate(decoded_pictures(b"".join(units))):
        keys += [t] if decoded.key_frame else []
        worst = min(worst, psnr(planes, nv12_planes(picture(t))))
    assert keys == idrs
    assert worst >= 30.0, worst


@functools.lru_cache(maxsize=3)
def pan_texture(width, height, seed):
    """A detailed picture wider than the frame by 8 pixels a frame for 150 frames: blocks of 4 x 4
    pixels of every value, stripes and per-pixel grain of +-30."""
    rng = np.random.default_rng(seed)
    w = width + 8 * 150
    blocks = np.kron(rng.integers(0, 256, (height // 4 + 1, w // 4 + 1, 3)), np.ones((4, 4, 1)))[:height, :w]
    y, x = np.mgrid[0:height, 0:w]
    stripes = 60 * np.sin(x / (17 + 5 * seed) + y / 23)[..., None]
    grain = rng.integers(-30, 31, (height, w, 1))
    return np.clip(0.5 * blocks + stripes + grain + 64, 0, 255).astype(np.uint8)


def panned_texture(width, height, t, cuts=()):
    """An exact pan of 8 pixels a frame over a detailed picture; at each frame of `cuts` the
    picture changes to another one (a scene cut)."""
    picture = pan_texture(width, height, 1 + sum(1 for c in cuts if t >= c))
    return np.ascontiguousarray(picture[:, 8 * t:8 * t + width])


def test_scene_cuts_inside_a_gop_fit_the_rate_buffer(started, capfd):
    # A detailed pan at 1080p, 8 Mbit/s, 30 frames/s, GOP 60, cut at frames 40 and 70: the P frame
    # of a cut cost what an IDR frame of the new picture does (553,621 bytes where the buffer held
    # 198,821) and went out as it was. It is coded again as an IDR frame at a coarser QP, with
    # the parameter sets in front of it: every access unit fits the buffer when it is due, nothing
    # is warned, and the stream decodes to every picture, key frames only at the GOP's IDR frames
    # and the cuts.
    bitrate, rate, count, cuts = 8_000_000, 30, 80, (40, 70)
    e = started(start_params(1920, 1080, bitrate=bitrate, frame_rate=rate, gop=60))
    units = [e.encode(panned_texture(1920, 1080, t, cuts)) for t in range(count)]
    over = [(t, bits // 8, int(fill) // 8) for t, (fill, bits, _) in enumerate(buffer_walk(units, bitrate, rate))
            if bits > fill]
    assert over == []
    keys = []
    for t, (planes, decoded) in enumerate(decoded_pictures(b"".join(units))):
        keys += [t] if decoded.key_frame else []
        assert psnr(planes, nv12_planes(panned_texture(1920, 1080, t, cuts))) >= 18.0, t
    assert t == count - 1
    assert {0, 60} <= set(keys) <= {0, 40, 60, 70}, keys
    for k in keys:
        assert coded_types(units[k])[:3] == [7, 8, 5], k  # the parameter sets in front
    assert output(capfd) == ""


def test_a_pan_is_held_at_the_bitrate_with_smooth_p_frames(started):
    # The same detailed pan without cuts, 4 s: the rate control swung between frames of a few
    # hundred bytes and frames of several times the budget, and the buffer overflowed between
    # them (the bits lost): the last 2 s wrote 6.1 of 8 Mbit/s. Then, stepping by the fill, the
    # slice QP still fell by 3 a frame and jumped back by up to 10, P frames from 1 KB to 3.9
    # budgets. A P frame finer than its reference pays for the detail that one left out: the QP
    # now moves by the content's steady cost and by at most 2 a frame. After the first second the
    # largest P frame is under 3 budgets, the last 2 s are within 10 % of the rate and every
    # access unit fits the buffer.
    bitrate, rate, count = 8_000_000, 30, 120
    e = started(start_params(1920, 1080, bitrate=bitrate, frame_rate=rate, gop=60))
    units = [e.encode(panned_texture(1920, 1080, t)) for t in range(count)]
    last = sum(map(len, units[-2 * rate:])) * 8 / 2
    assert abs(last - bitrate) <= 0.1 * bitrate, last
    assert all(bits <= fill for fill, bits, _ in buffer_walk(units, bitrate, rate))
    qps = slice_qps(units)
    assert all(qp is not None for qp, _ in qps)
    assert [t for t, (_, idr) in enumerate(qps) if idr] == [0, 60]
    budget = bitrate / rate / 8
    p_frames = [t for t in range(rate, count) if not qps[t][1]]
    assert max(len(units[t]) for t in p_frames) <= 3 * budget, [len(units[t]) for t in p_frames]
    steps = [abs(qps[t][0] - qps[t - 1][0]) for t in p_frames if not qps[t - 1][1]]
    assert max(steps) <= 2, [qps[t][0] for t in p_frames]


def block_noise_pan(width, height, t):
    """A pan of 4 pixels a frame over 8 x 8 blocks of noise with fixed grain, and grain of +-20
    new in every frame: content that can use any bitrate, with no cut."""
    rng = np.random.default_rng(3)
    w = width + 4 * 100
    blocks = np.kron(rng.integers(0, 256, (height // 8, w // 8, 3)), np.ones((8, 8, 1)))[:, :w]
    grain = rng.integers(-40, 41, (height, w, 1))
    fresh = np.random.default_rng(1000 + t).integers(-20, 21, (height, width, 1))
    window = slice(4 * t, 4 * t + width)
    return np.clip(0.6 * blocks[:, window] + grain[:, window] + fresh + 50, 0, 255).astype(np.uint8)


@pytest.mark.parametrize("bitrate, frame_rate, count", [(250_000, 1, 30), (100_000, 5, 50), (250_000, 10, 80),
                                                        (500_000, 15, 90)])
def test_a_pan_at_a_low_frame_rate_spends_the_bitrate_with_p_frames(started, bitrate, frame_rate, count):
    # Below about 20 frames/s the 200 ms buffer held less than a frame's budget or two: 250 kbit/s
    # at 1 frame/s wrote 6 %, at 10 frames/s 57 %, and steady P frames were coded again as IDR
    # frames. The buffer holds 6 frames below 30 frames/s: the stream is within 10 % of the rate,
    # every unit fits the buffer, and the only key frame is the first.
    e = started(start_params(320, 240, bitrate=bitrate, frame_rate=frame_rate, gop=1000))
    frames = [block_noise_pan(320, 240, t) for t in range(count)]
    units = [e.encode(f) for f in frames]
    written = sum(map(len, units)) * 8 * frame_rate / count
    assert abs(written - bitrate) <= 0.1 * bitrate, written
    assert all(bits <= fill for fill, bits, _ in buffer_walk(units, bitrate, frame_rate))
    planes, pictures = decode(b"".join(units))
    assert [t for t, p in enumerate(pictures) if p.key_frame] == [0]
    assert len(planes) == count


def test_a_bitrate_drop_on_a_pan_keeps_p_frames_and_takes_the_new_rate(started):
    # The pan at 25 frames/s, 1 Mbit/s, then 250 kbit/s from frame 40: a P frame over the smaller
    # buffer's fill was coded again as an IDR frame (frame 49) although nothing cut. It stays a P
    # frame, and the stream after the change settles at the new rate.
    e = started(start_params(320, 240, bitrate=1_000_000, frame_rate=25, gop=1000))
    units = []
    for t in range(100):
        if t == 40:
            e.encoder.set_encoding_parameters(250_000, 25)
        units.append(e.encode(block_noise_pan(320, 240, t)))
    assert [t for t, (_, idr) in enumerate(slice_qps(units)) if idr] == [0]
    written = sum(map(len, units[60:])) * 8 * 25 / 40
    assert abs(written - 250_000) <= 0.1 * 250_000, written
    assert len(decode(b"".join(units))[0]) == 100


def noise_frame(width, height, seed):
    return np.random.default_rng(seed).integers(0, 256, (height, width, 3), dtype=np.uint8)


def grain_pan(width, height, t):
    """A pan of 3 pixels a frame over grain of +-60 around mid grey: every frame new detail at its
    edge, the rest costly to code even from the frame before."""
    grain = np.random.default_rng(5).integers(-60, 61, (height, width + 3 * 100, 3))
    return np.ascontiguousarray((128 + grain[:, 3 * t:3 * t + width]).clip(0, 255).astype(np.uint8))


def flat_and_noise(width, height, t):
    """Mid grey on even frames, noise on odd ones."""
    return np.full((height, width, 3), 128, np.uint8) if t % 2 == 0 else noise_frame(width, height, t)


# The streams the rate control's account was measured on: name -> size, bitrate, frame rate,
# frames, picture(t), whether frame t is a detailed one (its QP floor may be far coarser than the
# frame before). The grain pan stepped +3 on its third frame (two for the fill under half its
# target, one more on a prediction over half the fill that the frame came to half of); the flat
# frames between noise frames at 1 Gbit/s climbed from QP 32 to 50 in steps of up to 5.
RULE_STREAMS = {
    "grain-pan-320x240-3M": ((320, 240), 3_000_000, 60, 60, lambda t: grain_pan(320, 240, t), lambda t: False),
    "pan-8688x16-1M": ((8688, 16), 1_000_000, 30, 90, lambda t: panned_texture(8688, 16, t), lambda t: False),
    "flat-noise-64x48-1G": ((64, 48), 1_000_000_000, 30, 40, lambda t: flat_and_noise(64, 48, t),
                            lambda t: t % 2 == 1),
}


@pytest.mark.parametrize("size, bitrate, frame_rate, count, picture, detailed", RULE_STREAMS.values(),
                         ids=RULE_STREAMS.keys())
def test_p_frame_qps_follow_the_rate_controls_account(started, size, bitrate, frame_rate, count, picture, detailed):
    # gpu/video_rate_control.h: a P frame's QP moves at most 2 steps from the last P frame's (from
    # the IDR frame's after an IDR frame coarser than it), except finer by up to 6 after a P frame
    # of under an eighth of the budget with the buffer at its target fill (the idle rule), and
    # coarser to the QP floor of a detailed picture (the noise frames) or as far as a frame
    # predicted over the whole fill needs (none of these streams has one).
    (width, height), budget, target = size, bitrate / frame_rate, 0.15 * bitrate
    e = started(start_params(width, height, bitrate=bitrate, frame_rate=frame_rate, gop=60))
    units = [e.encode(picture(t)) for t in range(count)]
    qps, walk = slice_qps(units), buffer_walk(units, bitrate, frame_rate)
    last_p = None
    for t in range(1, count):
        (qp, idr), (previous, previous_idr) = qps[t], qps[t - 1]
        if idr:
            continue
        base = previous if last_p is None or not previous_idr else max(previous, last_p)
        step, why = qp - base, (t, qps[t - 1], qps[t], len(units[t - 1]))
        last_p = qp
        if step < -2:
            assert step >= -6 and not previous_idr, why
            assert 8 * len(split_filler(units[t - 1])[0]) < budget / 8, why
            assert walk[t][0] >= target * 0.999 or previous == 51, why
        elif step > 2:
            assert detailed(t), why
    planes, _ = decode(b"".join(units))
    assert len(planes) == count


def test_noise_beyond_qp_51_keeps_every_frame_and_the_rate_returns_after_it(started, capfd):
    # Noise that QP 51 cannot fit into 1 Mbit/s: every frame is still coded (no skipped frame
    # for a recording to lose), the stream exceeds the rate and its frames the virtual buffer
    # while the noise lasts, and the session says each once; the ordinary content after it is not
    # starved by the noise's excess.
    e = started(start_params(640, 480, bitrate=1_000_000, frame_rate=60, gop=60))
    frames = [noise_frame(640, 480, t) for t in range(60)] + [moving_pattern(640, 480, t) for t in range(120)]
    units = [e.encode(f) for f in frames]
    noisy = sum(len(u) for u in units[:60]) * 8
    assert noisy > 2 * 1_000_000, noisy
    after = sum(len(u) for u in units[120:]) * 8
    assert abs(after - 1_000_000) <= 0.25 * 1_000_000, after
    planes, _ = decode(b"".join(units))
    assert len(planes) == 180
    assert min(psnr(p, nv12_planes(f)) for p, f in zip(planes[120:], frames[120:])) >= 38.0
    out = output(capfd)
    assert out.count("even at the coarsest quantisation") == 1, out
    assert out.count("even at the coarsest quantiser, more than the rate buffer (200 ms of 1000000 bits per second) "
                     "holds when it is due") == 1, out
    assert "[ERROR]" not in out


def test_a_bitrate_above_what_noise_can_fill_never_fails_an_encode(started, capfd):
    # 400 Mbit/s at 640 x 480 is more than 20 bits a pixel: the rate control alone would code
    # noise at the finest QPs, whose frames the encoder cannot hold. Each picture's detail keeps
    # its QP coarse enough: every frame is coded and decodes. Once the virtual buffer is full
    # (the eighth frame) the filler pads each frame up to the session's bitstream buffer (one
    # NV12 frame) and never past it, so an IDR frame with its header still fits max_buffer_size.
    e = started(start_params(640, 480, bitrate=400_000_000, frame_rate=60, gop=4))
    frames = [noise_frame(640, 480, t) for t in range(9)]
    units = [e.encode(f) for f in frames]
    assert all(0 < len(u) < e.encoder.max_buffer_size() for u in units)
    nv12 = 640 * 480 * 3 // 2
    assert len(units[6]) < nv12 and coded_types(units[6]) == nal_types(units[6])
    header = units[8][:units[8].find(b"\x00\x00\x01\x65") - 1]
    assert (len(units[7]), len(units[8])) == (nv12, len(header) + nv12)
    assert coded_types(units[8]) == [7, 8, 5] and nal_types(units[8])[-1] == 12
    planes, _ = decode(b"".join(units))
    assert len(planes) == 9
    assert "[ERROR]" not in output(capfd)


def interrupted_encode(e, frame):
    """Encodes `frame` while another thread interrupts the main thread as Ctrl-C does, during the
    encode (which runs without the GIL): the KeyboardInterrupt is raised as the call returns, after
    the frame was coded and its bytes written, and the program never gets their count."""
    import _thread
    tensor = torch.from_numpy(np.ascontiguousarray(frame))
    for _ in range(5):
        e.out[:4] = 0xEE
        ready = threading.Event()
        helper = threading.Thread(target=lambda: (ready.wait(), _thread.interrupt_main()))
        helper.start()
        try:
            ready.set()
            e.encoder.encode_frame_srgb_to_cpu(tensor.data_ptr(), e.out.ctypes.data)
            helper.join()
            for _ in range(100):
                threading.Event().wait(0.001)  # the interrupt is raised here at the latest
            raise AssertionError("no KeyboardInterrupt")
        except KeyboardInterrupt:
            helper.join()
        if bytes(e.out[:4]) == b"\x00\x00\x00\x01":
            return  # the frame was coded: its bytes are there, its size is lost
    raise AssertionError("the interrupt never came during an encode")


@pytest.mark.parametrize("advice", [True, False], ids=["force-idr", "none"])
def test_after_an_interrupted_encode_a_forced_idr_frame_keeps_the_stored_stream_whole(started, advice):
    # A program that catches Ctrl-C to finish its file stores nothing of the interrupted frame; the
    # encoder coded it, and the next P frame refers to it. The stub's advice, force_next_frame_as_idr()
    # before coding on, makes the next frame an IDR frame: the stored stream decodes whole, each
    # picture as close to its frame as without the interrupt. Without it the pictures after the
    # gap are predicted from one the decoder never had (16 dB instead of 40).
    e = started(start_params(320, 240, bitrate=3_000_000, frame_rate=30, gop=60))
    frames = [panned_texture(320, 240, t) for t in range(24)]
    units, stored = [], []
    for t, f in enumerate(frames):
        if t == 10:
            interrupted_encode(e, f)
            assert e.encoder.next_frame_is_idr() is False
            if advice:
                e.encoder.force_next_frame_as_idr()
            continue
        units.append(e.encode(f))
        stored.append(t)
    assert (coded_types(units[10])[:3] == [7, 8, 5]) is advice
    planes, pictures = decode(b"".join(units))
    assert len(planes) == len(stored)
    after = [psnr(p, nv12_planes(frames[t])) for p, t in zip(planes, stored) if t > 10]
    before = [psnr(p, nv12_planes(frames[t])) for p, t in zip(planes, stored) if t < 10]
    if advice:
        assert min(after) >= min(before) - 3.0, (before, after)
    else:
        assert max(after) < min(before) - 6.0, (before, after)
