"""AnimationAsset, FrameAsset and TransformFrameData: the frame accessors, copies of frames and of
whole tracks, and the frame list's storage.

Python cannot make an animation itself; the record probe (another engine copy) hands them over on
an allocator of its own whose blocks it counts, which shows where each track's storage lives."""

import enum
import gc

import pytest

import qel_py_sdk as sdk
from record_cases import U64_MAX, plain

IDENTITY = (0.0, 0.0, 0.0, 1.0)


@pytest.fixture(scope="module")
def probe(probe_modules):
    return probe_modules("qel_record_probe")


@pytest.fixture
def tracks(probe, started):
    """The probe's track maker; every track and frame must be gone by the end of the test."""
    probe.limit_track_allocations(2**64 - 1)
    yield probe.make_animation
    gc.collect()
    probe.limit_track_allocations(2**64 - 1)
    assert probe.track_blocks() == 0


def frame_values(track):
    return [
        (f.timeStamp, plain(f.transform_position), plain(f.transform_rotation))
        for f in (track.get_frame(i) for i in range(track.frame_size()))
    ]


def keyframe(frame, time, position=(0.0, 0.0, 0.0), rotation=IDENTITY):
    """`frame` with the given values."""
    frame.timeStamp = time
    frame.transform_position = sdk.float3(*position)
    frame.transform_rotation = sdk.quaternion(*rotation)
    return frame


def test_enumeration_and_constructors():
    assert issubclass(sdk.EAnimationType, enum.Enum) and not issubclass(sdk.EAnimationType, (int, enum.Flag))
    assert [(m.name, m.value, m.__doc__) for m in sdk.EAnimationType] == [
        ("Transform", 0, "Animates the world-space transform (position and rotation) of the target."),
    ]
    assert not hasattr(sdk, "Transform")
    # Frames and their data are reached through a track only.
    for cls in (sdk.AnimationAsset, sdk.FrameAsset, sdk.TransformFrameData):
        with pytest.raises(TypeError):
            cls()


# class, (property, doc) in registration order
PROPERTIES = [
    (sdk.TransformFrameData, [
        ("position", "World-space position at this frame."),
        ("rotation", "World-space rotation at this frame."),
    ]),
    (sdk.FrameAsset, [
        ("timeStamp", "Frame timestamp in seconds."),
        ("transform_position",
         "Position component of a transform keyframe. Valid only when the parent animation's type is Transform."),
        ("transform_rotation",
         "Rotation component of a transform keyframe. Valid only when the parent animation's type is Transform."),
    ]),
    (sdk.AnimationAsset, [
        ("uuid", "Unique identifier of the animation asset."),
        ("targetUUID", "UUID of the asset driven by this animation."),
        ("type", "Kind of property this animation drives."),
        ("frameArray", "Underlying vector of keyframes; prefer the indexed 'frame' accessors."),
    ]),
]


@pytest.mark.parametrize("cls, table", PROPERTIES, ids=[c.__name__ for c, _ in PROPERTIES])
def test_properties_in_registration_order(cls, table):
    names = [n for n, v in vars(cls).items() if isinstance(v, property)]
    assert names == [name for name, _ in table]
    for name, doc in table:
        assert getattr(cls, name).__doc__ == doc



def test_a_new_track(tracks):
    track = tracks(0)
    assert (track.uuid, track.targetUUID, track.frame_size()) == (U64_MAX, U64_MAX, 0)
    with pytest.raises(ValueError) as error:
        track.type
    assert str(error.value) == "1 is not a valid EAnimationType."
    with pytest.raises(IndexError, match="^Index out of range$"):
        track.get_frame(0)
    track.type = sdk.EAnimationType.Transform
    track.uuid, track.targetUUID = 0, 42
    assert (track.type, track.uuid, track.targetUUID) == (sdk.EAnimationType.Transform, 0, 42)
    for value in (1, -1, None, "Transform"):
        with pytest.raises(TypeError):
            track.type = value


def test_the_frame_list_property_is_not_a_way_in(tracks):
    track = tracks(2)
    with pytest.raises(TypeError, match="^Unable to convert function return value to a Python type!"):
        track.frameArray
    for value in ([], [track.get_frame(0)], None):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            track.frameArray = value
    assert track.frame_size() == 2


def test_resize_appends_defaults_and_never_brings_dropped_frames_back(probe, tracks):
    track = tracks(0)
    track.frame_resize(3)
    assert frame_values(track) == [(0.0, (0.0, 0.0, 0.0), IDENTITY)] * 3
    track.set_frame(0, keyframe(track.get_frame(0), 0.5, (1, 2, 3), (0, 1, 0, 0)))
    track.set_frame(2, keyframe(track.get_frame(2), 2.0, (4, 5, 6)))
    _, capacity, address = probe.frame_storage(track)
    track.frame_resize(1)
    # Shrinking keeps the storage.
    assert probe.frame_storage(track) == (1, capacity, address)
    track.frame_resize(3)
    assert frame_values(track) == [(0.5, (1.0, 2.0, 3.0), (0.0, 1.0, 0.0, 0.0))] + [(0.0, (0.0, 0.0, 0.0), IDENTITY)] * 2
    track.frame_resize(0)
    assert track.frame_size() == 0 and probe.frame_storage(track)[1:] == (capacity, address)


