"""Records authored in Python as another engine copy sees them: through the scene JSON writer and
reader, and with numbers stored by something other than the SDK's setters."""

import pytest

import qel_py_sdk as sdk
from record_cases import INSTANCE_PROPERTIES, MATERIAL_PROPERTIES, MESH_ONLY, Guarded, f32, plain

T = sdk.EInstanceType
P = sdk.EMaterialProperty


@pytest.fixture(scope="module")
def probe(probe_modules):
    return probe_modules("qel_record_probe")


def snapshot_material(material):
    fields = {name: plain(getattr(material, name)) for name, *_ in MATERIAL_PROPERTIES}
    fields["mask"] = [m.name for m in P if material.has_properties(m)]
    return fields


def snapshot(instance):
    """Every property of an instance, the guarded ones as read or as the text they raise."""
    fields = {}
    for name, kind, *_ in INSTANCE_PROPERTIES:
        try:
            value = getattr(instance, name)
        except RuntimeError as error:
            assert isinstance(kind, Guarded)
            value = str(error)
        fields[name] = snapshot_material(value) if name == "matOverride" else plain(value)
    return fields


TEXTS = {
    "name": "robot/base link",
    "uri": "meshes/r\u00f6bot.glb",
    "albedoTexture": "textures/albedo.png",
    "armTexture": "textures/arm.png",
    "normalTexture": "textures/normal.png",
    "emissionTexture": "textures/emission.png",
    "sampler": "aniso16_mirror",
}


def set_variant(instance, kind):
    instance.type = kind
    if kind is T.Primitive:
        instance.primitive_type = sdk.EPrimitiveType.Capsule
    elif kind is T.DynamicMesh:
        instance.dynamicMesh_numVertices = 4294967295
        instance.dynamicMesh_numTriangles = 17
        instance.dynamicMesh_dynamicConnectivity = True
    elif kind is T.Mesh:
        instance.mesh_uri = TEXTS["uri"]
    else:
        instance.subscene_uri = TEXTS["uri"]


def authored_instance(kind):
    instance = sdk.InstanceAsset()
    instance.uuid = sdk.generate_uuid()
    instance.name = TEXTS["name"]
    instance.position = sdk.float3(1.5, -2.25, 1e-3)
    instance.rotation = sdk.quaternion(0.5, -0.5, 0.5, 0.5)  # unit length: the reader normalises
    instance.scale = sdk.float3(0.1, 2, 3)
    instance.smooth = True
    instance.convertAxis = True
    set_variant(instance, kind)

    o = instance.matOverride
    o.opacity = sdk.EMaterialOpacity.Transparent
    o.clipping = sdk.EMaterialClipping.On
    o.sidedness = sdk.EMaterialSidedness.Double
    o.normalMode = sdk.ENormalMode.Off
    o.features = sdk.EMaterialFeatures.Anisotropy
    o.albedoColor = sdk.float4(0.25, 0.5, 0.75, 0.125)
    o.emission = sdk.float3(1, 2, 3.5)
    o.perceptualRoughness = 0.3
    o.metalness = 0.7
    o.cutOff = 0.2
    o.anisotropy = -0.6
    o.uvScale = sdk.float2(2, 0.5)
    for name in ("albedoTexture", "armTexture", "normalTexture", "emissionTexture", "sampler"):
        setattr(o, name, TEXTS[name])
    for member in P:
        o.set_properties(member)
    return instance


@pytest.mark.parametrize("kind", list(T), ids=[k.name for k in T])
def test_an_instance_with_a_material_override_survives_the_scene_document(started, probe, kind):
    instance = authored_instance(kind)
    authored = snapshot(instance)
    assert len(authored["matOverride"]["mask"]) == 17 and authored["matOverride"]["metalness"] == f32(0.7)
    read, document = probe.scene_json_round_trip(instance, list(TEXTS.values()))
    assert type(read) is sdk.InstanceAsset
    assert snapshot(read) == snapshot(instance)
    assert f'"sampler": "{TEXTS["sampler"]}"' in document


