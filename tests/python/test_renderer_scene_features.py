"""What docs/python.md and the stubs say of scene features through qel_py_renderer: the primitives'
sizes, references only for bound instances, animation tracks that do not play, deformable objects
that need their reference, the refused environment-map indices and active triangle counts, small
environment maps, ones that did not load, ones beyond the half range and ones with a texel not finite
or below zero, a camera whose lookup table cannot be read, the direction of lens distortion, clip
planes a camera record cannot hold (one line per camera naming the values), a light's unit that
converts nothing, and the depth resolution of the near plane."""

import gc
import json
import math

import numpy as np
import OpenEXR  # type: ignore[import-not-found]  # the bindings carry no type information
import pytest
import torch

import qel_py_renderer as qr
import qel_py_sdk as sdk
from renderer_support import (allocate, camera, dynamic_mesh, output, params, point_light, primitive,  # noqa: F401
                              renderer, start, view, write_scene)
from scene_arrays import add, write_hdr

NO_TARGET = 2**64 - 1
FAR = 3.4028234663852886e38


def bridge(text):
    return f"[ERROR][GPUBridge] {text}\n"


def frame(r, c):
    """A copy of render_frame(c)'s image."""
    image = r.render_frame(c)
    assert image is not None
    return image.clone()


def trace(r, origin, direction):
    """trace_ray over 100 m: (hit, position, (targetUUID, nodeName))."""
    position, ref = sdk.float3(), qr.SceneReference()
    hit = r.trace_ray(sdk.float3(*origin), sdk.float3(*direction), sdk.float2(0, 100), position, ref)
    return hit, tuple(position), (ref.targetUUID, ref.nodeName)


# Each primitive at its own x, scale 1: where a ray down onto its top and a ray along -x onto its
# side at y = 0 (the plane: a ray down just inside and just outside its edge) meet it.
SHAPES = [  # shape, x, top, side (the half-width along x)
    ("Plane", 0.0, 0.0, 0.5),
    ("Sphere", 5.0, 1.0, 1.0),
    ("Cylinder", 10.0, 1.0, 1.0),
    ("Capsule", 15.0, 2.0, 1.0),
    ("Box", 20.0, 0.5, 0.5),
]


def test_primitives_have_the_documented_sizes_and_unbound_hits_carry_no_reference(tmp_path, start):
    path, uuids = write_scene(tmp_path, [camera(16, 12)], [primitive(s, s, (x, 0.0, 0.0)) for s, x, _, _ in SHAPES],
                              sun=False)
    r = start(path)
    assert allocate(r, rigid=[(uuids["Sphere"], "Sphere")])
    for shape, x, top, side in SHAPES:
        hit, position, ref = trace(r, (x, 10, 0), (0, -1, 0))
        assert hit and position == pytest.approx((x, top, 0), abs=2e-3), shape
        # Only the bound sphere comes with its reference; every other hit with the empty one.
        assert ref == ((uuids["Sphere"], "Sphere") if shape == "Sphere" else (NO_TARGET, "")), shape
        if shape == "Plane":
            assert trace(r, (side - 0.01, 10, 0), (0, -1, 0))[0] is True
            assert trace(r, (side + 0.01, 10, 0), (0, -1, 0))[0] is False
        else:
            hit, position, _ = trace(r, (x + 2.4, 0, 0), (-1, 0, 0))
            assert hit and position == pytest.approx((x + side, 0, 0), abs=2e-3), shape