def test_frames_are_copies_in_both_directions(tracks):
    track = tracks(2)
    frame = track.get_frame(0)
    frame.timeStamp = 9
    frame.transform_position = sdk.float3(1, 1, 1)
    assert frame_values(track)[0] == (0.0, (0.0, 0.0, 0.0), IDENTITY)
    track.set_frame(0, frame)
    assert frame_values(track)[0] == (9.0, (1.0, 1.0, 1.0), IDENTITY)
    # The value given to set_frame was copied in.
    frame.timeStamp = 10
    assert track.get_frame(0).timeStamp == 9.0
    # A frame outlives its track.
    del track
    gc.collect()
    assert frame.timeStamp == 10.0


def test_transform_accessors_return_copies_and_check_nothing(tracks):
    track = tracks(1)
    frame = track.get_frame(0)
    frame.transform_position.x = 5
    frame.transform_rotation.w = 0
    assert (plain(frame.transform_position), plain(frame.transform_rotation)) == ((0.0, 0.0, 0.0), IDENTITY)
    frame.transform_rotation = sdk.quaternion(1, 0, 0, 0)
    assert plain(frame.transform_rotation) == (1.0, 0.0, 0.0, 0.0)
    # The track's type does not matter: it is no member here and the frames still read and write.
    with pytest.raises(ValueError):
        track.type
    track.set_frame(0, frame)
    assert plain(track.get_frame(0).transform_rotation) == (1.0, 0.0, 0.0, 0.0)
    for name, wrong in (("transform_position", sdk.quaternion()), ("transform_rotation", sdk.float3()),
                        ("timeStamp", "1")):
        with pytest.raises(TypeError):
            setattr(frame, name, wrong)
        with pytest.raises(TypeError):
            setattr(frame, name, None)


@pytest.mark.parametrize("index", [-1, 2**32, 1.0, None, "0"])
def test_indices_convert_as_unsigned_32_bit(tracks, index):
    track = tracks(1)
    frame = track.get_frame(0)
    for call in (lambda: track.get_frame(index), lambda: track.set_frame(index, frame),
                 lambda: track.frame_resize(index)):
        with pytest.raises(TypeError):
            call()
    assert track.frame_size() == 1


def test_bounds_are_checked_after_conversion(tracks):
    track = tracks(2)
    frame = track.get_frame(1)
    frame.timeStamp = 7
    for index in (2, 3, 2**32 - 1):
        with pytest.raises(IndexError, match="^Index out of range$"):
            track.get_frame(index)
        with pytest.raises(IndexError, match="^Index out of range$"):
            track.set_frame(index, frame)
    # A value that does not convert is a TypeError even where the index is out of range.
    for value in (None, sdk.float3(), track):
        with pytest.raises(TypeError):
            track.set_frame(5, value)
    assert frame_values(track) == [(0.0, (0.0, 0.0, 0.0), IDENTITY), (1.0, (0.0, 0.0, 0.0), IDENTITY)]
    track.set_frame(index=1, value=frame)
    assert track.get_frame(index=1).timeStamp == 7.0


def test_python_objects_hold_deep_copies_of_tracks(probe, tracks):
    # The probe's own track grew by the vector's rule (room for 10); the object Python receives
    # was made by the SDK's move hook: storage of its own, exactly as large as the frames.
    track = tracks(3)
    size, capacity, address = probe.frame_storage(track)
    assert (size, capacity) == (3, 3)
    assert probe.track_blocks() == 1  # the probe's temporary is gone, the copy lives on

    copy = probe.copy_animation(track)
    assert probe.frame_storage(copy)[:2] == (3, 3) and probe.frame_storage(copy)[2] != address
    assert probe.track_blocks() == 2
    assert frame_values(copy) == frame_values(track)
    copy.set_frame(0, keyframe(copy.get_frame(0), 5.0))
    copy.uuid = 1
    assert track.get_frame(0).timeStamp == 0.0 and track.uuid == U64_MAX

    # Each object releases its own storage when it dies; the other stays whole.
    del track
    gc.collect()
    assert probe.track_blocks() == 1
    assert [f[0] for f in frame_values(copy)] == [5.0, 1.0, 2.0]


def test_tracks_without_frames_own_no_storage(probe, tracks):
    track = tracks(0)
    copy = probe.copy_animation(track)
    assert probe.frame_storage(track) == probe.frame_storage(copy) == (0, 0, 0)
    assert probe.track_blocks() == 0


def test_growth_the_allocator_refuses_changes_nothing(probe, tracks, capfd):
    track = tracks(2)
    track.set_frame(1, keyframe(track.get_frame(1), 4.0))
    storage = probe.frame_storage(track)
    probe.limit_track_allocations(1000)  # room for 31 frames of 32 bytes
    with pytest.raises(MemoryError, match="^frame_resize: not enough memory for 32 elements.$"):
        track.frame_resize(32)
    assert capfd.readouterr().out == ""  # the MemoryError says it all: no assertion report
    assert probe.frame_storage(track) == storage
    assert [f[0] for f in frame_values(track)] == [0.0, 4.0]
    track.frame_resize(31)
    assert track.frame_size() == 31 and track.get_frame(1).timeStamp == 4.0


def test_growing_needs_a_started_sdk(probe):
    sdk.startup()
    track = probe.make_animation(1)
    sdk.shutdown()  # the track's storage is the probe's, so nothing keeps the SDK up
    try:
        with pytest.raises(RuntimeError, match="^Qel Python SDK: The SDK is not started, call startup"):
            track.frame_resize(2)
        track.frame_resize(0)  # within the storage: nothing to allocate
        assert track.frame_size() == 0
    finally:
        del track
        gc.collect()
    assert probe.track_blocks() == 0
