"""Peer of the forward benchmark: a headless EGL context on llvmpipe draws 16 UV spheres (the same
tessellation as the engine's scene) with a directional light and Lambert + GGX shading, once per
environment and camera with that view's uniforms, and reads each image back as RGB bytes.
Arguments: environments cameras width height segments. Prints "images_per_s <value>"."""
import math
import struct
import sys
import time

import moderngl
import numpy as np

envs, cams, width, height, segments = (int(a) for a in sys.argv[1:6])
rings = segments // 2

# The sphere: (rings + 1) x (segments + 1) vertices, two triangles per quad.
theta = np.pi * np.arange(rings + 1) / rings
phi = 2 * np.pi * np.arange(segments + 1) / segments
t, p = np.meshgrid(theta, phi, indexing="ij")
n = np.stack([np.sin(t) * np.cos(p), np.cos(t), np.sin(t) * np.sin(p)], axis=-1).reshape(-1, 3).astype("f4")
quads = []
for r in range(rings):
    for s in range(segments):
        a = r * (segments + 1) + s
        b = a + segments + 1
        quads += [a, a + 1, b, a + 1, b + 1, b]
indices = np.array(quads, dtype="u4")
offsets = np.array([[(i % 4) - 1.5, (i // 4) - 1.5, 0.0] for i in range(16)], dtype="f4")

ctx = moderngl.create_context(standalone=True, backend="egl")
prog = ctx.program(
    vertex_shader="""
#version 330
uniform mat4 view_proj;
in vec3 in_pos;
in vec3 in_offset;
out vec3 v_normal;
out vec3 v_world;
void main() {
    v_normal = in_pos;
    v_world = in_pos * 0.45 + in_offset;
    gl_Position = view_proj * vec4(v_world, 1.0);
}""",
    fragment_shader="""
#version 330
uniform vec3 eye;
in vec3 v_normal;
in vec3 v_world;
out vec4 color;
void main() {
    vec3 n = normalize(v_normal), l = normalize(vec3(0.3, 0.6, -1.0)), v = normalize(eye - v_world);
    vec3 h = normalize(l + v);
    float nl = max(dot(n, l), 0.0), nv = max(dot(n, v), 1e-4), nh = max(dot(n, h), 0.0);
    float a2 = 1.0;
    float d = a2 / (3.14159 * pow(nh * nh * (a2 - 1.0) + 1.0, 2.0));
    float vis = 0.5 / (nl * sqrt(nv * nv * (1.0 - a2) + a2) + nv * sqrt(nl * nl * (1.0 - a2) + a2) + 1e-8);
    vec3 f = vec3(0.04) + 0.96 * pow(1.0 - max(dot(v, h), 0.0), 5.0);
    vec3 albedo = vec3(0.8, 0.6, 0.4);
    vec3 c = (albedo / 3.14159 + d * vis * f) * 3.0 * nl * 0.694;
    color = vec4(pow(clamp(c, 0.0, 1.0), vec3(1.0 / 2.2)), 1.0);
}""",
)
vbo = ctx.buffer(n.tobytes())
ibo = ctx.buffer(indices.tobytes())
inst = ctx.buffer(offsets.tobytes())
vao = ctx.vertex_array(prog, [(vbo, "3f", "in_pos"), (inst, "3f/i", "in_offset")], index_buffer=ibo)
fbo = ctx.framebuffer(color_attachments=[ctx.texture((width, height), 4)], depth_attachment=ctx.depth_texture((width, height)))
fbo.use()
ctx.enable(moderngl.DEPTH_TEST | moderngl.CULL_FACE)
# The view is the engine's right-handed camera looking along +z (world -x on the right): outward
# faces turn counter-clockwise on the screen.
ctx.front_face = "ccw"
out = bytearray(width * height * 3)


def view_proj(eye):
    f = 1.0 / math.tan(math.radians(30))
    aspect = width / height
    near, far = 0.1, 100.0
    proj = np.array([[f / aspect, 0, 0, 0], [0, f, 0, 0], [0, 0, (far + near) / (near - far), 2 * far * near / (near - far)],
                     [0, 0, -1, 0]], dtype="f4")
    view = np.array([[-1, 0, 0, eye[0]], [0, 1, 0, -eye[1]], [0, 0, -1, eye[2]], [0, 0, 0, 1]], dtype="f4")
    return proj @ view


def image(cam):
    eye = (0.0 if cam == 0 else 0.5, 0.0, -6.0)
    prog["view_proj"].write(view_proj(eye).T.tobytes())
    prog["eye"].value = eye
    fbo.clear(0.3, 0.4, 0.6, 1.0)
    vao.render(instances=16)
    fbo.read_into(out, components=3, alignment=1)


for cam in range(cams):
    image(cam)
rounds = 3
start = time.perf_counter()
for _ in range(rounds):
    for _ in range(envs):
        for cam in range(cams):
            image(cam)
elapsed = time.perf_counter() - start
print(f"images_per_s {rounds * envs * cams / elapsed:.2f}")
