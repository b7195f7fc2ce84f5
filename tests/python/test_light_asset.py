"""LightAsset: its enumerations, a light of no kind, and the storage the four kinds share (a new
kind reads its defaults).

Defaults, conversions and the guard of every accessor are in test_record_binding.py (from the
tables of record_cases.py); here is what is particular to lights."""

import enum

import pytest

import qel_py_sdk as sdk
from record_cases import check_type_change, members, plain

L = sdk.ELightType


ENUMERATIONS = [
    (L, "Kind of light source.", [
        ("Directional", 0, "Infinite directional light (e.g. sun)."),
        ("Point", 1, "Omnidirectional point light."),
        ("Spot", 2, "Spot light with inner/outer cone angles."),
        ("Area", 3, "Area light with a shape and finite extent."),
    ]),
    (sdk.ELightUnit, "Photometric unit a light's intensity is stated in; the renderer converts none "
                     "(LightAsset.unit).", [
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


# Each kind's own properties, with values other than their defaults, and the defaults: the
# storage the kinds share starts as (0, 1, 0) and zeros.
KINDS = {
    L.Directional: ({"directional_direction": sdk.float3(0, 0, -1)}, {"directional_direction": (0.0, 1.0, 0.0)}),
    L.Point: ({"point_position": sdk.float3(1, 2, 3), "point_range": 5.0},
              {"point_position": (0.0, 1.0, 0.0), "point_range": 0.0}),
    L.Spot: (
        {"spot_position": sdk.float3(1, 2, 3), "spot_range": 5.0, "spot_direction": sdk.float3(0, 0, -1),
         "spot_outerAngle": 45.0, "spot_innerAngle": 30.0},
        {"spot_position": (0.0, 1.0, 0.0), "spot_range": 0.0, "spot_direction": (0.0, 0.0, 0.0),
         "spot_outerAngle": 0.0, "spot_innerAngle": 0.0},
    ),
    L.Area: (
        {"area_position": sdk.float3(1, 2, 3), "area_rotation": sdk.quaternion(0.5, 0.25, 0.125, 60),
         "area_range": 5.0, "area_shape": sdk.EAreaShape.Disc},
        {"area_position": (0.0, 1.0, 0.0), "area_rotation": (0.0, 0.0, 0.0, 0.0), "area_range": 0.0,
         "area_shape": sdk.EAreaShape.Rectangle},
    ),
}
PAIRS = [(a, b) for a in L for b in L if a is not b]


@pytest.mark.parametrize("written, other", PAIRS, ids=[f"{a.name}-{b.name}" for a, b in PAIRS])
def test_a_new_kind_reads_its_defaults_and_the_same_kind_keeps_the_values(written, other):
    # A spot's inner angle read as an area's shape was a number no shape has.
    check_type_change(sdk.LightAsset, KINDS, written, other)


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
