"""A scene with a PLY gaussian-splat file through qel_py_renderer: the splats show in Forward mode,
and every environment of a batch renders the same image."""

import struct

import torch

import qel_py_renderer as qr
from renderer_support import allocate, camera, light_field, primitive, start, view, write_scene  # noqa: F401 (fixture)
from test_renderer_frames import slot_image

W, H = 32, 24


def write_ply(path, splats):
    """Binary little-endian PLY of splats (x, y, z, dc (3), logit opacity, log scale (3), rot (w, x, y, z))."""
    names = ["x", "y", "z", "f_dc_0", "f_dc_1", "f_dc_2", "opacity", "scale_0", "scale_1", "scale_2",
             "rot_0", "rot_1", "rot_2", "rot_3"]
    header = "ply\nformat binary_little_endian 1.0\nelement vertex %d\n" % len(splats)
    header += "".join(f"property float {n}\n" for n in names) + "end_header\n"
    body = b"".join(struct.pack("<14f", *s) for s in splats)
    path.write_bytes(header.encode() + body)


def dc(rgb):
    return [(c - 0.5) / 0.2820948 for c in rgb]


def splat_scene(folder, with_splats):
    # A red splat and a blue one side by side above the ground (the file's z is up).
    write_ply(folder / "splats.ply", [
        [-0.4, 0.0, 1.0, *dc((1.0, 0.05, 0.05)), 4.0, -1.2, -1.2, -1.2, 1.0, 0.0, 0.0, 0.0],
        [0.5, 0.0, 1.2, *dc((0.05, 0.05, 1.0)), 4.0, -2.0, -2.0, -2.0, 1.0, 0.0, 0.0, 0.0],
    ])
    fields = [light_field("splats.ply")] if with_splats else []
    return write_scene(folder, [camera(W, H, (0, 1.0, 5.0), view(180, 0))],
                       [primitive("ground", "Plane", scale=(20, 1, 20), albedo=(0.5, 0.5, 0.5, 1))],
                       light_fields=fields)


def test_a_ply_splat_scene_renders_in_forward_mode_and_every_environment_alike(tmp_path, start):  # noqa: F811
    (tmp_path / "plain").mkdir()
    plain, _ = splat_scene(tmp_path / "plain", with_splats=False)
    (tmp_path / "splats").mkdir()
    path, _ = splat_scene(tmp_path / "splats", with_splats=True)
    r = start(plain, W, H)
    assert allocate(r)
    without = r.render_frame(0).clone()

    # The same scene with the splats' light field.
    assert r.unload_scene() is True
    assert r.load_scene_from_file(str(path)) is True
    assert r.set_render_mode(qr.ERenderMode.Forward)
    assert allocate(r, envs=3)
    packed = torch.zeros(r.color_output_size(), dtype=torch.uint8)
    assert r.render_batch(packed.data_ptr(), 0) is True
    images = [slot_image(packed, r, 0, e, W, H) for e in range(3)]
    for e in (1, 2):
        assert torch.equal(images[e], images[0]), e
    image = images[0].to(torch.int32)
    assert not torch.equal(images[0], without)
    # The splats are red and blue: the pixels they change turn red or blue, and both colours show.
    changed = (image - without.to(torch.int32)).abs().sum(dim=2) > 30
    assert changed.sum() > 10
    red = changed & (image[..., 0] > image[..., 2] + 40)
    blue = changed & (image[..., 2] > image[..., 0] + 40)
    assert red.sum() > 0 and blue.sum() > 0


