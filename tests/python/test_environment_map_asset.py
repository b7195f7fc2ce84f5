"""EnvironmentMapAsset: its enumerations and the parallax box, which only the Box mode reaches.

Defaults, conversions and the guard of the box accessors are in test_record_binding.py (from the
tables of record_cases.py); here is what is particular to environment maps."""

import enum

import pytest

import qel_py_sdk as sdk
from record_cases import members, plain

X = sdk.EEnvMapParallax
BOX = ["parallax_box_extent", "parallax_box_capture_origin", "parallax_box_world_position"]


def test_enumerations():
    assert members(sdk.EEnvMapLayout) == [
        ("LongLat", 0, "Equirectangular (longitude/latitude) panorama."),
        ("Column", 1, "Vertical strip of cube faces."),
        ("Row", 2, "Horizontal strip of cube faces."),
        ("HorizontalCross", 3, "Horizontal cube cross layout."),
        ("VerticalCross", 4, "Vertical cube cross layout."),
    ]
    assert members(X) == [
        ("Off", 0, "Sample the environment at infinite distance, no parallax correction."),
        ("Box", 1, "Reproject the sample onto a box proxy, which makes the 'parallax_box_*' properties available."),
    ]
    for cls in (sdk.EEnvMapLayout, X):
        assert issubclass(cls, enum.Enum) and not issubclass(cls, (int, enum.Flag))
        for member in cls:
            assert getattr(sdk, member.name, None) is not member


def test_default_repr():
    assert "EnvironmentMapAsset object at 0x" in repr(sdk.EnvironmentMapAsset())


def test_box_values_are_kept_while_the_mode_is_off():
    env = sdk.EnvironmentMapAsset()
    env.parallax = X.Box
    for i, name in enumerate(BOX):
        setattr(env, name, sdk.float3(i, i + 0.5, -i))
    env.parallax = X.Off
    for name in BOX:
        with pytest.raises(RuntimeError, match="^EnvironmentMapAsset is not of type EEnvMapParallax::Box$"):
            setattr(env, name, sdk.float3(9, 9, 9))
    env.parallax = 1
    assert [plain(getattr(env, name)) for name in BOX] == [(0.0, 0.5, -0.0), (1.0, 1.5, -1.0), (2.0, 2.5, -2.0)]


def test_the_three_box_vectors_are_separate_fields():
    env = sdk.EnvironmentMapAsset()
    env.parallax = X.Box
    env.parallax_box_capture_origin = sdk.float3(1, 2, 3)
    assert plain(env.parallax_box_extent) == plain(env.parallax_box_world_position) == (0.0, 0.0, 0.0)
    # The box sits after the tint and the texture: none of them moved.
    assert plain(env.tint) == (1.0, 1.0, 1.0) and env.texture == "" and env.layout is sdk.EEnvMapLayout.LongLat


@pytest.mark.parametrize("degrees", [720.0, -45.0, 1e9])
def test_rotation_is_stored_as_given(degrees):
    env = sdk.EnvironmentMapAsset()
    env.rotation = degrees
    assert env.rotation == degrees
