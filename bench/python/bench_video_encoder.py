"""qel_py_video_encoder against libx264 through PyAV, in one run, interleaved: 120 frames at
60 frames/s, GOP 60, at 2, 8 and 40 Mbit/s and at 640 x 480, 1280 x 720 and 1920 x 1080, on
ordinary content (moving gradients and shapes) and on textured content (the same with a fine
texture sliding over it).

    .venv/bin/python bench/python/bench_video_encoder.py [repeats] [content...]
    (or: bash scripts/bench.sh video_encoder; QEL_BENCH_SIZES=640x480,1280x720 chooses the sizes)

qel: packed RGB8 frames in (host-driver) CUDA memory to H.264 access units in host memory
through encode_frame_srgb_to_cpu (NV12 conversion on the device, encode, copies); a fresh
start-up for each run, so that each starts with an IDR frame. The peer: libx264, preset
veryfast, Main profile (as qel's stream), no B frames (qel codes none), the same GOP with no
scene-cut IDR frames, the bitrate as its average and maximum with a 200 ms buffer.

Speed: the same RGB8 frames converted to 4:2:0 by PyAV and encoded by libx264 at the requested
bitrate, packets written to host memory; each run timed whole, the two encoders taking turns
(best of the repeats): frames/s, the ratio qel / libx264 (goal at least 1x), and the busy cores
(process CPU time over wall time). Rate: the average bitrate each wrote (goal for qel: within
15 % of the request; where QP 0 or the pictures' QP floor writes less, filler data pads the stream
to the rate, a 2 s stream ending about 100 ms of the rate short; a row below 15 % says "finest").
Quality: libx264 again, given the very 4:2:0 pictures qel encodes (the
conversion of shaders/render/video_nv12.md) at the bitrate qel actually wrote; PSNR of each
decoded stream against those pictures, all planes, mean over the frames, and the difference
(goal: qel within 1 dB). Buffer: each stream's access units taken out of the constant-bitrate
virtual buffer of docs/formats.md (200 ms of the requested rate, 100 ms full at the start): the
largest unit over the buffer's size and the longest a receiver following that model waits for a
unit (goal for qel: 0 ms; libx264's own buffer starts 90 % full, so it may wait at the start),
with the largest per size at the end. qel's start-up time, its RSS growth over a run and the
process's peak RSS close the table. The machine is shared: figures vary with its load. Not part of
the test run.

    .venv/bin/python bench/python/bench_video_encoder.py forced-idr [gradient|textured] [size...]

The rate buffer around forced IDR frames: 90 frames of a moving gradient with sharp wraps (the
test's wrapping_gradient) or of the textured content, 8 Mbit/s, 30 frames/s, no GOP IDR frame
after the first, IDR frames forced at frames 30 and 60, at 640 x 480, 1920 x 1080 and 3840 x 2160
(or the sizes given, as WxH). Per size: the IDR frames' bytes (with their header) and the
buffer's fill each met, the largest access unit over the fill it met when due (above 1 a receiver
following the model waits), the longest such wait, the rate written, the mean PSNR against the
encoded 4:2:0 pictures, and whether the encoder warned.

    .venv/bin/python bench/python/bench_video_encoder.py pan-cuts [size...]

The rate control on a detailed pan (the test's panned_texture: 8 pixels a frame) and on the same
pan with scene cuts inside the GOP, 30 frames/s, GOP 60: 1920 x 1080 at 8 Mbit/s (150 frames, cuts
at 50 and 100) and 3840 x 2160 at 20 Mbit/s (75 frames, a cut at 40). Per row, for qel and for
libx264 (constant bitrate with the same 200 ms buffer starting half full, no B frames, the same
GOP, no scene-cut IDR frames, in the same run): the rate of the last 2 s and of the whole stream,
the largest access unit over the buffer's fill when it is due and the units over it, the mean
PSNR against the encoded 4:2:0 pictures and frames/s, with the ratio; and libx264's PSNR given
qel's pictures at the bitrate qel wrote (PSNR at equal bits), and the key frames each wrote.
Then low-frame-rate rows: the tests' block-noise pan (8 x 8 blocks of noise with grain, 4 pixels
a frame) at 320 x 240 and 250 kbit/s, 10 frames/s (100 frames) and 1 frame/s (30 frames), GOP
1000, where "last" is the second half of the stream and the buffer holds 6 frames (libx264 is given
200 ms of the rate, as above). Run it with another build's interpreter for its
figures (before / after).
"""