def test_splats_show_when_no_instance_is_in_view(tmp_path, start):  # noqa: F811
    # A box behind the camera, or far beside it: no meshlet draw survives classification, and the
    # splats must still be drawn, in every mode, by render_frame and by render_batch over one and
    # several environments, with the bytes of the same splats without the box.
    def scene(folder, box):
        folder.mkdir()
        write_ply(folder / "splats.ply", [
            [-0.4, 0.0, 1.0, *dc((1.0, 0.05, 0.05)), 4.0, -1.2, -1.2, -1.2, 1.0, 0.0, 0.0, 0.0],
            [0.5, 0.0, 1.2, *dc((0.05, 0.05, 1.0)), 4.0, -2.0, -2.0, -2.0, 1.0, 0.0, 0.0, 0.0],
        ])
        boxes = [] if box is None else [primitive("box", "Box", position=box, albedo=(0.5, 0.5, 0.5, 1))]
        return write_scene(folder, [camera(W, H, (0, 1.0, 5.0), view(180, 0))], boxes,
                           light_fields=[light_field("splats.ply")])[0]

    r = start(scene(tmp_path / "alone", None), W, H)

    def images(path=None):
        if path is not None:
            assert r.unload_scene() is True
            assert r.load_scene_from_file(str(path)) is True
        out: dict[tuple[qr.ERenderMode, str | int, int], torch.Tensor] = {}
        for mode in (qr.ERenderMode.Forward, qr.ERenderMode.FastPathTracer, qr.ERenderMode.RefPathTracer):
            assert r.set_render_mode(mode)
            assert allocate(r)
            out[mode, "frame", 0] = r.render_frame(0).clone()
            for envs in (1, 2):
                assert allocate(r, envs=envs)
                packed = torch.zeros(r.color_output_size(), dtype=torch.uint8)
                assert r.render_batch(packed.data_ptr(), 0) is True
                for e in range(envs):
                    out[mode, envs, e] = slot_image(packed, r, 0, e, W, H)
        return out

    alone = images()
    # The splats show: red and blue pixels in a grey-blue sky.
    image = alone[qr.ERenderMode.Forward, "frame", 0].to(torch.int32)
    assert (image[..., 0] > image[..., 2] + 40).sum() > 0 and (image[..., 2] > image[..., 0] + 60).sum() > 0
    for name, box in (("behind", (0.0, 1.0, 10.0)), ("beside", (30.0, 1.0, 0.0))):
        with_box = images(scene(tmp_path / name, box))
        for key, expected in alone.items():
            assert torch.equal(with_box[key], expected), (name, key)


def test_a_million_splats_render_as_the_two_they_hold_that_show(tmp_path, start):  # noqa: F811
    # The two splats of splat_scene among 1,000,000 more (144 MB of records, past one storage
    # binding's 128 MiB): 900,000 behind the camera, culled, and 100,000 in view but clear
    # (opacity 1e-9: every fragment below 1/255), sorted and drawn with the two. The image is
    # the two-splat scene's, byte for byte.
    import numpy as np

    def scene(folder, extra):
        folder.mkdir()
        shown = np.array([[-0.4, 0.0, 1.0, *dc((1.0, 0.05, 0.05)), 4.0, -1.2, -1.2, -1.2, 1.0, 0.0, 0.0, 0.0],
                          [0.5, 0.0, 1.2, *dc((0.05, 0.05, 1.0)), 4.0, -2.0, -2.0, -2.0, 1.0, 0.0, 0.0, 0.0]],
                         dtype=np.float32)
        rows = np.zeros((extra, 14), dtype=np.float32)
        rng = np.random.default_rng(3)
        behind = extra * 9 // 10
        # The file is z-up (x, y, z) -> world (y, z, x): file x is world z, the camera at world z 5.
        rows[:behind, 0] = rng.uniform(6.0, 20.0, behind)
        rows[behind:, 0] = rng.uniform(-3.0, 3.0, extra - behind)
        rows[:, 1] = rng.uniform(-2.0, 2.0, extra)
        rows[:, 2] = rng.uniform(0.2, 2.0, extra)
        rows[:, 6] = -20.7  # logit of 1e-9
        rows[:, 7:10] = -3.0
        rows[:, 10] = 1.0
        splats = np.concatenate([rows[: extra // 2], shown, rows[extra // 2:]])
        names = ["x", "y", "z", "f_dc_0", "f_dc_1", "f_dc_2", "opacity", "scale_0", "scale_1", "scale_2",
                 "rot_0", "rot_1", "rot_2", "rot_3"]
        header = "ply\nformat binary_little_endian 1.0\nelement vertex %d\n" % len(splats)
        header += "".join(f"property float {n}\n" for n in names) + "end_header\n"
        (folder / "splats.ply").write_bytes(header.encode() + splats.tobytes())
        return write_scene(folder, [camera(W, H, (0, 1.0, 5.0), view(180, 0))],
                           [primitive("ground", "Plane", scale=(20, 1, 20), albedo=(0.5, 0.5, 0.5, 1))],
                           light_fields=[light_field("splats.ply")])[0]

    many = scene(tmp_path / "many", 1_000_000)
    r = start(scene(tmp_path / "two", 0), W, H)
    assert allocate(r)
    two = r.render_frame(0).clone()
    assert r.unload_scene() is True
    assert r.load_scene_from_file(str(many)) is True
    assert allocate(r)
    assert torch.equal(r.render_frame(0), two)
    image = two.to(torch.int32)
    assert (image[..., 0] > image[..., 2] + 40).sum() > 0 and (image[..., 2] > image[..., 0] + 40).sum() > 0
