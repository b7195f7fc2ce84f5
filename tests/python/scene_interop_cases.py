"""Environments driven by rigid poses and ray queries through qel_py_renderer, kept out of
collection until the interop transform component and picking reach the rendering server;
test_renderer_frames.py takes them in then."""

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