def test_an_animation_track_leaves_its_instance_where_the_scene_puts_it(tmp_path, start):
    """The renderer module never advances playback time: a keyframe track that lifts the box by 3 m
    within its first second moves nothing, whatever the number of update() calls and frames."""
    path, uuids = write_scene(tmp_path, [camera(16, 12)], [primitive("box", "Box", (0.0, 0.5, 0.0))], sun=False)
    sdk.startup()
    try:
        scene = sdk.SceneAsset()
        assert sdk.import_scene_file(str(path), scene)

        def lift(track):
            track.uuid, track.targetUUID, track.type = sdk.generate_uuid(), uuids["box"], sdk.EAnimationType.Transform
            track.frame_resize(2)
            for k, (t, y) in enumerate(((0.0, 0.5), (0.5, 3.5))):
                frame = track.get_frame(k)
                frame.timeStamp, frame.transform_position = t, sdk.float3(0, y, 0)
                track.set_frame(k, frame)

        add(scene, "animation", lift)
        sdk.export_scene_file(str(path), scene)
        del scene
    finally:
        gc.collect()
        sdk.shutdown()
    assert json.loads(path.read_text())["animation_array"][0]["target_uuid"] == uuids["box"]
    r = start(path)
    assert allocate(r)
    for _ in range(30):
        assert r.update() is True and r.render_frame(0) is not None
    hit, position, _ = trace(r, (0, 10, 0), (0, -1, 0))
    assert hit and position == pytest.approx((0, 1.0, 0), abs=2e-3)


def sheet_scene(folder, maps=0):
    """A 2 x 2-vertex square of 2 triangles as a dynamic mesh 1 m over a grey ground, seen from
    above, with `maps` environment maps."""
    for k in range(maps):
        image = np.full((32, 64, 3), 0.1, dtype=np.float32)
        image[..., k] = 1.0
        write_hdr(folder / f"sky{k}.hdr", image)
    return write_scene(folder, [camera(32, 24, (0, 6, 0.01), view(180, 89))],
                       [primitive("ground", "Plane", scale=(20, 1, 20), albedo=(0.5, 0.5, 0.5, 1)),
                        dynamic_mesh("sheet", 4, 2, albedo=(0.9, 0.1, 0.1, 1))],
                       environments=[(folder / f"sky{k}.hdr", 0.0) for k in range(maps)])


def upload_sheet(r):
    data = qr.BridgeUpdateData()
    data.numDeformObjects, data.numDeformVertices, data.numDeformTriangles = 1, 4, 2
    data.deformVertexPosPtr = torch.tensor([[[-1, 1, -1], [1, 1, -1], [-1, 1, 1], [1, 1, 1]]], dtype=torch.float32)
    data.deformVertexUVsPtr = torch.tensor([[0, 0], [1, 0], [0, 1], [1, 1]], dtype=torch.float32)
    data.deformTriangleIndicesPtr = torch.tensor([[[0, 2, 1], [1, 2, 3]]], dtype=torch.int32)
    return r.update_scene_buffers(data)


def test_a_deformable_object_without_its_reference_draws_nothing_with_one_warning(tmp_path, start, capfd):
    path, uuids = sheet_scene(tmp_path)
    r = start(path)
    desc = qr.BridgeUpdateDesc()
    desc.numDeformObjects, desc.numDeformVertices, desc.numDeformTriangles = 1, 4, 2
    assert r.allocate_scene_buffers(desc) is True
    del desc
    assert upload_sheet(r) is True and r.update() is True
    unbound = frame(r, 0)
    assert output(capfd) == ("[WARNING][Transform Component] Interop Transform: a deformable slot is not mapped to a scene "
                             "instance; the deformable passes are disabled.\n")
    # What the ground alone shows, where the bound sheet covers the middle of the view in red.
    assert allocate(r, deformable=((uuids["sheet"], "sheet"), 4, 2)) and upload_sheet(r) and r.update()
    bound = frame(r, 0)
    assert output(capfd) == ""
    middle = bound[8:16, 12:20].float().mean((0, 1))
    assert middle[0] > 2 * middle[1]
    assert torch.all(unbound[8:16, 12:20] == unbound[12, 16])  # the uniform ground


