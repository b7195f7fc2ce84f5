"""LightAsset: its enumerations, a light of no kind, and the storage the four kinds share.

Defaults, conversions and the guard of every accessor are in test_record_binding.py (from the
tables of record_cases.py); here is what is particular to lights."""

import enum
import struct

import pytest

import qel_py_sdk as sdk
from record_cases import members, plain

L = sdk.ELightType


def float_of_bits(bits):
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def bits_of_float(value):
    return struct.unpack("<I", struct.pack("<f", value))[0]


ENUMERATIONS = [
    (L, "Kind of light source.", [
        ("Directional", 0, "Infinite directional light (e.g. sun)."),
        ("Point", 1, "Omnidirectional point light."),
        ("Spot", 2, "Spot light with inner/outer cone angles."),
        ("Area", 3, "Area light with a shape and finite extent."),
    ]),
    (sdk.ELightUnit, "Photometric unit used to interpret the light intensity.", [
        ("Lux", 0, "Illuminance, lumens per square meter."),
        ("Lumen", 1, "Luminous flux."),
        ("Candela", 2, "Luminous intensity."),
        ("Nit", 3, "Luminance, candela per square meter."),
        ("EV100", 4, "Exposure value at ISO 100."),
    ]),
    (sdk.EAreaShape, "Shape of an area light.", [
        ("Rectangle", 0, "Rectangular emitter."),
        ("Sphere", 1, "Spherical emitter."),
        ("Tube", 2, "Tube/capsule emitter."),
        ("Disc", 3, "Disc emitter."),
    ]),
]


@pytest.mark.parametrize("cls, doc, table", ENUMERATIONS, ids=[e[0].__name__ for e in ENUMERATIONS])
def test_enumerations(cls, doc, table):
    assert cls.__doc__ == doc
    assert issubclass(cls, enum.Enum) and not issubclass(cls, (int, enum.Flag))
    assert members(cls) == table
    # None of them sets its members on the module.
    for member in cls:
        assert getattr(sdk, member.name, None) is not member


def test_the_constructor_takes_no_argument():
    with pytest.raises(TypeError):
        sdk.LightAsset(L.Spot)
    assert "LightAsset object at 0x" in repr(sdk.LightAsset())


VARIANT_PROPERTIES = [
    "directional_direction", "spot_position", "spot_range", "spot_direction", "spot_outerAngle", "spot_innerAngle",
    "point_position", "point_range", "area_position", "area_rotation", "area_range", "area_shape",
]


def test_a_new_light_is_of_no_kind_until_one_is_assigned():
    light = sdk.LightAsset()
    for name in VARIANT_PROPERTIES:
        with pytest.raises(RuntimeError, match="^LightAsset is not of type ELightType::"):
            getattr(light, name)
    # 4 is no member, so it can never be written back.
    for value in (4, -1, 2**32):
        with pytest.raises(TypeError):
            light.type = value
    light.type = 2
    assert light.type is L.Spot
    with pytest.raises(TypeError):
        light.type = 4
    assert light.type is L.Spot


def configured(kind, **fields):
    light = sdk.LightAsset()
    light.type = kind
    for name, value in fields.items():
        setattr(light, name, value)
    return light


# What a light written as one kind reads as another: the storage the kinds share.
# (kind written, fields written, kind read, property read, value read)
ALIASING = [
    (L.Point, {"point_position": sdk.float3(1, 2, 3), "point_range": 5}, L.Spot, "spot_position", (1.0, 2.0, 3.0)),
    (L.Point, {"point_position": sdk.float3(1, 2, 3), "point_range": 5}, L.Spot, "spot_range", 5.0),
    (L.Point, {"point_position": sdk.float3(1, 2, 3), "point_range": 5}, L.Area, "area_position", (1.0, 2.0, 3.0)),
    (L.Point, {"point_position": sdk.float3(1, 2, 3), "point_range": 5}, L.Area, "area_range", 5.0),
    (L.Point, {"point_position": sdk.float3(1, 2, 3)}, L.Directional, "directional_direction", (1.0, 2.0, 3.0)),
    (L.Directional, {"directional_direction": sdk.float3(0, 0, -1)}, L.Area, "area_position", (0.0, 0.0, -1.0)),
    (L.Spot, {"spot_direction": sdk.float3(0, 0, -1), "spot_outerAngle": 45}, L.Area, "area_rotation",
     (0.0, 0.0, -1.0, 45.0)),
    (L.Area, {"area_rotation": sdk.quaternion(0.5, 0.25, 0.125, 60)}, L.Spot, "spot_direction", (0.5, 0.25, 0.125)),
    (L.Area, {"area_rotation": sdk.quaternion(0.5, 0.25, 0.125, 60)}, L.Spot, "spot_outerAngle", 60.0),
    (L.Area, {"area_shape": sdk.EAreaShape.Sphere}, L.Spot, "spot_innerAngle", float_of_bits(1)),
    (L.Area, {"area_shape": sdk.EAreaShape.Disc}, L.Spot, "spot_innerAngle", float_of_bits(3)),
    (L.Spot, {"spot_innerAngle": 0.0}, L.Area, "area_shape", sdk.EAreaShape.Rectangle),
    (L.Spot, {"spot_innerAngle": float_of_bits(2)}, L.Area, "area_shape", sdk.EAreaShape.Tube),
]


@pytest.mark.parametrize("written, fields, read, name, value", ALIASING,
                         ids=[f"{a[0].name}-{a[3]}" for a in ALIASING])
def test_kinds_share_their_storage(written, fields, read, name, value):
    light = configured(written, **fields)
    light.type = read
    assert plain(getattr(light, name)) == value
    # Back to the kind that wrote it: assigning the type changed nothing.
    light.type = written
    for field, stored in fields.items():
        assert plain(getattr(light, field)) == plain(stored)


@pytest.mark.parametrize("angle", [30.0, -0.0, 1.0, float("inf")])
def test_a_spot_angle_read_as_a_shape_names_its_bits(angle):
    light = configured(L.Spot, spot_innerAngle=angle)
    light.type = L.Area
    with pytest.raises(ValueError) as error:
        light.area_shape
    assert str(error.value) == f"{bits_of_float(angle)} is not a valid EAreaShape."
    assert bits_of_float(30.0) == 1106247680
    # The other area fields still read, and a shape written as such replaces the angle.
    assert light.area_range == 0.0
    light.area_shape = sdk.EAreaShape.Tube
    light.type = L.Spot
    assert light.spot_innerAngle == float_of_bits(2)


def test_new_lights_read_the_default_storage_through_every_kind():
    # The first three floats are (0, 1, 0), everything after them zero: the area rotation is not
    # the identity.
    for kind, name, value in [
        (L.Directional, "directional_direction", (0.0, 1.0, 0.0)),
        (L.Point, "point_position", (0.0, 1.0, 0.0)),
        (L.Area, "area_rotation", (0.0, 0.0, 0.0, 0.0)),
        (L.Area, "area_shape", sdk.EAreaShape.Rectangle),
        (L.Spot, "spot_direction", (0.0, 0.0, 0.0)),
    ]:
        assert plain(getattr(configured(kind), name)) == value, name


def test_common_fields_are_independent_of_the_kind():
    light = sdk.LightAsset()
    light.color.x = 0.5
    light.intensity = 1000
    light.unit = sdk.ELightUnit.Candela
    light.shadow = False
    light.uuid = 7
    for kind in L:
        light.type = kind
        assert (plain(light.color), light.intensity, light.unit, light.shadow, light.uuid) == (
            (0.5, 1.0, 1.0), 1000.0, sdk.ELightUnit.Candela, False, 7,
        )
