"""InstanceAsset: its enumerations, its repr, the shared variant storage and the material override."""

import enum

import pytest

import qel_py_sdk as sdk
from record_cases import members

T = sdk.EInstanceType
DEFAULT_REPR = (
    "InstanceAsset = {uuid=18446744073709551615, position=float3(0, 0, 0), rotation=quaternion(0, 0, 0, 1), "
    "scale=float3(1, 1, 1), type=mesh, data=MeshData(uri=Invalid), matOverride=MaterialAsset(...), "
    "enabled=True, smooth=False, convertAxis=False}"
)


def string_id(text):
    """The StringId of a text: FNV-1a 64 over its UTF-8 bytes, each taken as a signed byte."""
    value = 0xCBF29CE484222325
    for byte in text.encode():
        value ^= (byte - 256 if byte > 127 else byte) & 0xFFFFFFFFFFFFFFFF
        value = (value * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return value


def test_enumerations():
    assert members(T) == [
        ("Primitive", 0, "Built-in analytic primitive (sphere, box, ...)."),
        ("DynamicMesh", 1, "Mesh whose vertex/index buffers are streamed in at runtime."),
        ("Mesh", 2, "Mesh loaded from a file referenced by 'mesh_uri'."),
        ("SubScene", 3, "Reference to another scene file via 'subscene_uri'."),
    ]
    assert members(sdk.EPrimitiveType) == [
        ("Plane", 0, "Square of side 1 in the xz plane (y = 0), facing +y."),
        ("Sphere", 1, "Sphere of radius 1."),
        ("Cylinder", 2, "Capped cylinder of radius 1 along y, 2 tall (y from -1 to 1)."),
        ("Capsule", 3, "Capsule of radius 1 along y: a straight part 2 tall between two half-spheres, 4 tall in all "
                       "(y from -2 to 2)."),
        ("Box", 4, "Cube of side 1 (-0.5 to 0.5 on each axis)."),
    ]
    for cls in (T, sdk.EPrimitiveType):
        assert issubclass(cls, enum.Enum) and not issubclass(cls, (int, enum.Flag))


def build(setup):
    instance = sdk.InstanceAsset()
    setup(instance)
    return instance


def set_fields(**fields):
    def setup(instance):
        for name, value in fields.items():
            setattr(instance, name, value)
    return setup


@pytest.mark.parametrize(
    "setup, text",
    [
        (set_fields(), DEFAULT_REPR),
        (
            set_fields(type=T.Primitive),
            DEFAULT_REPR.replace("type=mesh, data=MeshData(uri=Invalid)", "type=primitive, data=PrimitiveData(type=plane)"),
        ),
        (
            set_fields(type=T.Primitive, primitive_type=sdk.EPrimitiveType.Capsule),
            DEFAULT_REPR.replace("type=mesh, data=MeshData(uri=Invalid)", "type=primitive, data=PrimitiveData(type=capsule)"),
        ),
        (
            set_fields(type=T.DynamicMesh),
            DEFAULT_REPR.replace(
                "type=mesh, data=MeshData(uri=Invalid)", "type=dynamic_mesh, data=DynamicMeshData(numVertices=0, numTriangles=0)"
            ),
        ),
        (
            set_fields(
                type=T.DynamicMesh, dynamicMesh_numVertices=4294967295, dynamicMesh_numTriangles=12,
                dynamicMesh_dynamicConnectivity=True,
            ),
            DEFAULT_REPR.replace(
                "type=mesh, data=MeshData(uri=Invalid)",
                "type=dynamic_mesh, data=DynamicMeshData(numVertices=4294967295, numTriangles=12)",
            ),
        ),
        (set_fields(type=T.SubScene), DEFAULT_REPR.replace("type=mesh, data=MeshData", "type=subscene, data=SubSceneData")),
        (
            set_fields(
                uuid=7, position=sdk.float3(0.25, -1e6, 123456789), rotation=sdk.quaternion(0.1, 0, 1e-7, -1),
                scale=sdk.float3(2, 2.5, 1000000), enabled=False, smooth=True, convertAxis=True,
            ),
            "InstanceAsset = {uuid=7, position=float3(0.25, -1e+06, 1.23457e+08), "
            "rotation=quaternion(0.1, 0, 1e-07, -1), scale=float3(2, 2.5, 1e+06), type=mesh, "
            "data=MeshData(uri=Invalid), matOverride=MaterialAsset(...), enabled=False, smooth=True, convertAxis=True}",
        ),
    ],
    ids=["default", "primitive", "capsule", "dynamic", "dynamic-counts", "subscene", "fields"],
)
def test_repr(setup, text):
    instance = build(setup)
    assert repr(instance) == text and str(instance) == text


def test_repr_names_uri_texts(started):
    instance = sdk.InstanceAsset()
    instance.name = "not shown"
    instance.mesh_uri = "meshes/robot arm.glb"
    assert ", data=MeshData(uri=StringCache(meshes/robot arm.glb)), " in repr(instance)
    assert "not shown" not in repr(instance)
    instance.type = T.SubScene
    assert instance.subscene_uri == "meshes/robot arm.glb"
    assert ", data=SubSceneData(uri=StringCache(meshes/robot arm.glb)), " in repr(instance)
    instance.mesh_uri = ""
    assert ", data=SubSceneData(uri=Invalid), " in repr(instance)


def test_an_id_the_cache_does_not_hold_reads_empty(started):
    # The counts of a dynamic mesh are the two halves of the uri.
    instance = sdk.InstanceAsset()
    instance.type = T.DynamicMesh
    instance.dynamicMesh_numVertices = 5
    instance.type = T.Mesh
    assert instance.mesh_uri == ""
    assert ", data=MeshData(uri=StringCache()), " in repr(instance)


def test_writing_type_keeps_the_variant_bytes():
    instance = sdk.InstanceAsset()
    instance.type = T.DynamicMesh
    instance.dynamicMesh_numVertices = 3
    instance.dynamicMesh_numTriangles = 1
    instance.dynamicMesh_dynamicConnectivity = True
    instance.type = T.Primitive
    assert instance.primitive_type is sdk.EPrimitiveType.Capsule
    instance.type = T.DynamicMesh
    assert (instance.dynamicMesh_numVertices, instance.dynamicMesh_numTriangles) == (3, 1)
    assert instance.dynamicMesh_dynamicConnectivity is True


def test_uri_writes_cover_both_counts_but_not_the_connectivity_flag(started):
    instance = sdk.InstanceAsset()
    instance.type = T.DynamicMesh
    instance.dynamicMesh_dynamicConnectivity = True
    instance.mesh_uri = "meshes/cloth.obj"
    uri = string_id("meshes/cloth.obj")
    assert instance.dynamicMesh_numVertices == uri & 0xFFFFFFFF
    assert instance.dynamicMesh_numTriangles == uri >> 32
    assert instance.dynamicMesh_dynamicConnectivity is True
    assert instance.mesh_uri == instance.subscene_uri == "meshes/cloth.obj"


def test_a_uri_over_a_primitive_number_is_no_member(started, capfd):
    instance = sdk.InstanceAsset()
    instance.type = T.Primitive
    instance.primitive_type = sdk.EPrimitiveType.Sphere
    instance.subscene_uri = "scenes/room.json"
    number = string_id("scenes/room.json") & 0xFFFFFFFF
    with pytest.raises(ValueError) as error:
        instance.primitive_type
    assert str(error.value) == f"{number} is not a valid EPrimitiveType."
    assert ", data=PrimitiveData(type=unknown), " in repr(instance)
    signed = number - 2**32 if number >= 2**31 else number
    assert capfd.readouterr().out == (
        f"[ERROR][QEL][ASSERT_FAILURE] primitive_type_to_string: Unkown primitive type {signed}\n"
    )
    instance.mesh_uri = ""
    assert instance.primitive_type is sdk.EPrimitiveType.Plane


def test_the_material_override_is_a_live_view_and_assignment_copies():
    instance = sdk.InstanceAsset()
    override = instance.matOverride
    assert type(override) is sdk.MaterialAsset
    override.set_properties(sdk.EMaterialProperty.Metalness)
    override.metalness = 0.5
    instance.matOverride.albedoColor.x = 0.25
    assert instance.matOverride.has_properties(sdk.EMaterialProperty.Metalness)
    assert (instance.matOverride.metalness, instance.matOverride.albedoColor.x) == (0.5, 0.25)

    material = sdk.MaterialAsset()
    material.set_properties(sdk.EMaterialProperty.Opacity)
    material.metalness = 1
    instance.matOverride = material
    material.metalness = 0.75
    material.clear_properties(sdk.EMaterialProperty.Opacity)
    assert instance.matOverride.metalness == 1.0
    assert instance.matOverride.has_properties(sdk.EMaterialProperty.Opacity)
    assert not instance.matOverride.has_properties(sdk.EMaterialProperty.Metalness)
    # The view taken before the assignment reads the assigned material.
    assert override.metalness == 1.0
    with pytest.raises(TypeError):
        instance.matOverride = None
