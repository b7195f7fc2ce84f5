"""What the asset-class tests share: the property tables of every record class and small helpers.

Each table row is (property, kind, default, doc). A kind is one of the strings "u32", "u64",
"f32", "bool" and "text", an enumeration class, a value class (a live view) or a record class
(a live view too).
"""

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

# class, its plain (unguarded) properties in registration order
RECORDS = [
    (sdk.MaterialAsset, MATERIAL_PROPERTIES),
]


def rows(kinds=None):
    """(class, property, kind, default) for every plain property, optionally of the given kinds only."""
    out = []
    for cls, table in RECORDS:
        for name, kind, default, _doc in table:
            if kinds is None or kinds(kind):
                out.append((cls, name, kind, default))
    return out


def row_id(row):
    return f"{row[0].__name__}.{row[1]}"


def is_enum(kind):
    return isinstance(kind, type) and hasattr(kind, "__members__")


def is_view(kind):
    return isinstance(kind, type) and not is_enum(kind)
