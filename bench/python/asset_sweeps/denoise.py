"""Viewport sizes with denoising: the bench_denoiser.py scene seen by one camera of the size, which
is the maximum viewport too, in the fast path tracer at 1 sample a pixel. Times a raw frame
("raw_s", after a first one that compiles the programs) and then a denoised one ("seconds": the
conversions, the filter and, once, making the denoiser's buffer and configuring its filter).
"warnings" counts the warning lines the renderer printed (a renderer that turns denoising off
warns). A size is a count of pixels: the viewport of VIEWPORTS, else a square of about as many."""

import math
import os
import sys
import tempfile
import time

SIZES = [256 * 256, 512 * 512, 1024 * 1024, 2048 * 2048, 2896 * 2896, 3840 * 2160]
QUICK_SIZES = [256 * 256, 512 * 512, 1024 * 1024]
UNIT = "pixel"
VIEWPORTS = {w * h: (w, h) for w, h in ((256, 256), (512, 512), (1024, 1024), (2048, 2048), (2896, 2896),
                                        (3840, 2160))}


def measure(size, workdir):
    from bench_denoiser import start_renderer, write_scene

    side = max(1, round(math.sqrt(size)))
    w, h = VIEWPORTS.get(size, (side, side))
    path = write_scene(workdir, [(1, False), (1, True)], (w, h))
    # The renderer prints to this process's standard output, whose last line the runner reads:
    # its lines go to a file and are counted.
    log = tempfile.TemporaryFile(mode="w+", dir=workdir)
    sys.stdout.flush()
    saved = os.dup(1)
    os.dup2(log.fileno(), 1)
    try:
        started = time.perf_counter()
        r = start_renderer(path, (w, h))
        load_s = time.perf_counter() - started
        r.render_frame(0)
        started = time.perf_counter()
        r.render_frame(0)
        raw_s = time.perf_counter() - started
        started = time.perf_counter()
        r.render_frame(1)
        seconds = time.perf_counter() - started
        r.shutdown()
    finally:
        sys.stdout.flush()
        os.dup2(saved, 1)
        os.close(saved)
    log.seek(0)
    warnings = sum(line.startswith("[WARNING]") for line in log)
    return {"viewport": f"{w}x{h}", "load_s": load_s, "raw_s": raw_s, "seconds": seconds, "warnings": warnings}
