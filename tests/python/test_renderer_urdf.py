"""A URDF robot's links bound to rigid slots, as docs/python.md's "Robots (URDF)" says: a link's
slot takes the pose of its first visual, p + rotate(q, o) and q * r for a link frame (p, q) and the
visual's origin (o, r), URDF vectors in the world's axes ((x, y, z) -> (y, z, x)); the link's later
visuals are left out with one warning (the robot-level material the visual names draws none)."""

import math

import torch

import qel_py_renderer as qr
import qel_py_sdk as sdk
from renderer_support import allocate, camera, output, params, shut_down_and_check, write_scene


def y_turn(angle):
    """A quaternion (x, y, z, w): `angle` radians about the world's +y (URDF's +z)."""
    return (0.0, math.sin(angle / 2), 0.0, math.cos(angle / 2))


def mul(a, b):
    """The Hamilton product a * b (b first, then a), quaternions (x, y, z, w)."""
    ax, ay, az, aw = a
    bx, by, bz, bw = b
    return (aw * bx + ax * bw + ay * bz - az * by, aw * by - ax * bz + ay * bw + az * bx,
            aw * bz + ax * by - ay * bx + az * bw, aw * bw - ax * bx - ay * by - az * bz)


def rotate(q, v):
    x, y, z, _ = mul(mul(q, (*v, 0.0)), (-q[0], -q[1], -q[2], q[3]))
    return (x, y, z)


def x_turn(angle):
    return (math.sin(angle / 2), 0.0, 0.0, math.cos(angle / 2))


def z_turn(angle):
    return (0.0, 0.0, math.sin(angle / 2), math.cos(angle / 2))


def world(v):
    """A URDF vector in the world's axes."""
    return (v[1], v[2], v[0])


# The arm's visual: a box 0.4 long (URDF x), 0.2 wide, 0.1 high, offset, rolled and yawed from the
# link frame; a second visual (a sphere at the frame) is left out.
VISUAL_XYZ, VISUAL_ROLL, VISUAL_YAW, BOX = (0.3, 0.0, 0.1), 0.3, 1.2, (0.4, 0.2, 0.1)
# The link's frame at rest: the joint's origin (the base link is the root, at the origin).
JOINT_XYZ, JOINT_ROLL, JOINT_YAW = (0.2, -0.4, 0.6), 0.5, 0.7
ROBOT = f"""<robot name="arm">
  <material name="blue"><color rgba="0 0 1 1"/></material>
  <link name="base"/>
  <link name="arm">
    <visual><origin xyz="{' '.join(map(str, VISUAL_XYZ))}" rpy="{VISUAL_ROLL} 0 {VISUAL_YAW}"/>
      <geometry><box size="{' '.join(map(str, BOX))}"/></geometry><material name="blue"/></visual>
    <visual><geometry><sphere radius="0.05"/></geometry></visual>
  </link>
  <joint name="j" type="revolute"><parent link="base"/><child link="arm"/>
    <origin xyz="{' '.join(map(str, JOINT_XYZ))}" rpy="{JOINT_ROLL} 0 {JOINT_YAW}"/></joint>
</robot>"""


def test_a_bound_link_takes_the_pose_of_its_first_visual_and_its_later_visuals_are_named(tmp_path, capfd):
    (tmp_path / "arm.urdf").write_text(ROBOT)
    robot = {"name": "robot", "uuid": None, "subscene": "arm.urdf", "position": (0, 0, 0), "scale": (1, 1, 1),
             "albedo": None}
    path, uuids = write_scene(tmp_path, [camera(32, 32)], [robot], sun=False)
    uuid = uuids["robot"]
    r = qr.QelRenderer()
    r.startup(params())
    try:
        assert r.load_scene_from_file(str(path)) is True
        out = output(capfd)
        warnings = [line for line in out.splitlines() if "[WARNING]" in line]
        assert len(warnings) == 1 and "Link arm has 2 visuals; only its first is read (1 left out)." in warnings[0], out

        def slot_pose(link_p, link_q):
            """The document's formula: the pose of the link's first visual for a link frame."""
            position = tuple(p + o for p, o in zip(link_p, rotate(link_q, world(VISUAL_XYZ))))
            # rpy: roll about URDF x (the world's z) first, then yaw about URDF z (the world's y).
            return position, mul(link_q, mul(y_turn(VISUAL_YAW), z_turn(VISUAL_ROLL)))

        def meets_the_box_at(position, rotation, name):
            """Rays straight down over the box: each meets it where a box of that pose would be met
            (slabs in the box's frame), with the reference `name` (the link's once it is bound)."""
            half = [c / 2 for c in world(BOX)]  # the box's half sizes on its own axes
            inverse = (-rotation[0], -rotation[1], -rotation[2], rotation[3])

            def expected(x, z, grow):  # the hit's y on the box grown by `grow`, or None
                o = rotate(inverse, tuple(a - b for a, b in zip((x, 5.0, z), position)))
                d = rotate(inverse, (0.0, -1.0, 0.0))
                near, far = -math.inf, math.inf
                for k in range(3):
                    h = half[k] * grow
                    if abs(d[k]) < 1e-12:
                        if abs(o[k]) > h:
                            return None
                        continue
                    t0, t1 = sorted(((-h - o[k]) / d[k], (h - o[k]) / d[k]))
                    near, far = max(near, t0), min(far, t1)
                return 5.0 - near if near <= far and near > 0 else None

            clear = 0
            for i in range(-8, 9):
                for k in range(-8, 9):
                    x, z = position[0] + 0.04 * i, position[2] + 0.04 * k
                    inner, outer = expected(x, z, 0.97), expected(x, z, 1.03)
                    if (inner is None) != (outer is None):
                        continue  # near an edge: left out
                    clear += 1
                    hit, ref = sdk.float3(), qr.SceneReference()
                    found = r.trace_ray(sdk.float3(x, 5.0, z), sdk.float3(0, -1, 0), sdk.float2(0, 10), hit, ref)
                    assert found == (outer is not None), (x, z)
                    if found:
                        assert abs(list(hit)[1] - expected(x, z, 1.0)) < 2e-3, (x, z, list(hit))
                        assert ref.nodeName == name, ref.nodeName
            assert clear > 200

        # At rest the file places the box where the formula puts it for the joint's frame.
        rest_position, rest_rotation = slot_pose(world(JOINT_XYZ), mul(y_turn(JOINT_YAW), z_turn(JOINT_ROLL)))
        meets_the_box_at(rest_position, rest_rotation, "")

        # Bound, fed the formula's pose for a link frame a simulator reports (turned about its z,
        # then its x, in the world), the box lands there.
        assert allocate(r, rigid=[(uuid, "arm")])
        link_p, link_q = world((1.0, 0.5, 0.2)), mul(x_turn(0.4), y_turn(0.9))
        position, rotation = slot_pose(link_p, link_q)
        data = qr.BridgeUpdateData()
        data.numRigidGeom = 1
        data.rigidGeomPosPtr = torch.tensor([position], dtype=torch.float32)
        data.rigidGeomRotPtr = torch.tensor([rotation], dtype=torch.float32)
        assert r.update_scene_buffers(data) is True
        r.render_frame(0)
        meets_the_box_at(position, rotation, "arm")
        # Nothing lies at the link frame itself: the box is 0.3 along the link from it, and the
        # sphere there was left out.
        hit, ref = sdk.float3(), qr.SceneReference()
        assert not r.trace_ray(sdk.float3(link_p[0], 5.0, link_p[2]), sdk.float3(0, -1, 0), sdk.float2(0, 10), hit, ref)
    finally:
        shut_down_and_check([r], capfd)
