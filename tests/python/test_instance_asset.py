"""InstanceAsset: its enumerations, its repr, the shared variant storage, files and the material
override."""

import enum

import pytest

import qel_py_sdk as sdk
from record_cases import check_type_change, members, of_type, read_back

T = sdk.EInstanceType
DEFAULT_REPR = (
    "InstanceAsset = {uuid=18446744073709551615, position=float3(0, 0, 0), rotation=quaternion(0, 0, 0, 1), "
    "scale=float3(1, 1, 1), type=mesh, data=MeshData(uri=Invalid), matOverride=MaterialAsset(...), "
    "enabled=True, smooth=False, convertAxis=False}"
)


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
    assert ", data=SubSceneData(uri=Invalid), " in repr(instance)
    instance.subscene_uri = "scenes/room.json"
    assert ", data=SubSceneData(uri=StringCache(scenes/room.json)), " in repr(instance)


# Each type's own properties, with values other than their defaults, and the defaults.
VARIANTS = {
    T.Primitive: ({"primitive_type": sdk.EPrimitiveType.Box}, {"primitive_type": sdk.EPrimitiveType.Plane}),
    T.DynamicMesh: (
        {"dynamicMesh_numVertices": 3, "dynamicMesh_numTriangles": 1, "dynamicMesh_dynamicConnectivity": True},
        {"dynamicMesh_numVertices": 0, "dynamicMesh_numTriangles": 0, "dynamicMesh_dynamicConnectivity": False},
    ),
    T.Mesh: ({"mesh_uri": "meshes/cloth.obj"}, {"mesh_uri": ""}),
    T.SubScene: ({"subscene_uri": "scenes/room.json"}, {"subscene_uri": ""}),
}
PAIRS = [(a, b) for a in T for b in T if a is not b]
# The pairs whose second type has the uri properties (the others' guards are older).
URI_PAIRS = [(a, b) for a, b in PAIRS if b in (T.Mesh, T.SubScene)]


def authored(kind):
    return of_type(sdk.InstanceAsset, kind, VARIANTS[kind][0])


@pytest.mark.parametrize("written, other", PAIRS, ids=[f"{a.name}-{b.name}" for a, b in PAIRS])
def test_a_new_type_reads_its_defaults_and_the_same_type_keeps_the_values(started, written, other):
    check_type_change(sdk.InstanceAsset, VARIANTS, written, other)


@pytest.mark.parametrize("written, other", URI_PAIRS, ids=[f"{a.name}-{b.name}" for a, b in URI_PAIRS])
def test_a_property_of_another_type_is_refused_and_changes_nothing(started, written, other):
    instance = authored(written)
    for name, value in VARIANTS[other][0].items():
        with pytest.raises(RuntimeError) as error:
            setattr(instance, name, value)
        assert str(error.value) == f"InstanceAsset is not of type EInstanceType::{other.name}"
        with pytest.raises(RuntimeError):
            getattr(instance, name)
    assert instance.type is written
    read, expected = read_back(instance, VARIANTS[written][0])
    assert read == expected


def test_no_sequence_of_calls_leaves_an_instance_the_reader_drops(folder, capfd):
    # Every type authored, the properties of another type tried, then that type authored.
    scene = sdk.SceneAsset()
    scene.instance_resize(len(PAIRS))
    for index, (written, other) in enumerate(PAIRS):
        instance = authored(written)
        for name, value in VARIANTS[other][0].items():
            with pytest.raises(RuntimeError):
                setattr(instance, name, value)
        instance.type = other
        for name, value in VARIANTS[other][0].items():
            setattr(instance, name, value)
        instance.uuid = index
        scene.set_instance(index, instance)
    path = str(folder / "scene.json")
    sdk.export_scene_file(path, scene)
    back = sdk.SceneAsset()
    assert sdk.import_scene_file(path, back)
    assert capfd.readouterr().out == ""
    assert back.instance_size() == len(PAIRS)
    for index, (_, other) in enumerate(PAIRS):
        instance = back.get_instance(index)
        assert (instance.uuid, instance.type) == (index, other)
        read, expected = read_back(instance, VARIANTS[other][0])
        assert read == expected


def test_export_warns_once_of_disabled_instances_which_read_back_enabled(folder, capfd):
    scene = sdk.SceneAsset()
    scene.instance_resize(4)
    for index in (1, 3):
        instance = scene.get_instance(index)
        instance.enabled = False
        scene.set_instance(index, instance)
    path = str(folder / "scene.json")
    sdk.export_scene_file(path, scene)
    assert capfd.readouterr().out == (
        "[WARNING][SceneAsset] export_scene_file: 2 instance(s) have enabled=False (the first is instance 1); scene "
        "files do not keep the flag, so they are read back enabled and rendered.\n"
    )
    back = sdk.SceneAsset()
    assert sdk.import_scene_file(path, back)
    assert [back.get_instance(i).enabled for i in range(4)] == [True] * 4
    # A scene without disabled instances exports without a word.
    sdk.export_scene_file(path, back)
    assert capfd.readouterr().out == ""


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
