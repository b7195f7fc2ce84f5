"""qel_py_video_encoder against PyAV's H.264 encoder (libx264 in its wheel), in one run: 60 frames
of a moving, textured pattern at 1920 x 1080 and at 640 x 480, 40 Mbit/s, 60 frames/s, GOP 60.

    .venv/bin/python bench/python/bench_video_encoder.py [repeats]   (or: bash scripts/bench.sh video_encoder)

qel: packed RGB8 frames in (host-driver) CUDA memory to H.264 access units in host memory through
encode_frame_srgb_to_cpu (NV12 conversion on the device, encode, copies). The peer: the same RGB8
frames converted by PyAV to 4:2:0 and encoded by libx264 at the same bitrate, frame rate and GOP
with no B frames (qel codes none), packets written to host memory. Both timed per whole sequence
(best of the repeats): frames/s and the ratio qel / PyAV (goal at least 1x). Quality: PSNR of each
decoded stream against the 4:2:0 picture its encoder was given (qel: the conversion documented in
shaders/render/video_nv12.md; PyAV: its own conversion), all planes, mean over the frames (goal:
qel's at least PyAV's). The machine is shared: figures vary with its load. Not part of the test run.
"""

import os
import sys
import time
from fractions import Fraction

import numpy as np
import torch

import av
import qel_py_video_encoder as qv

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "python"))
from test_video_encoder import decode, nv12_planes, psnr, textured_pattern  # noqa: E402

FRAMES, BITRATE, RATE, GOP = 60, 40_000_000, 60, 60
REPEATS = int(sys.argv[1]) if len(sys.argv) > 1 else 3


def best(fn):
    times, result = [], None
    for _ in range(REPEATS):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def qel_run(width, height, frames):
    encoder = qv.GPUVideoEncoder()
    p = qv.VideoEncoderStartupParams()
    p.frameWidth, p.frameHeight, p.bitrate, p.frameRate, p.gopSize = width, height, BITRATE, RATE, GOP
    tensors = [torch.from_numpy(f) for f in frames]
    out = np.zeros(0, np.uint8)

    def run():
        # A fresh session each time, so that every repeat starts with an IDR frame.
        encoder.startup(p)
        nonlocal out
        out = np.zeros(encoder.max_buffer_size(), np.uint8)
        chunks = []
        for t in tensors:
            n = encoder.encode_frame_srgb_to_cpu(t.data_ptr(), out.ctypes.data)
            chunks.append(out[:n].tobytes())
        encoder.shutdown()
        return b"".join(chunks)

    return best(run)


def peer_run(width, height, frames):
    def run():
        codec = av.CodecContext.create("libx264", "w")
        codec.width, codec.height, codec.pix_fmt = width, height, "yuv420p"
        codec.bit_rate, codec.framerate, codec.gop_size, codec.max_b_frames = BITRATE, Fraction(RATE), GOP, 0
        codec.time_base = Fraction(1, RATE)
        codec.open()
        chunks, pictures = [], []
        for i, f in enumerate(frames):
            frame = av.VideoFrame.from_ndarray(f, format="rgb24").reformat(format="yuv420p")
            frame.pts = i
            pictures.append(frame)
            chunks += [bytes(p) for p in codec.encode(frame)]
        chunks += [bytes(p) for p in codec.encode(None)]
        return b"".join(chunks), pictures

    return best(run)


def planes_of(frame):
    out = []
    for i, plane in enumerate(frame.planes):
        w, h = (frame.width, frame.height) if i == 0 else (frame.width // 2, frame.height // 2)
        out.append(np.frombuffer(plane, np.uint8).reshape(-1, plane.line_size)[:h, :w].astype(np.float64))
    return out


def main():
    # Timed without the validation layer, which scripts/env.sh (and the test helpers imported
    # above) turn on for the tests: the Vulkan loader reads these when the encoder opens its device.
    for variable in ("VK_LOADER_LAYERS_ENABLE", "VK_LAYER_ENABLES"):
        os.environ.pop(variable, None)
    print(f"{FRAMES} frames, {BITRATE // 1_000_000} Mbit/s, {RATE} frames/s, GOP {GOP}; best of {REPEATS}")
    for width, height in ((1920, 1080), (640, 480)):
        frames = [np.ascontiguousarray(textured_pattern(width, height, t)) for t in range(FRAMES)]
        qel_time, qel_stream = qel_run(width, height, frames)
        peer_time, (peer_stream, peer_inputs) = peer_run(width, height, frames)
        qel_planes, _ = decode(qel_stream)
        peer_planes, _ = decode(peer_stream)
        qel_psnr = np.mean([psnr(d, nv12_planes(f)) for d, f in zip(qel_planes, frames)])
        peer_psnr = np.mean([psnr(d, planes_of(f)) for d, f in zip(peer_planes, peer_inputs)])
        qel_fps, peer_fps = FRAMES / qel_time, FRAMES / peer_time
        print(f"{width} x {height}: qel {qel_fps:7.1f} frames/s, {len(qel_stream) * 8 * RATE / FRAMES / 1e6:5.1f} Mbit/s, "
              f"PSNR {qel_psnr:5.2f} dB | PyAV libx264 {peer_fps:7.1f} frames/s, "
              f"{len(peer_stream) * 8 * RATE / FRAMES / 1e6:5.1f} Mbit/s, PSNR {peer_psnr:5.2f} dB | "
              f"ratio {qel_fps / peer_fps:4.2f}x")


if __name__ == "__main__":
    main()