def test_counts_and_indices_out_of_range_are_refused_with_the_range(tmp_path, start, capfd):
    path, uuids = sheet_scene(tmp_path, maps=2)
    r = start(path)
    assert allocate(r, deformable=((uuids["sheet"], "sheet"), 4, 2)) and upload_sheet(r)
    cases = [
        (lambda: r.set_deform_entity_active_triangles(0, 3), False,
         bridge("set_deform_entity_active_triangles: triangleCount 3 out of range (deform entity 0 holds 2 "
                "triangles).")),
        (lambda: r.set_deform_entity_active_triangles(1, 1), False,
         bridge("set_deform_entity_active_triangles: deformIdx 1 out of range (numDeformGeom = 1).")),
        (lambda: r.set_deform_entity_active_triangles(0, 2), True, ""),
        (lambda: r.set_deform_entity_active_triangles(0, 0), True, ""),
        (lambda: r.set_env_map(-1), False, bridge("set_env_map: Environment map index -1 out of range (0 to 1).")),
        (lambda: r.set_env_map(2), False, bridge("set_env_map: Environment map index 2 out of range (0 to 1).")),
        (lambda: r.set_env_map(1), True, ""),
    ]
    for call, result, text in cases:
        assert call() is result
        assert output(capfd) == text
    assert r.unload_scene() is True
    assert r.set_env_map(0) is False
    assert output(capfd) == bridge("set_env_map: No scene loaded.")
    (tmp_path / "plain").mkdir()
    path, _ = write_scene(tmp_path / "plain", [camera(16, 12)])
    assert r.load_scene_from_file(str(path)) is True
    assert r.set_env_map(0) is False
    assert output(capfd) == bridge("set_env_map: Environment map index 0 out of range, the scene has no environment "
                                   "maps.")


