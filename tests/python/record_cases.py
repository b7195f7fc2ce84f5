"""What the asset-class tests share: the property tables of every record class and small helpers.

Each table row is (property, kind, default, doc), in registration order. A kind is one of the
strings "u32", "u64", "f32", "bool" and "text", an enumeration class, a value class (a live
view), a record class (a live view too; its default is None here) or a Guarded kind (a
variant accessor that checks the record's type; its default is what it reads once the type
matches).
"""

from dataclasses import dataclass

import struct

import qel_py_sdk as sdk

U64_MAX = 2**64 - 1


def f32(value):
    """The value a 32-bit float field holds, as the double Python reads back."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def components(value):
    return tuple(value)


def plain(value):
    """A property value in a comparable form: value types as tuples, everything else as it is."""
    if isinstance(value, (sdk.uint2, sdk.uint3, sdk.uint4, sdk.float2, sdk.float3, sdk.float4, sdk.quaternion)):
        return tuple(value)
    return value


VALUE_CLASSES = (sdk.uint2, sdk.float2, sdk.float3, sdk.float4, sdk.quaternion)

MATERIAL_PROPERTIES = [
    ("opacity", sdk.EMaterialOpacity, sdk.EMaterialOpacity.Opaque, "Opacity mode (opaque or transparent)."),
    ("clipping", sdk.EMaterialClipping, sdk.EMaterialClipping.Off, "Alpha clipping mode."),
    ("sidedness", sdk.EMaterialSidedness, sdk.EMaterialSidedness.Single, "Face culling mode."),
    ("normalMode", sdk.ENormalMode, sdk.ENormalMode.Flip, "Back-face normal handling mode."),
    ("features", sdk.EMaterialFeatures, sdk.EMaterialFeatures.Standard, "Optional shading feature set (e.g. anisotropy)."),
    ("albedoColor", sdk.float4, (1.0, 1.0, 1.0, 1.0), "Linear RGBA base color factor."),
    ("emission", sdk.float3, (0.0, 0.0, 0.0), "Linear RGB emissive radiance factor."),
    ("perceptualRoughness", "f32", 1.0, "Perceptual roughness in [0, 1]."),
    ("metalness", "f32", 0.0, "Metalness in [0, 1]."),
    ("cutOff", "f32", 0.5, "Alpha cutoff threshold used when clipping is enabled."),
    ("anisotropy", "f32", 0.0, "Anisotropy factor in [-1, 1] when the Anisotropy feature is enabled."),
    ("uvScale", sdk.float2, (1.0, 1.0), "Per-channel UV scale applied to textures."),
    ("albedoTexture", "text", "", "Path to the albedo (base color) texture."),
    ("armTexture", "text", "", "Path to the packed AO/roughness/metalness texture."),
    ("normalTexture", "text", "", "Path to the tangent-space normal texture."),
    ("emissionTexture", "text", "", "Path to the emission texture."),
    (
        "sampler",
        "text",
        "",
        "String describing the sampler state. The string is using this format: '<filter>_<mode>', where <filter> is "
        "one of ['linear', 'point'/'nearest', 'aniso4', 'aniso8', 'aniso16'] and <mode> is one of ['clamp', "
        "'wrap'/'repeat', 'mirror', 'mirror-once', 'border']. For example, 'linear_wrap' or 'aniso16_mirror'. The "
        "special value 'default_sampler' can be used to request the default sampler state (linear_wrap).",
    ),
]


@dataclass(frozen=True)
class Guarded:
    kind: object
    variant: object
    message: str


PRIMITIVE_ONLY = "InstanceAsset is not of type EInstanceType::Primitive"
DYNAMIC_MESH_ONLY = "InstanceAsset is not of type EInstanceType::DynamicMesh"
GUARD_NOTE = " Raises RuntimeError if the object's 'type' does not match this property."

INSTANCE_PROPERTIES = [
    ("uuid", "u64", U64_MAX, "Unique identifier of the instance."),
    ("name", "text", "", "Human-readable name of the instance."),
    ("position", sdk.float3, (0.0, 0.0, 0.0), "World-space position of the instance."),
    ("rotation", sdk.quaternion, (0.0, 0.0, 0.0, 1.0), "World-space rotation of the instance."),
    ("scale", sdk.float3, (1.0, 1.0, 1.0), "World-space scale of the instance."),
    ("type", sdk.EInstanceType, sdk.EInstanceType.Mesh, "Kind of instance; selects which type-specific fields are valid."),
    (
        "primitive_type",
        Guarded(sdk.EPrimitiveType, sdk.EInstanceType.Primitive, PRIMITIVE_ONLY),
        sdk.EPrimitiveType.Plane,
        "Shape of the 3D primitive." + GUARD_NOTE,
    ),
    ("mesh_uri", "text", "", "Path to the mesh file. Valid only when type == EInstanceType.Mesh."),
    ("subscene_uri", "text", "", "Path to the referenced scene file. Valid only when type == EInstanceType.SubScene."),
    (
        "dynamicMesh_numVertices",
        Guarded("u32", sdk.EInstanceType.DynamicMesh, DYNAMIC_MESH_ONLY),
        0,
        "Number of vertices in the dynamic mesh buffer." + GUARD_NOTE,
    ),
    (
        "dynamicMesh_numTriangles",
        Guarded("u32", sdk.EInstanceType.DynamicMesh, DYNAMIC_MESH_ONLY),
        0,
        "Number of triangles in the dynamic mesh buffer." + GUARD_NOTE,
    ),
    (
        "dynamicMesh_dynamicConnectivity",
        Guarded("bool", sdk.EInstanceType.DynamicMesh, DYNAMIC_MESH_ONLY),
        False,
        "If True, the dynamic mesh connectivity (triangle indices) can change at runtime, it's used for surfaces that "
        "are remeshed every frame. if False, it is fixed and only vertex data can change." + GUARD_NOTE,
    ),
    (
        "matOverride",
        sdk.MaterialAsset,
        None,
        "Per-instance material override. Only fields whose 'properties' bit is set replace the asset's defaults.",
    ),
    ("enabled", "bool", True, "If False, the instance is excluded from rendering."),
    ("smooth", "bool", False, "If True, generate smooth shading normals on import."),
    ("convertAxis", "bool", False, "If True, convert from Z-up source data to the engine's Y-up convention on import."),
]

CAMERA_PROPERTIES = [
    ("uuid", "u64", U64_MAX, "Unique identifier of the camera asset."),
    ("position", sdk.float3, (0.0, 0.0, 0.0), "World-space position of the camera."),
    ("rotation", sdk.quaternion, (0.0, 0.0, 0.0, 1.0), "World-space rotation of the camera."),
    ("resolution", sdk.uint2, (256, 256), "Output image resolution in pixels (width, height)."),
    ("nearPlane", "f32", f32(0.1), "Near clipping plane distance."),
    ("farPlane", "f32", 100.0, "Far clipping plane distance."),
    ("spp", "u32", 1, "Samples per pixel for path-traced rendering."),
    ("denoise", "bool", False, "If True, run the denoiser on the rendered output."),
    ("antiAliasing", sdk.EAntiAliasing, sdk.EAntiAliasing.Off, "Post-process anti-aliasing technique."),
    ("cameraProfileURI", "text", "", "URI of the camera profile asset file referenced by this camera."),
]

LIGHT_FIELD_PROPERTIES = [
    ("uuid", "u64", U64_MAX, "Unique identifier of the light field asset."),
    ("type", sdk.ELightFieldType, sdk.ELightFieldType.GaussianField, "Underlying representation of the light field."),
    ("position", sdk.float3, (0.0, 0.0, 0.0), "World-space position of the light field."),
    ("rotation", sdk.quaternion, (0.0, 0.0, 0.0, 1.0), "World-space rotation of the light field."),
    ("scale", sdk.float3, (1.0, 1.0, 1.0), "World-space scale of the light field."),
    ("tint", sdk.float3, (1.0, 1.0, 1.0), "RGB tint multiplied with the light field radiance."),
    ("uri", "text", "", "Path to the light field data file."),
]

# class, its properties
RECORDS = [
    (sdk.MaterialAsset, MATERIAL_PROPERTIES),
    (sdk.InstanceAsset, INSTANCE_PROPERTIES),
    (sdk.CameraAsset, CAMERA_PROPERTIES),
    (sdk.LightFieldAsset, LIGHT_FIELD_PROPERTIES),
]


def rows(kinds=None, guarded=False):
    """(class, property, kind, default) for every plain property, or every guarded one, optionally
    of the given kinds only (for guarded ones: of the kind they read)."""
    out = []
    for cls, table in RECORDS:
        for name, kind, default, _doc in table:
            if isinstance(kind, Guarded) != guarded:
                continue
            if kinds is None or kinds(kind.kind if guarded else kind):
                out.append((cls, name, kind, default))
    return out


def row_id(row):
    return f"{row[0].__name__}.{row[1]}"


def is_enum(kind):
    return isinstance(kind, type) and hasattr(kind, "__members__")


def is_view(kind):
    """A value class: the live views with components."""
    return kind in VALUE_CLASSES
