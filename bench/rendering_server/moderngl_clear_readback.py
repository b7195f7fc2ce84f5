"""Peer of the rendering-server benchmark: a headless EGL context on llvmpipe clears a 640 x 480
RGBA8 target and reads it back as tightly packed RGB bytes, frame after frame. Prints one line:
"images_per_s <value>"."""
import sys
import time

import moderngl

WIDTH, HEIGHT, FRAMES = 640, 480, 300

ctx = moderngl.create_context(standalone=True, backend="egl")
fbo = ctx.simple_framebuffer((WIDTH, HEIGHT), components=4)
fbo.use()
out = bytearray(WIDTH * HEIGHT * 3)
for _ in range(20):
    fbo.clear(0.0, 0.0, 0.0, 1.0)
    fbo.read_into(out, components=3, alignment=1)
start = time.perf_counter()
for _ in range(FRAMES):
    fbo.clear(0.0, 0.0, 0.0, 1.0)
    fbo.read_into(out, components=3, alignment=1)
elapsed = time.perf_counter() - start
if out[:3] != b"\x00\x00\x00":
    sys.exit("unexpected pixel")
print(f"images_per_s {FRAMES / elapsed:.1f}")