import os
import resource
import sys
import time
from fractions import Fraction

import numpy as np
import torch

import av
import qel_py_video_encoder as qv

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "python"))
from test_video_encoder import (block_noise_pan, buffer_walk, decoded_pictures, moving_pattern, nv12_planes, panned_texture,  # noqa: E402
                                psnr, textured_pattern, wrapping_gradient)
from process_figures import rss  # noqa: E402  (beside this script)

FRAMES, RATE, GOP = 120, 60, 60
SIZES = tuple(tuple(map(int, s.split("x"))) for s in os.environ.get("QEL_BENCH_SIZES", "640x480,1280x720,1920x1080").split(","))
BITRATES = (2_000_000, 8_000_000, 40_000_000)
CONTENTS = {"ordinary": moving_pattern, "textured": textured_pattern}
FORCED_IDR = sys.argv[1:2] == ["forced-idr"]
PAN_CUTS = sys.argv[1:2] == ["pan-cuts"]
REPEATS = int(sys.argv[1]) if len(sys.argv) > 1 and not FORCED_IDR and not PAN_CUTS else 2
CHOSEN = sys.argv[2:] or list(CONTENTS)


def rss_mib():
    return rss() / 2**20


def timed(fn):
    """Wall time, busy cores and result of one run."""
    wall, cpu = time.perf_counter(), time.process_time()
    result = fn()
    wall = time.perf_counter() - wall
    return wall, (time.process_time() - cpu) / wall, result


class Qel:
    def __init__(self):
        self.encoder = qv.GPUVideoEncoder()
        self.startup_seconds = []
        self.rss_growth_mib = 0.0  # largest growth of the process's RSS from before start-up to the last frame

    def run(self, frames, width, height, bitrate):
        p = qv.VideoEncoderStartupParams()
        p.frameWidth, p.frameHeight, p.bitrate, p.frameRate, p.gopSize = width, height, bitrate, RATE, GOP
        tensors = [torch.from_numpy(f) for f in frames]
        before = rss_mib()
        start = time.perf_counter()
        self.encoder.startup(p)
        self.startup_seconds.append(time.perf_counter() - start)
        out = np.zeros(self.encoder.max_buffer_size(), np.uint8)
        chunks = []
        for t in tensors:
            n = self.encoder.encode_frame_srgb_to_cpu(t.data_ptr(), out.ctypes.data)
            chunks.append(out[:n].tobytes())
        self.rss_growth_mib = max(self.rss_growth_mib, rss_mib() - before)
        self.encoder.shutdown()
        return chunks


