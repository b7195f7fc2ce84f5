"""The module itself: attributes, what an import registers and in which order, and its exports."""

import enum
import importlib.metadata
import subprocess

import qel_py_sdk as sdk

REGISTRATION_ORDER = [
    "uint2", "uint3", "uint4", "float2", "float3", "float4", "quaternion",
    "float3_z_up_to_y_up_a", "float3_y_up_a_to_z_up", "quaternion_z_up_to_y_up_a", "quaternion_y_up_a_to_z_up",
    "quaternion_wxyz_to_xyzw", "quaternion_xyzw_to_wxyz", "quaternion_conjugate", "quaternion_mul",
    "EMaterialProperty", "EMaterialFeatures", "EMaterialOpacity", "EMaterialClipping", "EMaterialSidedness",
    "ENormalMode", "MaterialAsset", "EInstanceType", "EPrimitiveType", "InstanceAsset",
    "EToneMapper", "LensOpticalData", "LensDistortionData", "ChromaticAberrationData", "LensVignetteData",
    "LensApertureData", "LensData", "SensorExposureData", "SensorNoiseData", "SensorData", "ColorManagementData",
    "CameraProfileAsset", "import_camera_profile_file", "export_camera_profile_file",
    "EAntiAliasing", "CameraAsset",
    "ELightType", "ELightUnit", "EAreaShape", "LightAsset",
    "EEnvMapLayout", "EEnvMapParallax", "EnvironmentMapAsset",
    "EAnimationType", "TransformFrameData", "FrameAsset", "AnimationAsset",
    "ELightFieldType", "LightFieldAsset",
    "SceneAsset", "import_scene_file", "export_scene_file",
    "ELogLevel", "log_flags", "set_log_flags",
    "startup", "shutdown", "generate_uuid",
]


def test_module_version():
    # The version's one source is the package metadata.
    assert sdk.__version__ == importlib.metadata.version("qel")


def test_names_are_registered_in_order():
    names = [name for name in vars(sdk) if name in REGISTRATION_ORDER]
    assert names == REGISTRATION_ORDER


def exported_members():
    """The module's final binding of every enumeration member it exports."""
    exports = {}
    for enumeration in (
        sdk.EMaterialProperty, sdk.EMaterialFeatures, sdk.EMaterialOpacity, sdk.EMaterialClipping,
        sdk.EMaterialSidedness, sdk.ENormalMode, sdk.EInstanceType, sdk.EToneMapper, sdk.EAntiAliasing,
    ):
        for name, member in enumeration.__members__.items():
            exports[name] = member  # a later export replaces an earlier one
    return exports


def test_enumeration_members_are_module_attributes_bound_to_the_last_export():
    exports = exported_members()
    assert sdk.Off is sdk.EAntiAliasing.Off
    assert (sdk.Reinhard, sdk.Neutral, sdk.ACES_1_3, sdk.LUT) == tuple(list(sdk.EToneMapper)[1:])
    assert (sdk.Mesh, sdk.MSAA_8X) == (sdk.EInstanceType.Mesh, sdk.EAntiAliasing.MSAA_8X)
    assert sdk.Anisotropy is sdk.EMaterialFeatures.Anisotropy
    assert {name: getattr(sdk, name) for name in exports} == exports
    # Members of the enumerations that export nothing (ELogLevel, EPrimitiveType, the light,
    # environment-map, animation and light-field enumerations) are not module attributes.
    attributes = {name for name, value in vars(sdk).items() if isinstance(value, enum.Enum)}
    assert attributes == set(exports)


def test_only_the_init_function_is_exported():
    # Each module carries its own engine: no engine function may be visible to the dynamic
    # linker. Type information objects (weak data symbols) are allowed.
    out = subprocess.run(["nm", "-D", "--defined-only", sdk.__file__], capture_output=True, text=True, check=True).stdout
    functions = [line.split()[-1] for line in out.splitlines() if line.split()[1] in "TtWwi"]
    assert functions == ["PyInit_qel_py_sdk"]
