"""MaterialAsset: its enumerations, the properties mask and its methods."""

import enum

import pytest

import qel_py_sdk as sdk
from record_cases import members

P = sdk.EMaterialProperty

PROPERTY_MEMBERS = [("Off", 0, "No property is set.")] + [
    (name, 1 << bit, f"The '{field}' field is set.")
    for bit, (name, field) in enumerate(
        [
            ("Opacity", "opacity"), ("Clipping", "clipping"), ("Sidedness", "sidedness"),
            ("NormalMode", "normalMode"), ("Features", "features"), ("AlbedoColor", "albedoColor"),
            ("Emission", "emission"), ("PerceptualRoughness", "perceptualRoughness"), ("Metalness", "metalness"),
            ("CutOffValue", "cutOff"), ("Anisotropy", "anisotropy"), ("UVScale", "uvScale"),
            ("AlbedoTexture", "albedoTexture"), ("NormalTexture", "normalTexture"), ("ArmTexture", "armTexture"),
            ("EmissionTexture", "emissionTexture"), ("Sampler", "sampler"),
        ]
    )
]

# enumeration, its doc, its members (name, value, doc) in registration order
PLAIN_ENUMS = [
    (sdk.EMaterialFeatures, "Optional shading feature set enabled on a material.", [
        ("Standard", 0, "Standard PBR shading."),
        ("Anisotropy", 1, "Standard PBR with anisotropic specular highlights."),
    ]),
    (sdk.EMaterialOpacity, "Opacity mode used by a material.", [
        ("Opaque", 0, "Fully opaque surface."),
        ("Transparent", 1, "Alpha-blended transparent surface."),
    ]),
    (sdk.EMaterialClipping, "Alpha clipping mode used by a material.", [
        ("Off", 0, "No alpha clipping."),
        ("On", 1, "Alpha test against 'cutOff'."),
    ]),
    (sdk.EMaterialSidedness, "Face culling mode used by a material.", [
        ("Single", 0, "Render front faces only (back-face culling)."),
        ("Double", 1, "Render both front and back faces."),
    ]),
    (sdk.ENormalMode, "How shading normals on back faces are derived from the front-face normal.", [
        ("Flip", 0, "Flip the normal on back faces."),
        ("Mirror", 1, "Mirror the normal across the geometric normal on back faces."),
        ("Off", 2, "Do not modify the normal on back faces."),
    ]),
]


def test_property_flags_are_an_int_flag():
    assert issubclass(P, enum.IntFlag)
    assert members(P) == PROPERTY_MEMBERS
    combined = P.Opacity | P.Sampler
    assert type(combined) is P and combined == 65537 and int(combined & P.Sampler) == 65536


@pytest.mark.parametrize("cls, doc, table", PLAIN_ENUMS, ids=[e[0].__name__ for e in PLAIN_ENUMS])
def test_plain_enumerations(cls, doc, table):
    assert cls.__doc__ == doc
    assert issubclass(cls, enum.Enum) and not issubclass(cls, (int, enum.Flag))
    assert members(cls) == table


def test_the_constructor_takes_no_argument():
    with pytest.raises(TypeError):
        sdk.MaterialAsset(1)
    assert not hasattr(sdk.MaterialAsset(), "properties")


def test_a_new_material_has_no_property_set():
    material = sdk.MaterialAsset()
    assert not any(material.has_properties(member) for member in P)


def test_writing_a_field_never_sets_its_bit():
    material = sdk.MaterialAsset()
    material.albedoColor = sdk.float4(0.5, 0.5, 0.5, 1)
    material.opacity = sdk.EMaterialOpacity.Transparent
    material.albedoColor.w = 0.25
    assert not material.has_properties(P.AlbedoColor) and not material.has_properties(P.Opacity)
    material.set_properties(P.AlbedoColor)
    assert material.has_properties(P.AlbedoColor) and not material.has_properties(P.Opacity)


def test_combined_flags_test_for_any_overlap():
    material = sdk.MaterialAsset()
    material.set_properties(P.Opacity | P.Clipping)
    assert material.has_properties(P.Clipping)
    assert material.has_properties(P.Clipping | P.Sidedness)
    assert not material.has_properties(P.Sidedness)
    material.clear_properties(P.Opacity | P.Sidedness)
    assert [m for m in P if material.has_properties(m)] == [P.Clipping]


def test_off_changes_nothing_and_is_never_present():
    material = sdk.MaterialAsset()
    material.set_properties(P.Metalness | P.Sampler)
    material.set_properties(P.Off)
    material.clear_properties(P.Off)
    assert material.has_properties(P.Metalness) and material.has_properties(P.Sampler)
    assert not material.has_properties(P.Off)
    assert not material.has_properties(0)


@pytest.mark.parametrize("flag", [3, 6, -1, 2**17, 1.0, "Opacity", None, sdk.EMaterialOpacity.Transparent])
def test_flags_convert_only_from_members(flag):
    material = sdk.MaterialAsset()
    material.set_properties(P.Emission)
    for method in (material.set_properties, material.clear_properties, material.has_properties):
        with pytest.raises(TypeError):
            method(flag)
    assert [m for m in P if material.has_properties(m)] == [P.Emission]


def test_an_int_equal_to_a_member_converts():
    material = sdk.MaterialAsset()
    material.set_properties(1)
    assert material.has_properties(P.Opacity)
    material.set_properties(flag=65536)
    assert material.has_properties(2**16)
    material.clear_properties(1)
    assert not material.has_properties(P.Opacity) and material.has_properties(P.Sampler)


def test_floats_are_stored_unclamped():
    material = sdk.MaterialAsset()
    material.perceptualRoughness = 0.1
    material.metalness = 2
    material.anisotropy = -3
    assert material.perceptualRoughness == 0.10000000149011612
    assert (material.metalness, material.anisotropy) == (2.0, -3.0)


def test_a_kept_view_still_writes_into_the_material():
    material = sdk.MaterialAsset()
    emission = material.emission
    material.uvScale.x = 2
    emission.y = 0.5
    assert tuple(material.uvScale) == (2.0, 1.0)
    assert tuple(material.emission) == (0.0, 0.5, 0.0)


def test_sampler_texts_are_not_checked():
    sdk.startup()
    try:
        material = sdk.MaterialAsset()
        for text in ("linear_wrap", "not a sampler at all", ""):
            material.sampler = text
            assert material.sampler == text
    finally:
        sdk.shutdown()