def x264_run(pictures, width, height, bitrate, rate=RATE, gop=GOP, more=""):
    """libx264's packets of the pictures, each a VideoFrame or, converted by PyAV, an RGB8 array;
    `more` adds x264 parameters."""
    codec = av.CodecContext.create("libx264", "w")
    codec.width, codec.height, codec.pix_fmt = width, height, "yuv420p"
    codec.bit_rate, codec.framerate, codec.gop_size, codec.max_b_frames = bitrate, Fraction(rate), gop, 0
    codec.time_base = Fraction(1, rate)
    codec.options = {"preset": "veryfast", "profile": "main", "maxrate": str(bitrate), "bufsize": str(bitrate // 5),
                     "x264-params": f"scenecut=0:min-keyint={gop}{more}"}
    codec.open()
    chunks = []
    for i, picture in enumerate(pictures):
        if not isinstance(picture, av.VideoFrame):
            picture = av.VideoFrame.from_ndarray(picture, format="rgb24").reformat(format="yuv420p")
        picture.pts = i
        chunks += [bytes(p) for p in codec.encode(picture)]
    chunks += [bytes(p) for p in codec.encode(None)]
    return chunks


def video_frame(planes, width, height):
    """A yuv420p VideoFrame holding the given Y, Cb and Cr planes."""
    frame = av.VideoFrame(width, height, "yuv420p")
    for plane, values in zip(frame.planes, planes):
        rows = np.zeros((values.shape[0], plane.line_size), np.uint8)
        rows[:, :values.shape[1]] = values
        plane.update(rows)
    return frame


def mbits(units):
    return sum(map(len, units)) * 8 * RATE / FRAMES / 1e6


def mean_psnr(units, reference):
    """Mean PSNR of the stream's pictures against reference(i), the 4:2:0 planes of picture i."""
    values = [psnr(d, reference(i)) for i, (d, _) in enumerate(decoded_pictures(b"".join(units)))]
    assert len(values) == FRAMES, len(values)
    return float(np.mean(values))


def buffer_figures(units, bitrate):
    """The largest access unit over the virtual buffer's size (200 ms of the bitrate), and the
    longest wait for a unit the buffer did not yet hold (ms): 0 when none underflows it."""
    walk = buffer_walk(units, bitrate, RATE)
    largest = max(bits for _, bits, _ in walk) / (0.2 * bitrate)
    return largest, max(max(bits - fill, 0.0) for fill, bits, _ in walk) / bitrate * 1000


def main():
    # Timed without the validation layer, which scripts/env.sh (and the test helpers imported
    # above) turn on for the tests: the Vulkan loader reads these when the encoder opens its device.
    for variable in ("VK_LOADER_LAYERS_ENABLE", "VK_LAYER_ENABLES"):
        os.environ.pop(variable, None)
    print(f"{FRAMES} frames, {RATE} frames/s, GOP {GOP}; best of {REPEATS}; {os.cpu_count()} cores")
    print("content  size        asked | qel: frames/s cores Mbit/s        PSNR | libx264: frames/s cores Mbit/s | "
          "fps ratio | libx264 on qel's pictures at qel's rate: Mbit/s  PSNR  qel - it | largest unit / buffer, "
          "longest wait (ms): qel, libx264")
    qel = Qel()
    ratios, gaps, misses, largest = [], [], [], {}
    for content in CHOSEN:
        for width, height in SIZES:
            frames = [np.ascontiguousarray(CONTENTS[content](width, height, t)) for t in range(FRAMES)]
            for bitrate in BITRATES:
                best_qel, best_peer = None, None
                for _ in range(REPEATS):  # the two take turns
                    run = timed(lambda: qel.run(frames, width, height, bitrate))
                    best_qel = run if best_qel is None or run[0] < best_qel[0] else best_qel
                    run = timed(lambda: x264_run(frames, width, height, bitrate))
                    best_peer = run if best_peer is None or run[0] < best_peer[0] else best_peer
                qel_time, qel_cores, qel_stream = best_qel
                peer_time, peer_cores, peer_stream = best_peer
                qel_psnr = mean_psnr(qel_stream, lambda i: nv12_planes(frames[i]))
                pictures = [video_frame([p.astype(np.uint8) for p in nv12_planes(f)], width, height) for f in frames]
                matched_stream = x264_run(pictures, width, height, int(mbits(qel_stream) * 1e6))
                del pictures
                matched_psnr = mean_psnr(matched_stream, lambda i: nv12_planes(frames[i]))
                qel_fps, peer_fps = FRAMES / qel_time, FRAMES / peer_time
                off = mbits(qel_stream) * 1e6 / bitrate - 1
                note = "" if abs(off) <= 0.15 else (" finest" if off < 0 else " over")
                if note:
                    misses.append(f"{content} {width} x {height} at {bitrate // 1_000_000} Mbit/s ({off:+.0%})")
                ratios.append(qel_fps / peer_fps)
                gaps.append(qel_psnr - matched_psnr)
                qel_buffer, peer_buffer = buffer_figures(qel_stream, bitrate), buffer_figures(peer_stream, bitrate)
                size = f"{width} x {height}"
                largest[size] = tuple(map(max, largest.get(size, (0.0, 0.0)), (qel_buffer[0], peer_buffer[0])))
                print(f"{content:8} {width:4} x {height:<4} {bitrate // 1_000_000:3} | {qel_fps:7.1f} {qel_cores:5.1f} "
                      f"{mbits(qel_stream):6.2f} ({off:+4.0%}){note:7} {qel_psnr:5.2f} | {peer_fps:7.1f} {peer_cores:5.1f} "
                      f"{mbits(peer_stream):6.2f} | {qel_fps / peer_fps:5.2f}x | "
                      f"{mbits(matched_stream):6.2f} {matched_psnr:5.2f} {qel_psnr - matched_psnr:+5.2f} dB | "
                      f"{qel_buffer[0]:4.2f} {qel_buffer[1]:5.0f} {peer_buffer[0]:4.2f} {peer_buffer[1]:5.0f}",
                      flush=True)
    print(f"frames/s ratio qel / libx264: geometric mean {np.exp(np.mean(np.log(ratios))):.2f}x, "
          f"lowest {min(ratios):.2f}x; PSNR qel - libx264 at qel's rate: mean {np.mean(gaps):+.2f} dB, "
          f"lowest {min(gaps):+.2f} dB")
    print("rows outside 15 % of the request: " + (", ".join(misses) if misses else "none"))
    print("largest access unit over the 200 ms buffer, qel / libx264: " +
          ", ".join(f"{size} {q:.2f} / {p:.2f}" for size, (q, p) in largest.items()))
    print(f"qel start-up: median {np.median(qel.startup_seconds) * 1000:.0f} ms; RSS growth from before a start-up "
          f"to the last frame: at most {qel.rss_growth_mib:.0f} MiB; peak RSS of the whole process (frames, decoded "
          f"pictures and both encoders): {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")


def forced_idr():
    """The rate buffer around forced IDR frames, a row per size (see the module's text)."""
    for variable in ("VK_LOADER_LAYERS_ENABLE", "VK_LAYER_ENABLES"):
        os.environ.pop(variable, None)
    frames, rate, bitrate, forced = 90, 30, 8_000_000, (30, 60)
    args = sys.argv[2:]
    pattern = textured_pattern if args[:1] == ["textured"] else wrapping_gradient
    args = args[1:] if args[:1] in (["textured"], ["gradient"]) else args
    sizes = [tuple(map(int, s.split("x"))) for s in args] or [(640, 480), (1920, 1080), (3840, 2160)]
    print(f"{pattern.__name__}: {frames} frames, {rate} frames/s, {bitrate // 1_000_000} Mbit/s, IDR frames at 0 "
          f"and forced at {forced[0]} and {forced[1]}; buffer {0.2 * bitrate / 8:,.0f} bytes, "
          f"{0.1 * bitrate / 8:,.0f} at the start")
    print("size        | IDR frames' bytes (with header) / fill they met, at 0, 30, 60   | largest unit / fill | "
          "longest wait ms | Mbit/s | PSNR dB | warned")
    for width, height in sizes:
        # The encoder's lines go to file descriptor 1: read them from a pipe.
        read_end, write_end = os.pipe()
        saved = os.dup(1)
        os.dup2(write_end, 1)
        try:
            encoder = qv.GPUVideoEncoder()
            p = qv.VideoEncoderStartupParams()
            p.frameWidth, p.frameHeight, p.bitrate, p.frameRate, p.gopSize = width, height, bitrate, rate, 100000
            encoder.startup(p)
            out = np.zeros(encoder.max_buffer_size(), np.uint8)
            units = []
            for t in range(frames):
                if t in forced:
                    encoder.force_next_frame_as_idr()
                frame = torch.from_numpy(np.ascontiguousarray(pattern(width, height, t)))
                n = encoder.encode_frame_srgb_to_cpu(frame.data_ptr(), out.ctypes.data)
                units.append(out[:n].tobytes())
            encoder.shutdown()
        finally:
            sys.stdout.flush()
            os.dup2(saved, 1)
            os.close(saved)
            os.close(write_end)
        with os.fdopen(read_end, "rb") as pipe:
            log = pipe.read().decode(errors="replace")
        walk = buffer_walk(units, bitrate, rate)
        worst = max(bits / fill for fill, bits, _ in walk)
        wait = max(max(bits - fill, 0.0) for fill, bits, _ in walk) / bitrate * 1000
        idrs = ", ".join(f"{len(units[t]):,} / {walk[t][0] / 8:,.0f}" for t in (0,) + forced)
        written = sum(map(len, units)) * 8 * rate / frames / 1e6
        quality = np.mean([psnr(d, nv12_planes(pattern(width, height, i)))
                           for i, (d, _) in enumerate(decoded_pictures(b"".join(units)))])
        print(f"{width:4} x {height:<4} | {idrs:59} | {worst:19.2f} | {wait:15.0f} | {written:6.2f} | {quality:7.2f} | "
              f"{'yes' if '[WARNING]' in log else 'no'}", flush=True)


def compare_rates(content, frames, width, height, bitrate, rate, gop):
    """One pan-cuts row each for qel and libx264 (constant bitrate, the buffer half full) on the
    RGB8 frames, in the same run."""
    reference = [nv12_planes(f) for f in frames]
    count, cbr = len(frames), ":nal-hrd=cbr:vbv-init=0.5"

    def qel_run():
        encoder = qv.GPUVideoEncoder()
        p = qv.VideoEncoderStartupParams()
        p.frameWidth, p.frameHeight, p.bitrate, p.frameRate, p.gopSize = width, height, bitrate, rate, gop
        encoder.startup(p)
        out = np.zeros(encoder.max_buffer_size(), np.uint8)
        units = []
        for f in frames:
            t = torch.from_numpy(f)
            units.append(out[:encoder.encode_frame_srgb_to_cpu(t.data_ptr(), out.ctypes.data)].tobytes())
        encoder.shutdown()
        return units

    pictures = [video_frame([q.astype(np.uint8) for q in planes], width, height) for planes in reference]
    rows = {}
    for name, run in (("qel", qel_run),
                      ("libx264", lambda: x264_run(pictures, width, height, bitrate, rate, gop, cbr))):
        wall = time.perf_counter()
        units = run()
        wall = time.perf_counter() - wall
        walk = buffer_walk(units, bitrate, rate)
        values, keys = [], 0
        for i, (d, frame) in enumerate(decoded_pictures(b"".join(units))):
            values.append(psnr(d, reference[i]))
            keys += frame.key_frame
        last = units[-2 * rate:] if rate >= 30 else units[count // 2:]
        rows[name] = (sum(map(len, last)) * 8 * rate / len(last) / 1e6, sum(map(len, units)) * 8 * rate / count / 1e6,
                      max(bits / fill for fill, bits, _ in walk), sum(bits > fill for fill, bits, _ in walk),
                      float(np.mean(values)), count / wall, keys)
    matched = x264_run(pictures, width, height, int(rows["qel"][1] * 1e6), rate, gop, cbr)
    matched_psnr = np.mean([psnr(d, reference[i]) for i, (d, _) in enumerate(decoded_pictures(b"".join(matched)))])
    for name, (last, whole, worst, over, quality, fps, keys) in rows.items():
        extra = (f" | {fps / rows['libx264'][5]:5.2f}x | {matched_psnr:5.2f} dB at {rows['qel'][1]:.3f} Mbit/s"
                 if name == "qel" else "")
        print(f"{content:7} {width:4} x {height:<4} {bitrate / 1e6:5.2f} {rate:3} | {name:7} {last:6.3f} {whole:6.3f} | "
              f"{worst:5.2f} {over:3} | {keys:3} | {quality:6.2f} | {fps:6.1f}{extra}", flush=True)


def pan_cuts():
    """The rate control on a detailed pan with and without scene cuts, and on a pan at low frame
    rates (see the module's text)."""
    for variable in ("VK_LOADER_LAYERS_ENABLE", "VK_LAYER_ENABLES"):
        os.environ.pop(variable, None)
    cases = {(1920, 1080): (8_000_000, 150, (50, 100)), (3840, 2160): (20_000_000, 75, (40,))}
    sizes = [tuple(map(int, a.split("x"))) for a in sys.argv[2:]] or list(cases)
    print("content size         Mbit/s fps | encoder: last 2 s (below 30 frames/s the second half), all Mbit/s | "
          "largest unit / fill, units over | key frames | PSNR dB | frames/s | fps ratio qel / libx264 | "
          "libx264 PSNR at qel's rate")
    for width, height in sizes:
        bitrate, count, cut_frames = cases[(width, height)]
        for content, cuts in (("pan", ()), ("cuts", cut_frames)):
            frames = [panned_texture(width, height, t, cuts) for t in range(count)]
            compare_rates(content, frames, width, height, bitrate, 30, 60)
    # Low frame rates: the block-noise pan of the tests, GOP 1000 (one key frame).
    for bitrate, rate, count in ((250_000, 10, 100), (250_000, 1, 30)):
        frames = [block_noise_pan(320, 240, t) for t in range(count)]
        compare_rates("low-fps", frames, 320, 240, bitrate, rate, 1000)


if __name__ == "__main__":
    forced_idr() if FORCED_IDR else pan_cuts() if PAN_CUTS else main()