def test_the_scene_document_carries_only_the_masked_override_fields(started, probe):
    instance = sdk.InstanceAsset()
    o = instance.matOverride
    o.metalness = 0.25
    o.perceptualRoughness = 0.5
    o.albedoTexture = "textures/unmasked.png"
    o.set_properties(P.Metalness)
    instance.enabled = False  # not part of the document
    read, document = probe.scene_json_round_trip(instance, [])
    expected = snapshot(sdk.InstanceAsset())
    expected["matOverride"]["metalness"] = 0.25
    expected["matOverride"]["mask"] = ["Metalness"]
    assert snapshot(read) == expected
    assert "unmasked" not in document


def readable(record, but):
    """Every property but one, as read, or as the text of the RuntimeError its guard raises."""
    out = {}
    for name, attribute in vars(type(record)).items():
        if not isinstance(attribute, property) or name == but:
            continue
        try:
            value = getattr(record, name)
        except RuntimeError as error:
            value = str(error)
        out[name] = snapshot_material(value) if isinstance(value, sdk.MaterialAsset) else plain(value)
    return out


def with_members(record, **members):
    for name, value in members.items():
        setattr(record, name, value)
    return record


def material():
    # Every enumeration field holds a non-zero member, so that a read at the wrong width shows.
    return with_members(
        sdk.MaterialAsset(), opacity=sdk.EMaterialOpacity.Transparent, clipping=sdk.EMaterialClipping.On,
        sidedness=sdk.EMaterialSidedness.Double, normalMode=sdk.ENormalMode.Mirror,
        features=sdk.EMaterialFeatures.Anisotropy,
    )


def spot_light():
    return with_members(sdk.LightAsset(), type=sdk.ELightType.Spot, unit=sdk.ELightUnit.EV100)


def box_map():
    return with_members(
        sdk.EnvironmentMapAsset(), layout=sdk.EEnvMapLayout.VerticalCross, parallax=sdk.EEnvMapParallax.Box,
    )


@pytest.mark.parametrize(
    "make, field, number, enum_name",
    [
        (material, "opacity", 5, "EMaterialOpacity"),
        (material, "clipping", 65535, "EMaterialClipping"),
        (material, "sidedness", 2, "EMaterialSidedness"),
        (material, "normalMode", 3, "ENormalMode"),
        (material, "features", 4294967295, "EMaterialFeatures"),
        (sdk.InstanceAsset, "type", 4, "EInstanceType"),
        (sdk.CameraAsset, "antiAliasing", 6, "EAntiAliasing"),
        (sdk.LightFieldAsset, "type", 2, "ELightFieldType"),
        (spot_light, "unit", 5, "ELightUnit"),
        (box_map, "layout", 5, "EEnvMapLayout"),
        (sdk.ColorManagementData, "toneMapper", 5, "EToneMapper"),
    ],
)
def test_a_stored_number_that_is_no_member_cannot_be_read(probe, make, field, number, enum_name):
    record = make()
    before = readable(record, but=field)
    probe.store_raw(record, field, number)
    with pytest.raises(ValueError) as error:
        getattr(record, field)
    assert str(error.value) == f"{number} is not a valid {enum_name}."
    # The other fields read as before: the field is read at its own width. (The uri of a default
    # instance checks the type, which now names no type.)
    if make is sdk.InstanceAsset:
        before["mesh_uri"] = MESH_ONLY
    assert readable(record, but=field) == before
    # A member written through the property replaces the number.
    member = list(getattr(sdk, enum_name))[0]
    setattr(record, field, member)
    assert getattr(record, field) is member


@pytest.mark.parametrize(
    "make, field, number, shown, line",
    [
        (sdk.InstanceAsset, "type", 9, "type=unknown, matOverride=", "instance_type_to_string: Unkown instance type 9"),
        (sdk.CameraAsset, "antiAliasing", 4294967295, "antiAliasing=unknown,", "anti_aliasing_type_to_string: Unkown anti aliasing type -1"),
    ],
)
def test_repr_of_a_number_that_is_no_member(probe, capfd, make, field, number, shown, line):
    record = make()
    probe.store_raw(record, field, number)
    assert shown in repr(record)
    assert capfd.readouterr().out == f"[ERROR][QEL][ASSERT_FAILURE] {line}\n"