def two_tone_sky(path, width):
    """A width x width/2 lat-long sky: red above the horizon, blue below."""
    image = np.empty((width // 2, width, 3), dtype=np.float32)
    image[:width // 4], image[width // 4:] = (0.8, 0.2, 0.1), (0.1, 0.2, 0.6)
    write_hdr(path, image)
    return path


def test_an_environment_map_narrower_than_64_texels_is_taken(tmp_path, start, capfd):
    """A 32 x 16 sky loads without a word and draws as the same sky at 256 x 128 does, red above
    and blue below, away from the horizon, which the small map's 11-degree rows blur."""
    path, _ = write_scene(tmp_path, [camera(32, 24)], sun=False,
                          environments=[(two_tone_sky(tmp_path / f"sky{w}.hdr", w), 0.0) for w in (32, 256)])
    r = start(path, 32, 24)
    assert output(capfd) == ""
    assert allocate(r)
    images = []
    for k in (0, 1):
        assert r.set_env_map(k) is True
        images.append(frame(r, 0).int())
    assert output(capfd) == ""
    small, large = images
    for rows in (slice(0, 8), slice(16, 24)):
        assert (small[rows] - large[rows]).abs().max() <= 1
    top, bottom = small[2, 16], small[21, 16]
    assert top[0] > top[2] + 50 and bottom[2] > bottom[0] + 50


def test_an_environment_map_that_did_not_load_is_named_once_and_cannot_be_chosen(tmp_path, renderer, capfd):
    """A missing file, a file that ends early and one wider than 16,384 texels: one error line each
    at the load, which still succeeds; set_env_map of any returns False naming it, and what is drawn
    stays as it was."""
    (tmp_path / "broken.hdr").write_bytes(b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 16 +X 64\n" + b"\x01" * 50)
    (tmp_path / "wide.hdr").write_bytes(b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 8200 +X 16400\n" + b"\x01" * 50)
    maps = [two_tone_sky(tmp_path / "sky.hdr", 64), tmp_path / "missing.hdr", tmp_path / "broken.hdr",
            tmp_path / "wide.hdr"]
    path, _ = write_scene(tmp_path, [camera(32, 24)], sun=False, environments=[(m, 0.0) for m in maps])
    r = renderer
    assert r.load_scene_from_file(str(path)) is True
    assert output(capfd) == (
        f"[ERROR][ASSETDB] Failed to load environment map {maps[1]}: the file does not exist or cannot be opened.\n"
        f"[ERROR][ASSETDB] Failed to load environment map {maps[2]}: Radiance: file ends before the image does.\n"
        f"[ERROR][ASSETDB] Failed to load environment map {maps[3]}: Radiance: image of 16400 x 8200 texels, beyond "
        "the engine's 16384 a side.\n")
    assert allocate(r) and r.set_env_map(0) is True
    before = frame(r, 0)
    for k in (1, 2, 3):
        assert r.set_env_map(k) is False
        assert output(capfd) == bridge(f"set_env_map: Environment map {k} did not load ({maps[k]}).")
        assert torch.equal(frame(r, 0), before)
    assert output(capfd) == ""


def band_sky(path, value):
    """A 256 x 128 lat-long sky: a band of `value` from the horizon to 34 degrees up, dim blue above
    it, dimmer below the horizon."""
    image = np.full((128, 256, 3), (0.02, 0.02, 0.04), dtype=np.float32)
    image[40:64] = value
    image[64:] = 0.01
    write_hdr(path, image)
    return path


def test_an_environment_map_beyond_the_half_range_lights_the_scene_with_its_own_values(tmp_path, start):
    """Bands of 1e5 and 1e6, beyond the largest half (65504) of the maps made from them, beside one
    of 3e4 within it, over a grey ground with a green box. Each map is kept whole, scaled down by a
    power of two while the renderer scales it back: at multiplier 1 the band and the ground it
    lights draw white in Forward (as 3e4's do), where the halves had turned infinite and the
    filters next to them NaN, and drew them black; at multiplier 1 / value every mode draws what
    3e4's band at 1 / 3e4 draws, the ground within a few per cent (the multiplier is a half)."""
    w, h = 48, 36
    values = (3e4, 1e5, 1e6)
    maps = [band_sky(tmp_path / f"band{i}.hdr", v) for i, v in enumerate(values)]
    path, _ = write_scene(tmp_path, [camera(w, h, (0.0, 1.0, 5.0), view(180, 8), spp=64)],
                          [primitive("ground", "Plane", scale=(20, 1, 20), albedo=(0.5, 0.5, 0.5, 1)),
                           primitive("box", "Box", (1.0, 0.5, 0.0), albedo=(0.2, 0.6, 0.3, 1))],
                          sun=False, environments=[(m, 0.0) for m in maps + maps])
    scene = json.loads(path.read_text())
    for e, multiplier in zip(scene["environment_map_array"], [1.0] * 3 + [1.0 / v for v in values]):
        e["multiplier"] = multiplier
    path.write_text(json.dumps(scene))
    r = start(path, w, h)
    assert allocate(r)

    white = []
    for k in range(3):
        assert r.set_env_map(k) is True
        white.append(frame(r, 0).int().min(-1).values == 255)
    assert white[0].sum() > w * h * 3 // 4
    for k in (1, 2):
        assert torch.equal(white[k], white[0]), values[k]

    for mode in (qr.ERenderMode.Forward, qr.ERenderMode.FastPathTracer, qr.ERenderMode.RefPathTracer):
        assert r.set_render_mode(mode) is True
        images = []
        for k in range(3, 6):
            assert r.set_env_map(k) is True
            images.append(frame(r, 0).double())
        ground = [image[h * 3 // 4:].mean().item() for image in images]
        assert ground[0] > 50, mode
        for k in (1, 2):
            assert abs(ground[k] / ground[0] - 1) < 0.03, (mode, values[k], ground)
            assert abs(images[k].mean().item() / images[0].mean().item() - 1) < 0.03, (mode, values[k])



def gradient_sky(path, bad=None):
    """A 128 x 64 lat-long sky as a float EXR (ZIP): red rising from west to east, green from the
    nadir to the zenith, blue in a ripple, each between 0.06 and 0.5; with `bad`, the texel at row
    12, column 100 (55 degrees up, toward -x: out of the view of the test's camera) holds that value."""
    y, x = np.mgrid[0:64, 0:128].astype(np.float32)
    image = np.stack([0.06 + 0.44 * x / 127, 0.5 - 0.44 * y / 63, 0.28 + 0.22 * np.sin(x / 9 + y / 5)], axis=-1)
    if bad is not None:
        image[12, 100] = bad
    OpenEXR.File({"compression": OpenEXR.ZIP_COMPRESSION, "type": OpenEXR.scanlineimage},
                 {"RGB": image.astype(np.float32)}).write(str(path))
    return path


BAD_TEXELS = [("nan", np.nan), ("inf", np.inf), ("negative", -1e30)]


def test_a_texel_not_finite_or_below_zero_leaves_an_environment_map_lighting_as_without_it(tmp_path, renderer, capfd):
    """A gradient sky with one texel of NaN, +inf or -1e30 (as renders and broken captures leave
    them), beside the same sky without it, lighting a grey ball over a ground with no sun: each load
    warns once, naming the file and the one texel; every mode then draws each map as the clean one
    within its noise (that of two frames of the clean map), where the NaN and +inf texels had made
    the ball black in Forward and the -1e30 texel the whole sky (the scale taken from its size)."""
    w, h = 48, 36
    maps = [gradient_sky(tmp_path / "clean.exr")] + [gradient_sky(tmp_path / f"{n}.exr", v) for n, v in BAD_TEXELS]
    path, _ = write_scene(tmp_path, [camera(w, h, (0.0, 1.2, 4.0), view(180, 8), spp=64)],
                          [primitive("ground", "Plane", scale=(20, 1, 20), albedo=(0.4, 0.4, 0.4, 1)),
                           primitive("ball", "Sphere", (0.3, 1.0, 0.0), albedo=(0.8, 0.8, 0.8, 1))],
                          sun=False, environments=[(m, 0.0) for m in maps])
    r = renderer
    assert r.load_scene_from_file(str(path)) is True
    assert output(capfd) == "".join(
        f"[WARNING][ASSETDB] Environment map {m}: 1 texel not finite or below zero, read as 0 (NaN, below zero) "
        "or as the map's largest value (+infinity).\n" for m in maps[1:])
    assert allocate(r)

    def rmse(a, b):
        return (a - b).pow(2).mean().sqrt().item()

    for mode in (qr.ERenderMode.Forward, qr.ERenderMode.FastPathTracer, qr.ERenderMode.RefPathTracer):
        assert r.set_render_mode(mode) is True
        assert r.set_env_map(0) is True
        clean, again = frame(r, 0).double(), frame(r, 0).double()
        noise = rmse(clean, again)  # 0 in Forward; the path tracers draw fresh samples each frame
        ball, sky = clean[h // 3:h * 2 // 3, w // 3:w * 2 // 3, :3], clean[:h // 6, :, :3]
        assert ball.mean() > 40 and sky.mean() > 60, mode
        for k, (name, _) in enumerate(BAD_TEXELS, start=1):
            assert r.set_env_map(k) is True
            image = frame(r, 0).double()
            assert rmse(image, clean) <= 1.5 * noise + 1.0, (mode, name, rmse(image, clean), noise)
            for region in ((slice(h // 3, h * 2 // 3), slice(w // 3, w * 2 // 3)), (slice(0, h // 6), slice(0, w))):
                assert abs(image[region].mean() / clean[region].mean() - 1) < 0.02, (mode, name, region)
    assert output(capfd) == ""


def with_profiles(path, profiles):
    """Writes each camera's profile beside the scene (name, JSON object) and names it in the scene file."""
    scene = json.loads(path.read_text())
    for c, (name, profile) in enumerate(profiles):
        (path.parent / name).write_text(json.dumps(profile))
        scene["camera_array"][c]["camera_profile"] = name
    path.write_text(json.dumps(scene))


@pytest.mark.parametrize("table", ["short", "missing"])
def test_a_camera_whose_table_cannot_be_read_grades_as_without_a_table(tmp_path, start, capfd, table):
    """A .cube table short by 5 of its 8 entries, or missing: the camera renders what the same camera
    with the lookup-table tone mapper and no table renders (its colour clamped), not black, with
    one warning naming the file after the reader's report."""
    (tmp_path / "short.cube").write_text("LUT_3D_SIZE 2\n" + "0.5 0.5 0.5\n" * 3)
    pose = ((0, 1.0, 5.0), view(180, 5))
    path, _ = write_scene(tmp_path, [camera(32, 24, *pose), camera(32, 24, *pose)],
                          [primitive("ground", "Plane", scale=(20, 1, 20), albedo=(0.5, 0.5, 0.5, 1)),
                           primitive("ball", "Sphere", (0, 1.0, 0), albedo=(1, 0.2, 0, 1), emission=(3, 2, 1))])
    lut = tmp_path / f"{table}.cube"
    with_profiles(path, [("failed.json", {"color_management": {"tone_mapper": "lut", "lut_uri": lut.name}}),
                         ("none.json", {"color_management": {"tone_mapper": "lut", "lut_uri": ""}})])
    r = qr.QelRenderer()
    r.startup(params(32, 24))
    try:
        assert r.load_scene_from_file(str(path)) is True
        assert output(capfd) == (
            f"[ERROR][ASSETDB] Failed to load LUT from file: {lut}\n"
            f"[WARNING][ASSETDB] Camera profile {tmp_path / 'failed.json'}: the lookup table {lut} cannot be read; "
            "its cameras grade without a table.\n")
        assert allocate(r) and r.update()
        failed, without = frame(r, 0), frame(r, 1)
        assert torch.equal(failed, without)
        assert failed.float().mean() > 50 and int(failed.max()) == 255  # lit, and clamped where the ball glows
        assert output(capfd) == ""
    finally:
        gc.collect()
        r.shutdown()


# A camera 9 m over a black ground looking straight down at four glowing squares lying on it, one
# per quarter of the image, some 0.5 to 0.6 from the centre on the image plane at unit distance:
# through a profile without distortion and through the same profile with k1. 4x multisampling and
# a glow that does not saturate give the squares' edges their coverage, so that centroids are
# found to a fraction of a pixel.
MARKERS = [(4.6, 3.0), (-4.9, 2.6), (-4.2, -3.4), (3.8, -2.2)]  # (x, z) on the ground
W, H = 200, 150
FOV = math.radians(60)


def marker_centroids(image):
    """The centroid (x, y, in pixel indices) of each quarter's bright pixels, weighted by their
    linear intensity."""
    linear = (image.numpy().astype(np.float64) / 255) ** 2.2
    lum = linear.sum(axis=2)
    lum[lum < 0.01] = 0
    ys, xs = np.mgrid[0:H, 0:W]
    found = []
    for right in (False, True):
        for lower in (False, True):
            mask = ((xs >= W / 2) == right) & ((ys >= H / 2) == lower)
            weights = lum * mask
            assert weights.sum() > 0
            found.append((float((weights * xs).sum() / weights.sum()), float((weights * ys).sum() / weights.sum())))
    return found


# Barrel distortion renders a wider view and magnifies it, so its markers' edges are coarser.
@pytest.mark.parametrize("k1, tolerance", [(0.3, 0.4), (-0.2, 0.6)])
def test_lens_distortion_moves_a_point_at_undistorted_radius_r_to_d_of_r(tmp_path, capfd, k1, tolerance):
    """D(r) = r (1 + k1 r^2 + k2 r^4 + k3 r^6) on the image plane at unit distance: a marker seen
    at radius r without distortion is seen at D(r) with it (some 8 pixels away here), outward for
    k1 > 0 and inward for k1 < 0, within `tolerance` pixels."""
    sdk.startup()
    try:
        for name, k in (("plain.json", 0.0), ("bent.json", k1)):
            profile = sdk.CameraProfileAsset()
            profile.set_fov_y(FOV)
            profile.lens.distortion.k1 = k
            sdk.export_camera_profile_file(str(tmp_path / name), profile)
            del profile
    finally:
        gc.collect()
        sdk.shutdown()
    above = ((0, 9, 0), view(0, 90))
    path, _ = write_scene(tmp_path, [camera(W, H, *above, anti_aliasing="MSAA_4X")] * 2,
                          [primitive("ground", "Plane", scale=(60, 1, 60), albedo=(0, 0, 0, 1))] +
                          [primitive(f"marker{i}", "Plane", (x, 0.01, z), scale=(0.8, 1, 0.8), albedo=(0, 0, 0, 1),
                                     emission=(0.5, 0.5, 0.5)) for i, (x, z) in enumerate(MARKERS)], sun=False)
    scene = json.loads(path.read_text())
    for c, name in enumerate(("plain.json", "bent.json")):
        scene["camera_array"][c]["camera_profile"] = name
    path.write_text(json.dumps(scene))
    r = qr.QelRenderer()
    r.startup(params(W, H))
    try:
        assert r.load_scene_from_file(str(path)) is True
        assert allocate(r) and r.update()
        plain, bent = (marker_centroids(frame(r, c)) for c in (0, 1))
    finally:
        gc.collect()
        r.shutdown()
    assert "[ERROR]" not in output(capfd)
    t, a = math.tan(FOV / 2), W / H
    for (x, y), (bx, by) in zip(plain, bent):
        # The pixel's point on the image plane at unit distance, then D of its radius.
        px, py = (((x + 0.5) / W) * 2 - 1) * a * t, (((y + 0.5) / H) * 2 - 1) * t
        rr = math.hypot(px, py)
        scale = 1 + k1 * rr * rr
        ex, ey = ((px * scale / (a * t) + 1) / 2) * W - 0.5, ((py * scale / t + 1) / 2) * H - 0.5
        assert math.hypot(bx - ex, by - ey) < tolerance, ((x, y), (bx, by), (ex, ey))
        moved = math.hypot(bx - W / 2 + 0.5, by - H / 2 + 0.5) - math.hypot(x - W / 2 + 0.5, y - H / 2 + 0.5)
        assert moved > 3 if k1 > 0 else moved < -3


# Clip planes a camera record cannot hold as given (its halves run from 2^-14 to 65504, near below
# far), with what the camera's line says after "Camera <uuid>: ".
CLIP_PLANES = [
    (0.1, 100000.0, "farPlane 100000 is above the largest half float, 65504 is used."),
    (0.1, 70000.0, "farPlane 70000 is above the largest half float, 65504 is used."),
    (0.0, 100.0, "nearPlane 0 is not above 0, 6.10352e-05 (the smallest normal half float) is used: the camera "
                 "draws from that view depth on."),
    (-1.0, 100.0, "nearPlane -1 is not above 0, 6.10352e-05 (the smallest normal half float) is used: the camera "
                  "draws from that view depth on."),
    (1e-6, 100.0, "nearPlane 1e-06 is below the smallest normal half float, 6.10352e-05 is used."),
    (5.0, 5.0, "nearPlane 5 is not below farPlane 5 as half floats, 5 and 5.00391 are used: the camera draws only "
               "the background."),
    (8.0, 3.0, "nearPlane 8 is not below farPlane 3 as half floats, 8 and 8.00781 are used: the camera draws only "
               "the background."),
    (0.1, 60000.0, None),  # held as given: no line
]


def test_a_clip_plane_that_cannot_be_packed_is_named_with_the_values_once_per_camera(tmp_path, renderer, capfd):
    """Each camera's line names the camera, the field, the value given and the value used (for near
    not below far, that the camera draws only the background), once: the main camera, packed from
    the first scene camera, repeated its line. The far plane's cap shows in the image: a wall at
    60,000 is drawn with a far plane of 100,000 or 70,000 (it packs as 65,504), one at 70,000 not."""
    cameras = [camera(16, 12, (0.0, 1.0, 0.0), near=near, far=far, uuid=0x1000 + k)
               for k, (near, far, _) in enumerate(CLIP_PLANES)]
    # Glowing walls, the nearer one red at world +x (the image's left), the farther one green at -x.
    walls = [primitive("near wall", "Box", (3.1e4, 1.0, 6e4), (6e4, 1e5, 10.0), emission=(1.0, 0.0, 0.0)),
             primitive("far wall", "Box", (-3.1e4, 1.0, 7e4), (6e4, 1e5, 10.0), emission=(0.0, 1.0, 0.0))]
    path, _ = write_scene(tmp_path, cameras, walls, sun=False)
    assert renderer.load_scene_from_file(str(path)) is True
    assert output(capfd) == "".join(f"[WARNING][GPUCamera] Camera {0x1000 + k:016X}: {said}\n"
                                    for k, (_, _, said) in enumerate(CLIP_PLANES) if said is not None)
    assert allocate(renderer)
    for k in (0, 1):
        image = frame(renderer, k).int()
        red, green = image[..., 0] > 2 * image[..., 1], image[..., 1] > 2 * image[..., 0]
        assert red[:, :7].all() and not red[:, 9:].any() and not green.any(), k


def test_a_lights_unit_names_its_intensity_and_the_renderer_takes_color_times_intensity(tmp_path, renderer):
    """No unit converts: a 1,000 lm point light lights the scene as a 1,000 cd one, and so does
    every other unit (shading.md, "Lights")."""
    images = {}
    for unit in ("Candela", "Lumen", "Lux", "Nit", "EV100"):
        folder = tmp_path / unit
        folder.mkdir()
        path, _ = write_scene(folder, [camera(32, 24, (0.0, 40.0, 0.0), view(0, 90))],
                              [primitive("ground", "Plane", scale=(20, 1, 20), albedo=(0.5, 0.5, 0.5, 1)),
                               primitive("ball", "Sphere", (1.0, 0.5, 2.0), albedo=(0.9, 0.2, 0.1, 1))],
                              sun=False, lights=[point_light((0.0, 20.0, 0.0), 1000.0, unit, color=(1.0, 0.8, 0.6))])
        assert renderer.load_scene_from_file(str(path)) is True
        assert allocate(renderer)
        images[unit] = frame(renderer, 0)
        assert renderer.unload_scene() is True
    for unit, image in images.items():
        assert torch.equal(image, images["Candela"]), unit
    # Lit, in the light's colour: the grey ground straight below it, 20 m down.
    centre = images["Candela"][11:13, 15:17].double().mean((0, 1))
    assert centre[0] > centre[1] > centre[2] > 0


@pytest.mark.parametrize("mode", [qr.ERenderMode.Forward, qr.ERenderMode.FastPathTracer, qr.ERenderMode.RefPathTracer])
def test_surfaces_twice_the_documented_separation_apart_keep_the_nearer_one_in_front(tmp_path, start, mode):
    """The depth resolution nearPlane's docstring states: surfaces at view depth z are told apart
    from about 1e-7 x z^2 / nearPlane apart. Two squares 10 m below cameras looking straight down,
    2 cm apart (twice that for a near plane of 1e-3): the nearer, red one covers the image for near
    planes of 1e-3 and above."""
    nears = (1e-3, 1e-2, 0.1)
    path, _ = write_scene(tmp_path, [camera(32, 24, (0.0, 10.0, 0.0), view(0, 90), near=n) for n in nears],
                          [primitive("front", "Plane", scale=(20, 1, 20), albedo=(1.0, 0.0, 0.0, 1.0)),
                           primitive("back", "Plane", (0.0, -0.02, 0.0), (20, 1, 20), albedo=(0.0, 1.0, 0.0, 1.0))],
                          sun_shadow=False, sun_direction=(0.1, -1.0, 0.2))
    r = start(path, 32, 24)
    assert allocate(r) and r.set_render_mode(mode) is True
    for k, near in enumerate(nears):
        image = frame(r, k).int()
        assert (image[..., 0] > image[..., 1]).all(), near
