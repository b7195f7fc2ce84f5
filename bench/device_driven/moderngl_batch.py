"""Peer of the batch benchmark: a headless EGL context on llvmpipe renders 16 environments x 2
cameras at 160 x 120 of the same scene (a ground plane and four boxes, lambert shading, depth
test), the boxes posed per environment through uniforms, and reads every view back as tightly
packed RGB bytes. Prints one line: "images_per_s <value>"."""
import math
import struct
import sys
import time

import moderngl

WIDTH, HEIGHT, ENVS, CAMERAS, BOXES, ROUNDS = 160, 120, 16, 2, 4, 10

VERTEX = """
#version 330
uniform mat4 model;
uniform mat4 view_projection;
in vec3 position;
in vec3 normal;
out vec3 world_normal;
void main() {
    world_normal = mat3(model) * normal;
    gl_Position = view_projection * model * vec4(position, 1.0);
}
"""
FRAGMENT = """
#version 330
uniform vec3 albedo;
in vec3 world_normal;
out vec4 colour;
void main() {
    float lambert = max(dot(normalize(world_normal), normalize(vec3(0.3, 1.0, 0.2))), 0.0);
    colour = vec4(albedo * (0.2 + 0.8 * lambert), 1.0);
}
"""


def box():
    data = []
    for axis in range(3):
        for sign in (-1.0, 1.0):
            n = [0.0, 0.0, 0.0]
            n[axis] = sign
            u, v = [(axis + 1) % 3, (axis + 2) % 3]
            corners = []
            for a, b in ((-1, -1), (1, -1), (1, 1), (-1, 1)):
                p = [0.0, 0.0, 0.0]
                p[axis] = 0.5 * sign
                p[u] = 0.5 * a
                p[v] = 0.5 * b
                corners.append(p)
            for i in (0, 1, 2, 0, 2, 3):
                data += corners[i] + n
    return struct.pack(f"{len(data)}f", *data)


def plane():
    data = []
    for x, z in ((-5, -5), (5, -5), (5, 5), (-5, -5), (5, 5), (-5, 5)):
        data += [x, 0.0, z, 0.0, 1.0, 0.0]
    return struct.pack(f"{len(data)}f", *data)


def translate_rotate(x, y, z, angle):
    c, s = math.cos(angle), math.sin(angle)
    # column-major 4 x 4
    return (c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, x, y, z, 1)


def look_at_projection(eye, target):
    fx, fy, fz = (target[i] - eye[i] for i in range(3))
    fl = math.sqrt(fx * fx + fy * fy + fz * fz)
    f = (fx / fl, fy / fl, fz / fl)
    r = (f[2], 0.0, -f[0])
    rl = math.sqrt(r[0] ** 2 + r[2] ** 2)
    r = (r[0] / rl, 0.0, r[2] / rl)
    u = (r[1] * f[2] - r[2] * f[1], r[2] * f[0] - r[0] * f[2], r[0] * f[1] - r[1] * f[0])
    view = [[r[0], r[1], r[2], -sum(r[i] * eye[i] for i in range(3))],
            [u[0], u[1], u[2], -sum(u[i] * eye[i] for i in range(3))],
            [-f[0], -f[1], -f[2], sum(f[i] * eye[i] for i in range(3))],
            [0, 0, 0, 1]]
    near, far, e = 0.1, 100.0, math.tan(math.radians(30))
    aspect = WIDTH / HEIGHT
    proj = [[1 / (e * aspect), 0, 0, 0], [0, 1 / e, 0, 0],
            [0, 0, (far + near) / (near - far), 2 * far * near / (near - far)], [0, 0, -1, 0]]
    m = [[sum(proj[i][k] * view[k][j] for k in range(4)) for j in range(4)] for i in range(4)]
    return tuple(m[r][c] for c in range(4) for r in range(4))


ctx = moderngl.create_context(standalone=True, backend="egl")
ctx.enable(moderngl.DEPTH_TEST)
program = ctx.program(vertex_shader=VERTEX, fragment_shader=FRAGMENT)
meshes = [ctx.vertex_array(program, [(ctx.buffer(data), "3f 3f", "position", "normal")]) for data in (plane(), box())]
fbo = ctx.simple_framebuffer((WIDTH, HEIGHT), components=4)
fbo.use()
cameras = [look_at_projection((0.0, 3.0, -8.0), (0.0, 0.5, 0.0)), look_at_projection((6.0, 4.0, 0.0), (0.0, 0.5, 0.0))]
poses = [[translate_rotate(-3 + 2 * b, 0.5, (e % 4) - 1.5, 0.1 * e + b) for b in range(BOXES)] for e in range(ENVS)]
identity = (1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1)
out = bytearray(WIDTH * HEIGHT * 3)


def render_batch():
    for env in range(ENVS):
        for camera in cameras:
            fbo.clear(0.0, 0.0, 0.0, 1.0, depth=1.0)
            program["view_projection"].value = camera
            program["model"].value = identity
            program["albedo"].value = (0.6, 0.6, 0.6)
            meshes[0].render()
            program["albedo"].value = (0.8, 0.3, 0.2)
            for pose in poses[env]:
                program["model"].value = pose
                meshes[1].render()
            fbo.read_into(out, components=3, alignment=1)


render_batch()
start = time.perf_counter()
for _ in range(ROUNDS):
    render_batch()
elapsed = time.perf_counter() - start
if out == bytes(len(out)):
    sys.exit("empty image")
print(f"images_per_s {ROUNDS * ENVS * CAMERAS / elapsed:.1f}")
