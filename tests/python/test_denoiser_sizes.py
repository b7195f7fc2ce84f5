"""Denoising under any maximum viewport: a renderer started at 3840 x 2160 reports nothing about
denoising in any mode, and a small denoised camera under that maximum is as clean as under a
maximum of its own size (the denoiser's buffer follows the cameras that denoise, not the maximum).
Needs the pinned denoising library (pyoidn) beside the module."""

import pytest

import qel_py_renderer as qr
from renderer_support import allocate, camera, no_validation_errors, params, primitive, shut_down_and_check, view, \
    write_scene

pytest.importorskip("pyoidn", reason="the denoise extra (pyoidn) is not installed")

LARGE = (3840, 2160)


def test_a_start_up_at_3840_x_2160_reports_nothing_in_any_mode(capfd):
    for mode in (m for m in qr.ERenderMode if m != qr.ERenderMode.Count):
        r = qr.QelRenderer()
        r.startup(params(*LARGE, mode))
        r.shutdown()
        out = capfd.readouterr().out
        no_validation_errors(out)
        assert "[WARNING]" not in out, (mode, out)


def frame_to_frame_noise(r, camera_index, frames=3):
    """The mean absolute difference of consecutive frames of the camera (each frame its own samples),
    over the colour channels of the 8-bit image."""
    images = [r.render_frame(camera_index).clone().float()[..., :3] for _ in range(frames)]
    return sum((b - a).abs().mean().item() for a, b in zip(images, images[1:])) / (frames - 1)


# Measured before the buffer followed the cameras (3840 x 2160 maximum: denoising off): FastPathTracer
# 3.16 against 0.95 denoised under a 160 x 120 maximum, RefPathTracer 4.38 against 1.58.
@pytest.mark.parametrize("mode", [qr.ERenderMode.FastPathTracer, qr.ERenderMode.RefPathTracer], ids=lambda m: m.name)
def test_a_small_denoised_camera_is_as_clean_under_a_3840_x_2160_maximum_as_under_its_own(tmp_path, capfd, mode):
    pose = ((0, 1.0, 5.0), view(180, 5))
    path, _ = write_scene(tmp_path, [camera(160, 120, *pose, spp=2), camera(160, 120, *pose, spp=2, denoise=True)],
                          [primitive("ground", "Plane", scale=(20, 1, 20), albedo=(0.5, 0.5, 0.5, 1)),
                           primitive("ball", "Sphere", (0, 0.5, 0), albedo=(1, 0, 0, 1))])
    noise, reports = {}, []
    for maximum in ((160, 120), LARGE):
        r = qr.QelRenderer()
        try:
            r.startup(params(*maximum, mode))
            assert r.load_scene_from_file(str(path)) is True
            assert allocate(r)
            noise[maximum] = [frame_to_frame_noise(r, index) for index in (0, 1)]
        finally:
            out = capfd.readouterr().out
            shut_down_and_check([r], capfd)
        no_validation_errors(out)
        reports += [line for line in out.splitlines() if line.startswith(("[WARNING]", "[ERROR]"))]
    (raw, denoised), (_, large) = noise[(160, 120)], noise[LARGE]
    print("frame-to-frame noise, raw, denoised under 160 x 120 and under 3840 x 2160:", raw, denoised, large)
    assert denoised < 0.6 * raw, noise
    assert large <= 1.05 * denoised, noise
    # Nothing reported, at start-up nor by the denoising camera.
    assert reports == []
