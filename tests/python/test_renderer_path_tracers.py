"""The path-tracing modes through qel_py_renderer: each frame of a camera and each environment of a
batch draws its own samples (frames average toward the converged image, a run repeats its bytes,
Forward is untouched), a ball sunk into the ground keeps light at its contact line, and a light at the
camera lights every mode's image as one just beside it."""

import pytest
import torch

import qel_py_renderer as qr
from renderer_support import (allocate, camera, output, point_light, primitive, renderer, run_child,  # noqa: F401
                              start, view, write_scene)

W, H = 32, 24
TRACERS = (qr.ERenderMode.FastPathTracer, qr.ERenderMode.RefPathTracer)
POSE = ((0.4, 1.0, 5.0), view(184, 5))


def ball_scene(folder, spp):
    """A red ball and a blue box on a grey ground under the sun (asymmetric), seen by a camera of
    `spp` samples a pixel and by one of 256 from the same pose (the converged image)."""
    return write_scene(folder, [camera(W, H, *POSE, spp=spp), camera(W, H, *POSE, spp=256)],
                       [primitive("ground", "Plane", scale=(20, 1, 20), albedo=(0.5, 0.5, 0.5, 1)),
                        primitive("ball", "Sphere", (0, 0.5, 0), albedo=(1, 0, 0, 1)),
                        primitive("box", "Box", (1.2, 0.3, -0.5), scale=(0.6, 0.6, 0.6), albedo=(0.1, 0.2, 0.9, 1))])


def rmse(a, b):
    return (a.double() - b.double()).pow(2).mean().sqrt().item()


@pytest.mark.parametrize("mode", TRACERS)
def test_consecutive_frames_draw_fresh_samples_and_average_toward_the_converged_image(tmp_path, start, mode):
    path, _ = ball_scene(tmp_path, spp=1)
    r = start(path)
    assert allocate(r)
    assert r.set_render_mode(mode) is True
    converged = r.render_frame(1).clone()
    frames = []
    for _ in range(2):
        assert r.update() is True  # the scene's per-frame update repacks the camera records
        frames.append(r.render_frame(0).clone())
    first, second = frames
    assert not torch.equal(first, second)
    # Independent noise: the mean of the two frames is closer to the converged image than either.
    mean = (first.double() + second.double()) / 2
    assert rmse(mean, converged) < min(rmse(first, converged), rmse(second, converged))


@pytest.mark.parametrize("mode, differ", [(qr.ERenderMode.Forward, False)] + [(mode, True) for mode in TRACERS])
def test_environments_of_equal_poses_draw_their_own_samples_in_the_path_tracing_modes(tmp_path, start, mode, differ):
    path, _ = ball_scene(tmp_path, spp=4)
    r = start(path)
    assert allocate(r, envs=2)  # no rigid or camera poses driven: both environments are the scene as loaded
    assert r.set_render_mode(mode) is True
    packed = torch.zeros(r.color_output_size(), dtype=torch.uint8)
    assert r.render_batch(packed, 0) is True
    offset, stride = r.color_slot(0)
    environments = [packed[offset + e * stride:offset + e * stride + W * H * 3] for e in range(2)]
    assert torch.equal(*environments) is not differ


# A program that renders two batches of two environments and two frames of a camera in each
# path-tracing mode, printing a digest of every image.
PROGRAM = """
import hashlib, torch, qel_py_renderer as qr
from renderer_support import allocate, params
r = qr.QelRenderer()
r.startup(params())
assert r.load_scene_from_file(sys.argv[1]) and allocate(r, envs=2)
for mode in (qr.ERenderMode.FastPathTracer, qr.ERenderMode.RefPathTracer):
    assert r.set_render_mode(mode)
    packed = torch.zeros(r.color_output_size(), dtype=torch.uint8)
    for _ in range(2):
        assert r.render_batch(packed, 0)
        print(hashlib.md5(packed.numpy().tobytes()).hexdigest())
        r.update()
        print(hashlib.md5(r.render_frame(0).clone().numpy().tobytes()).hexdigest())
r.shutdown()
"""


