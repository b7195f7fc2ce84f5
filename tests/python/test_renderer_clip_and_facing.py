"""A camera shows the same surfaces in every render mode and its picks hit what its images show:
the reference path tracer's camera rays start and end at the clip planes as the raster's depth
range does, and picks and traced rays pass over the backs of single-sided faces (a mirrored
instance turned round as on the image) while double-sided materials are met from both sides."""

import pytest

import qel_py_renderer as qr
import qel_py_sdk as sdk
from renderer_support import allocate, camera, output, primitive, renderer, start, view, write_scene  # noqa: F401

W, H = 32, 24
MODES = (qr.ERenderMode.Forward, qr.ERenderMode.FastPathTracer, qr.ERenderMode.RefPathTracer)
EYE = (0.0, 1.0, 0.0)
UP, DOWN = view(0, -90), view(0, 90)
# Emissive surfaces of saturated colours, so that each pixel tells which one it shows in every mode:
# a red wall whose front is 5 ahead of the eye, and the other surfaces blue (green for the plate).
WALL = primitive("wall", "Box", (0, 1, 5.5), (20, 20, 1), albedo=(1, 0, 0, 1), emission=(2, 0, 0))
PLATE = primitive("plate", "Box", (0, 1, 0.55), (0.6, 0.6, 0.1), albedo=(0, 1, 0, 1), emission=(0, 2, 0))
DOUBLE = (("sidedness", sdk.EMaterialSidedness.Double, "Sidedness"),)


def blue(name, shape, position, scale, material=()):
    return primitive(name, shape, position, scale, albedo=(0, 0, 1, 1), emission=(0, 0, 2), material=material)


def shown(pixel):
    """What an image pixel shows: "wall", "plate", "blue" (another surface) or "sky"."""
    r, g, b = (int(c) for c in pixel)
    for name, value in (("wall", r), ("plate", g), ("blue", b)):
        if value > 200 and r + g + b - value < 80:
            return name
    return "sky"


def picked(r, camera_index, x, y):
    """What pick_pixel meets through pixel (x, y): the wall, the plate, another surface or the sky."""
    position = sdk.float3()
    if not r.pick_pixel(camera_index, sdk.uint2(x, y), position, qr.SceneReference()):
        return "sky"
    return "wall" if abs(position.z - 5) < 1e-3 else "plate" if abs(position.z - 0.5) < 1e-3 else "blue"


def traced(r, origin, direction, extent=(0.1, 100)):
    position = sdk.float3()
    if not r.trace_ray(sdk.float3(*origin), sdk.float3(*direction), sdk.float2(*extent), position,
                       qr.SceneReference()):
        return "sky"
    return "wall" if abs(position.z - 5) < 1e-3 else "blue"


# (near, far) of the camera before the plate (0.5 ahead) and the wall (5 ahead), with what the
# centre and a corner pixel show.
CLIPS = {
    "both": ((0.1, 100), "plate", "wall"),
    "near-past-the-plate": ((1.0, 100), "wall", "wall"),
    "far-before-the-wall": ((0.1, 3.0), "plate", "sky"),
    "near-equal-to-far": ((2.0, 2.0), "sky", "sky"),
    "near-beyond-far": ((3.0, 2.0), "sky", "sky"),
}


def test_every_mode_and_the_pick_show_what_the_clip_planes_keep(tmp_path, renderer, capfd):
    path, _ = write_scene(tmp_path, [camera(W, H, EYE, spp=4, near=clip[0], far=clip[1]) for clip, _, _ in CLIPS.values()],
                          [WALL, PLATE], sun=False)
    assert renderer.load_scene_from_file(str(path)) is True
    output(capfd)  # near >= far is reported at load: not what this test checks
    assert allocate(renderer)
    for c, (name, (_, centre, corner)) in enumerate(CLIPS.items()):
        assert (picked(renderer, c, W // 2, H // 2), picked(renderer, c, 1, 1)) == (centre, corner), name
    for mode in MODES:
        assert renderer.set_render_mode(mode) is True
        for c, (name, (_, centre, corner)) in enumerate(CLIPS.items()):
            image = renderer.render_frame(c)
            shows = [[shown(image[y, x]) for x in range(W)] for y in range(H)]
            assert (shows[H // 2][W // 2], shows[1][1]) == (centre, corner), (mode, name)
            if corner == "sky":
                assert {s for row in shows for s in row} <= {centre, "sky"}, (mode, name)


# A camera at the eye looking ahead (at the wall), up or down, what surrounds it, and what its
# centre pixel, and a ray from the eye along its view, meet.
FACINGS = {
    "inside-a-single-sided-sphere": (None, [blue("ball", "Sphere", EYE, (1, 1, 1))], "wall"),
    "inside-a-double-sided-sphere": (None, [blue("ball", "Sphere", EYE, (1, 1, 1), DOUBLE)], "blue"),
    "on-the-front-face-of-a-box": (None, [blue("box", "Box", (0, 1, 0.5), (1, 1, 1))], "wall"),
    "below-a-single-sided-plane": (UP, [blue("plane", "Plane", (0, 2, 0), (4, 1, 4))], "sky"),
    "below-a-double-sided-plane": (UP, [blue("plane", "Plane", (0, 2, 0), (4, 1, 4), DOUBLE)], "blue"),
    "above-a-single-sided-plane": (DOWN, [blue("plane", "Plane", (0, 0, 0), (4, 1, 4))], "blue"),
    # Mirrored along x, the plane's corners turn the other way: it faces down.
    "below-a-mirrored-plane": (UP, [blue("plane", "Plane", (0, 2, 0), (-4, 1, 4))], "blue"),
    "above-a-mirrored-plane": (DOWN, [blue("plane", "Plane", (0, 0, 0), (-4, 1, 4))], "sky"),
}
DIRECTIONS = {None: (0, 0, 1), UP: (0, 1, 0), DOWN: (0, -1, 0)}


@pytest.mark.parametrize("case", FACINGS)
def test_picks_and_rays_pass_over_the_faces_the_images_pass_over(tmp_path, start, case):
    rotation, surroundings, expected = FACINGS[case]
    path, _ = write_scene(tmp_path, [camera(W, H, EYE, rotation or (0, 0, 0, 1), spp=4)], [WALL, *surroundings],
                          sun=False)
    r = start(path, W, H)
    assert allocate(r)
    for mode in MODES:
        assert r.set_render_mode(mode) is True
        assert shown(r.render_frame(0)[H // 2, W // 2]) == expected, mode
    assert picked(r, 0, W // 2, H // 2) == expected
    assert traced(r, EYE, DIRECTIONS[rotation]) == expected
