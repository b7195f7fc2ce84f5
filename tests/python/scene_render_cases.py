"""Rendered scenes through qel_py_renderer, kept out of collection until the Forward pipeline and
the interop components reach the rendering server; test_renderer_frames.py takes them in then."""

def test_render_frame_tensor_aliases_one_staging_block(tmp_path, start):
    path, _ = ball_scene(tmp_path)
    r = start(path)
    assert allocate(r)
    front = r.render_frame(0)
    assert (front.shape, front.dtype, front.device) == ((24, 32, 3), torch.uint8, torch.device("cpu"))
    assert front.is_contiguous()
    kept = front.clone()
    top = r.render_frame(1)
    # The same block: the second frame overwrote the first tensor's bytes.
    assert top.data_ptr() == front.data_ptr()
    assert torch.equal(front, top) and not torch.equal(front, kept)
    assert r.render_frame(qr.kMainCameraIndex) is None
    del front, top


def test_render_frame_tensor_outlives_reallocation_and_shutdown(tmp_path, capfd):
    path, _ = ball_scene(tmp_path)
    r = qr.QelRenderer()
    r.startup(params())
    assert r.load_scene_from_file(str(path)) and allocate(r)
    frame = r.render_frame(0)
    copy = frame.clone()
    assert allocate(r, envs=2)  # a new staging block; the tensor keeps the old one
    assert driver_counts()["allocations"] == 2
    newer = r.render_frame(0)
    assert newer.data_ptr() != frame.data_ptr()
    r.shutdown()
    out = capfd.readouterr().out
    no_validation_errors(out)
    assert "Memory leak detected" not in out
    # Both frames are still readable after shutdown, with the bytes they were given.
    assert torch.equal(frame, copy) and torch.equal(newer, copy)
    assert driver_counts()["allocations"] == 2
    del frame, newer
    gc.collect()
    assert_driver_idle()


def test_render_batch_slots_equal_render_frame_byte_for_byte(tmp_path, start):
    path, _ = ball_scene(tmp_path)
    r = start(path)
    assert r.set_render_mode(qr.ERenderMode.Forward)
    assert allocate(r, envs=2)
    packed = torch.zeros(r.color_output_size(), dtype=torch.uint8)
    assert r.render_batch(packed.data_ptr(), 0) is True
    for c in range(2):
        frame = r.render_frame(c).clone()
        for e in range(2):
            assert torch.equal(slot_image(packed, r, c, e, 32, 24), frame), (c, e)
    # The two views differ, and the tensor form writes the same bytes as the pointer form.
    assert not torch.equal(slot_image(packed, r, 0, 0, 32, 24), slot_image(packed, r, 1, 0, 32, 24))
    again = torch.zeros_like(packed)
    assert r.render_batch(again, 0) is True
    assert torch.equal(again, packed)
    assert r.render_batch(0, 0) is True  # renders, copies nothing


def test_red_albedo_override_shows_red_pixels(tmp_path, start):
    path, _ = ball_scene(tmp_path)
    r = start(path)
    assert allocate(r)
    top = r.render_frame(1).to(torch.int32)
    centre = top[12, 16]
    assert centre[0] > 2 * centre[1] and centre[0] > 2 * centre[2] and centre[0] > 40, centre.tolist()
    corner = top[0, 0]
    assert abs(int(corner[0]) - int(corner[1])) < 16, corner.tolist()  # the grey ground


def test_environments_differ_by_their_rigid_poses(tmp_path, start):
    path, uuids = ball_scene(tmp_path)
    r = start(path)
    assert allocate(r, envs=3, rigid=[(uuids["ball"], "ball")])
    positions = torch.tensor([[0, 0.5, 0], [1.5, 0.5, 0], [0, 0.5, 0]], dtype=torch.float32)
    rotations = torch.tensor([[0, 0, 0, 1]] * 3, dtype=torch.float32)
    data = qr.BridgeUpdateData()
    data.numRigidGeom, data.rigidGeomPosPtr, data.rigidGeomRotPtr = 1, positions.data_ptr(), rotations.data_ptr()
    assert r.update_scene_buffers(data) is True
    packed = torch.zeros(r.color_output_size(), dtype=torch.uint8)
    assert r.render_batch(packed, 0) is True
    images = [slot_image(packed, r, 1, e, 32, 24) for e in range(3)]
    assert torch.equal(images[0], images[2])
    assert not torch.equal(images[0], images[1])


def test_trace_ray_hits_the_ground_plane(tmp_path, start):
    path, uuids = ball_scene(tmp_path)
    r = start(path)
    assert allocate(r, rigid=[(uuids["ground"], "ground")])
    position, ref = sdk.float3(), qr.SceneReference()
    assert r.trace_ray(sdk.float3(3, 5, 2), sdk.float3(0, -1, 0), sdk.float2(0, 100), position, ref) is True
    assert tuple(position) == pytest.approx((3, 0, 2), abs=1e-3)
    assert ref.targetUUID == uuids["ground"]
    miss = sdk.float3()
    assert r.trace_ray(sdk.float3(3, 5, 2), sdk.float3(0, 1, 0), sdk.float2(0, 100), miss, ref) is True
    assert ref.targetUUID == 2**64 - 1


def test_ctrl_c_during_render_batch_surfaces_after_it(tmp_path, start):
    path, _ = ball_scene(tmp_path)
    r = start(path)
    assert allocate(r, envs=24)
    packed = torch.zeros(r.color_output_size(), dtype=torch.uint8)
    timer = threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        r.render_batch(packed, 0)
    timer.join()
    # The batch ran to its end before the interrupt was raised: the last image was copied out.
    assert packed[-(32 * 24 * 3):].any()