def test_the_same_program_run_twice_gives_the_same_bytes(tmp_path):
    path, _ = ball_scene(tmp_path, spp=2)
    runs = [run_child(PROGRAM, path) for _ in range(2)]
    digests = runs[0].split()
    assert len(digests) == 8 and len(set(digests)) == 8  # every image its own samples
    assert runs[1] == runs[0]


def test_a_ball_sunk_into_the_ground_keeps_light_along_its_contact_line(tmp_path, start):
    """A ball sunk into the ground meets it at a shallow angle (26 degrees), the sun low behind the
    camera lighting the wedge between them down to the contact line. Rays leaving a surface point
    must start outside the other surface however close it is: started a fixed 1e-3 off, the paths
    of points within a few thousandths of the line began inside the ball or under the ground and
    the pixel stayed black at any sample count."""
    w, h = 48, 36
    path, _ = write_scene(tmp_path, [camera(w, h, (0.1, 0.3, 2.0), view(180, 6), spp=256)],
                          [primitive("ground", "Plane", scale=(20, 1, 20), albedo=(0.5, 0.5, 0.5, 1)),
                           primitive("ball", "Sphere", (0, 0.9, 0), albedo=(0.9, 0.5, 0.5, 1))],
                          sun_direction=(-0.2, -0.15, -0.97))
    r = start(path, w, h)
    assert allocate(r)
    assert r.set_render_mode(qr.ERenderMode.FastPathTracer) is True
    image = r.render_frame(0).clone()
    black = (image.int().sum(-1) == 0).nonzero().tolist()
    assert black == []


MODES = (qr.ERenderMode.Forward,) + TRACERS


def test_a_light_at_the_camera_lights_every_mode_as_one_just_beside_it(tmp_path, renderer, capfd):
    """A head-light: a point light at the camera's position. Its direction at every surface point
    the camera sees is the view direction, where the specular lobe's Fresnel term raised the
    rounding error of 1 - V.H (just below 0) to the 5th power: Forward drew NaN pixels black,
    salted over the image, and the reference tracer lost those samples (a darker mean). The
    image must be the continuous limit: what the light 10 cm aside gives, in every mode."""
    w, h = 64, 48
    eye = (0.0, 3.0, 6.0)
    glossy = [("perceptualRoughness", 0.4, "PerceptualRoughness")]
    images = {}
    for offset in (0.0, 0.1):
        folder = tmp_path / str(offset)
        folder.mkdir()
        path, _ = write_scene(folder, [camera(w, h, eye, view(184, 26.565), spp=64)],
                              [primitive("ground", "Plane", scale=(20, 1, 20), albedo=(0.5, 0.5, 0.5, 1)),
                               primitive("ball", "Sphere", (0, 0.5, 0), albedo=(0.9, 0.4, 0.2, 1), material=glossy),
                               primitive("box", "Box", (1.2, 0.3, -0.5), scale=(0.6, 0.6, 0.6),
                                         albedo=(0.1, 0.2, 0.9, 1))],
                              sun=False, lights=[point_light((eye[0] + offset, eye[1], eye[2]), 10.0)])
        assert renderer.load_scene_from_file(str(path)) is True
        assert allocate(renderer)
        for mode in MODES:
            assert renderer.set_render_mode(mode) is True
            images[offset, mode] = renderer.render_frame(0).clone().double()
        assert renderer.unload_scene() is True
    assert output(capfd) == ""
    # Forward: no pixel black where the light 10 cm aside left none (its shadows fall out of sight).
    assert int((images[0.0, qr.ERenderMode.Forward].sum(-1) == 0).sum()) == 0
    for mode in MODES:
        at, beside = images[0.0, mode].mean().item(), images[0.1, mode].mean().item()
        assert abs(at / beside - 1) < 0.02, (mode, at, beside)
