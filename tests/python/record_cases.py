"""What the asset-class tests share: the property tables of every record class and small helpers.

Each table row is (property, kind, default, doc), in registration order. A kind is one of the
strings "u32", "u64", "f32", "bool" and "text", an enumeration class, a value class (a live
view), a record class (a live view too; its default is None here) or a Guarded kind (a
variant accessor that checks the record's discriminant; its default is what it reads once the
discriminant matches). An enumeration field whose default is a NoMember cannot be read until a
member is stored.
"""

from dataclasses import dataclass

import struct
import threading

import qel_py_sdk as sdk

U64_MAX = 2**64 - 1
NOT_STARTED = "Qel Python SDK: The SDK is not started, call startup() first."
STILL_ALLOCATED = "Qel Python SDK: Memory is still allocated at shutdown, release every SDK object first."


def f32(value):
    """The value a 32-bit float field holds, as the double Python reads back."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def write(folder, name, text):
    """Writes `text` as UTF-8 to the file `name` in `folder`; returns its path as a str."""
    path = folder / name
    path.write_text(text, encoding="utf-8")
    return str(path)


# The deepest nesting of arrays and objects the JSON readers accept, and their refusal of more.
JSON_MAX_DEPTH = 512
TOO_DEEP = "The document is nested deeper than 512 levels."


def nested_json(key, depth, closed=True):
    """A root object whose member `key` holds depth - 1 nested arrays: `depth` levels in all.
    Unclosed, every bracket is left open."""
    text = f'{{"{key}":' + "[" * (depth - 1)
    return text + "]" * (depth - 1) + "}" if closed else text


def run_in_threads(work, count):
    """Runs work(i) for i in range(count), each on a threading.Thread of its own, all started
    together; returns the results in order and raises the first exception a thread raised."""
    results, errors = [None] * count, []

    def run(i):
        try:
            results[i] = work(i)
        except BaseException as error:  # handed to the calling thread
            errors.append(error)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
    return results


def members(cls):
    """The members of an enumeration as (name, value, doc), in registration order."""
    return [(m.name, m.value, m.__doc__) for m in cls.__members__.values()]


def components(value):
    return tuple(value)


def plain(value):
    """A property value in a comparable form: value types as tuples, everything else as it is."""
    if isinstance(value, (sdk.uint2, sdk.uint3, sdk.uint4, sdk.float2, sdk.float3, sdk.float4, sdk.quaternion)):
        return tuple(value)
    return value


VALUE_CLASSES = (sdk.uint2, sdk.float2, sdk.float3, sdk.float4, sdk.quaternion)


def of_type(cls, kind, values):
    """A new record of `cls` whose `type` is `kind`, with the properties `values` (name: value) set."""
    record = cls()
    record.type = kind
    for name, value in values.items():
        setattr(record, name, value)
    return record


def read_back(record, values):
    """The properties named in `values` as `record` reads them, and `values`, both in plain form."""
    return {name: plain(getattr(record, name)) for name in values}, {name: plain(v) for name, v in values.items()}


def check_type_change(cls, table, written, other):
    """For a record whose types share their storage; `table` maps each type to (values other than
    the defaults, the defaults) of its own properties. Assigning the same type keeps what was
    written; another type reads its defaults, and so does the first type once assigned again."""
    record = of_type(cls, written, table[written][0])
    record.type = written
    read, expected = read_back(record, table[written][0])
    assert read == expected
    record.type = other
    read, expected = read_back(record, table[other][1])
    assert read == expected
    record.type = written
    read, expected = read_back(record, table[written][1])
    assert read == expected

MATERIAL_PROPERTIES = [
    ("opacity", sdk.EMaterialOpacity, sdk.EMaterialOpacity.Opaque, "Opacity mode (opaque or transparent)."),
    ("clipping", sdk.EMaterialClipping, sdk.EMaterialClipping.Off, "Alpha clipping mode."),
    ("sidedness", sdk.EMaterialSidedness, sdk.EMaterialSidedness.Single, "Face culling mode."),
    ("normalMode", sdk.ENormalMode, sdk.ENormalMode.Flip, "Back-face normal handling mode."),
    ("features", sdk.EMaterialFeatures, sdk.EMaterialFeatures.Standard,
     "Optional shading feature set (e.g. anisotropy)."),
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
    discriminant: str = "type"


@dataclass(frozen=True)
class NoMember:
    """The default of an enumeration field that holds a number none of its members has."""
    number: int


PRIMITIVE_ONLY = "InstanceAsset is not of type EInstanceType::Primitive"
DYNAMIC_MESH_ONLY = "InstanceAsset is not of type EInstanceType::DynamicMesh"
MESH_ONLY = "InstanceAsset is not of type EInstanceType::Mesh"
SUBSCENE_ONLY = "InstanceAsset is not of type EInstanceType::SubScene"
GUARD_NOTE = " Raises RuntimeError if the object's 'type' does not match this property."

INSTANCE_PROPERTIES = [
    ("uuid", "u64", U64_MAX, "Unique identifier of the instance."),
    ("name", "text", "", "Human-readable name of the instance."),
    ("position", sdk.float3, (0.0, 0.0, 0.0), "World-space position of the instance."),
    ("rotation", sdk.quaternion, (0.0, 0.0, 0.0, 1.0), "World-space rotation of the instance."),
    ("scale", sdk.float3, (1.0, 1.0, 1.0), "World-space scale of the instance."),
    ("type", sdk.EInstanceType, sdk.EInstanceType.Mesh,
     "Kind of instance; selects which type-specific fields are valid."),
    (
        "primitive_type",
        Guarded(sdk.EPrimitiveType, sdk.EInstanceType.Primitive, PRIMITIVE_ONLY),
        sdk.EPrimitiveType.Plane,
        "Shape of the 3D primitive." + GUARD_NOTE,
    ),
    ("mesh_uri", Guarded("text", sdk.EInstanceType.Mesh, MESH_ONLY), "", "Path to the mesh file." + GUARD_NOTE),
    (
        "subscene_uri",
        Guarded("text", sdk.EInstanceType.SubScene, SUBSCENE_ONLY),
        "",
        "Path to the referenced scene file." + GUARD_NOTE,
    ),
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
    (
        "enabled",
        "bool",
        True,
        "If False, the instance is meant to be left out of rendering. Scene files neither write nor read this flag: "
        "an instance read from a file is enabled, and the renderer loads scenes from files only, so it draws a "
        "disabled instance all the same; export_scene_file warns when it writes one.",
    ),
    ("smooth", "bool", False, "If True, generate smooth shading normals on import."),
    ("convertAxis", "bool", False, "If True, convert from Z-up source data to the engine's Y-up convention on import."),
]

CAMERA_PROPERTIES = [
    ("uuid", "u64", U64_MAX, "Unique identifier of the camera asset."),
    ("position", sdk.float3, (0.0, 0.0, 0.0), "World-space position of the camera."),
    ("rotation", sdk.quaternion, (0.0, 0.0, 0.0, 1.0), "World-space rotation of the camera."),
    ("resolution", sdk.uint2, (256, 256), "Output image resolution in pixels (width, height)."),
    ("nearPlane", "f32", f32(0.1),
     "Near clipping plane distance, in meters along the view. The renderer packs it as a half float: values "
     "below 2^-14 (6.1035e-05, the smallest normal half), 0 and negative ones included, are drawn at 2^-14 with"
     " a warning naming the camera and both values. The raster modes tell two surfaces at view depth z apart "
     "when they are at least about 1e-7 x z^2 / nearPlane apart: keep it as large as the scene allows "
     "(docs/python.md, Clip planes and depth resolution)."),
    ("farPlane", "f32", 100.0,
     "Far clipping plane distance, in meters along the view. The renderer packs it as a half float: values "
     "above 65504 (the largest finite half) are drawn at 65504, and a far plane not above the near plane (as "
     "halves) leaves the camera drawing only the background, each with a warning naming the camera and the "
     "values."),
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

DEFAULT_FOCAL_LENGTH = 20.784610748291016  # 24 / (2 tan(pi / 6)) in single precision

CAMERA_PROFILE_RECORDS = [
    (sdk.LensOpticalData, [
        ("focalLength", "f32", DEFAULT_FOCAL_LENGTH, "Focal length, in millimeters."),
    ]),
    (sdk.LensDistortionData, [
        ("k1", "f32", 0.0, "Radial lens distortion coefficient k1."),
        ("k2", "f32", 0.0, "Radial lens distortion coefficient k2."),
        ("k3", "f32", 0.0, "Radial lens distortion coefficient k3."),
    ]),
    (sdk.ChromaticAberrationData, [
        ("lateralRScale", "f32", 0.0, "Lateral chromatic aberration scale for the red channel."),
        ("lateralBScale", "f32", 0.0, "Lateral chromatic aberration scale for the blue channel."),
    ]),
    (sdk.LensVignetteData, [
        ("tint", sdk.float3, (1.0, 1.0, 1.0),
         "Vignette chromatic tint color (RGB). Realistic values are close to cyan."),
        ("strength", "f32", 0.0, "Controls the strength vignette effect."),
        ("k1", "f32", 0.0, "Achromatic barrel occlusion, radial polynomial coefficient 1."),
        ("k2", "f32", 0.0, "Achromatic barrel occlusion, radial polynomial coefficient 2."),
    ]),
    (sdk.LensApertureData, [
        ("apertureFStops", "f32", 4.0,
         "Aperture in f-stops, the ratio of the focal length to the entrance pupil diameter."),
    ]),
    (sdk.LensData, [
        ("optical", sdk.LensOpticalData, None, "Optical parameters of the lens system."),
        ("distortion", sdk.LensDistortionData, None, "Lens distortion settings."),
        ("chromaticAberration", sdk.ChromaticAberrationData, None, "Chromatic aberration settings."),
        ("vignette", sdk.LensVignetteData, None, "Vignetting settings."),
        ("aperture", sdk.LensApertureData, None, "Aperture settings."),
    ]),
    (sdk.SensorExposureData, [
        ("iso", "f32", 32000.0, "Shot sensitivity, in ISO. 0 disables the sensor noise simulation."),
        ("minISO", "f32", 50.0, "Lowest selectable sensitivity of the body."),
        ("maxISO", "f32", 51200.0, "Highest selectable sensitivity of the body."),
        ("shutterSpeed", "f32", 0.0416666679084301, "Time the sensor integrates light for, in seconds."),
        ("exposureCompensation", "f32", 0.0,
         "Stop offset applied on top of the physical exposure, positive values brighten the image."),
    ]),
    (sdk.SensorNoiseData, [
        ("baseISO", "f32", 100.0, "Lowest native sensitivity of the sensor, anchors the noise model."),
        ("strength", "f32", 0.0, "Artistic scale on the physical noise amplitude."),
    ]),
    (sdk.SensorData, [
        ("sensorHeight", "f32", 24.0, "Physical sensor height, in millimeters."),
        ("sensorResolutionY", "u32", 1440, "Vertical resolution of the sensor."),
        ("exposure", sdk.SensorExposureData, None, "Exposure settings."),
        ("noise", sdk.SensorNoiseData, None, "Noise model settings."),
    ]),
    (sdk.ColorManagementData, [
        ("toneMapper", sdk.EToneMapper, sdk.EToneMapper.Off, "Tone mapping operator applied to the final image."),
        ("lutURI", "text", "", "Look up table to be used for tone mapping and grading."),
    ]),
    (sdk.CameraProfileAsset, [
        ("lens", sdk.LensData, None, "Lens optical settings."),
        ("sensor", sdk.SensorData, None, "Sensor settings."),
        ("colorManagement", sdk.ColorManagementData, None, "Color management settings."),
    ]),
]


def light_guard(kind):
    return Guarded(None, getattr(sdk.ELightType, kind), f"LightAsset is not of type ELightType::{kind}")


def light_row(name, kind, guard, default, sentence):
    return (name, Guarded(kind, guard.variant, guard.message), default, sentence + GUARD_NOTE)


DIRECTIONAL, POINT, SPOT, AREA = (light_guard(k) for k in ("Directional", "Point", "Spot", "Area"))

# Read right after `type` is set on a new light: every position is the directional (0, 1, 0).
LIGHT_PROPERTIES = [
    ("uuid", "u64", U64_MAX, "Unique identifier of the light asset."),
    ("type", sdk.ELightType, NoMember(4), "Kind of light; determines which type-specific accessors are valid."),
    ("color", sdk.float3, (1.0, 1.0, 1.0), "Linear RGB color of the light."),
    ("intensity", "f32", 1.0,
     "Intensity of the light. The renderer lights with color x intensity as given, whatever 'unit' says: "
     "irradiance color x intensity for a directional light, color x intensity / d^2 at distance d for a point "
     "or spot light."),
    ("unit", sdk.ELightUnit, sdk.ELightUnit.Lux,
     "Photometric unit the intensity is stated in, kept with the scene for its authors. The renderer converts "
     "nothing: every unit gives the same image (a 1,000 lm point light lights as a 1,000 cd one)."),
    ("shadow", "bool", True, "If True, this light casts shadows."),
    light_row("directional_direction", sdk.float3, DIRECTIONAL, (0.0, 1.0, 0.0),
              "World-space direction the directional light points along."),
    light_row("spot_position", sdk.float3, SPOT, (0.0, 1.0, 0.0), "World-space position of the spot light."),
    light_row("spot_range", "f32", SPOT, 0.0, "Maximum distance over which the spot light affects geometry."),
    light_row("spot_direction", sdk.float3, SPOT, (0.0, 0.0, 0.0), "World-space direction the spot light points along."),
    light_row("spot_outerAngle", "f32", SPOT, 0.0, "Outer cone half-angle, in degrees."),
    light_row("spot_innerAngle", "f32", SPOT, 0.0,
              "Inner cone half-angle, in degrees, where the light is at full intensity."),
    light_row("point_position", sdk.float3, POINT, (0.0, 1.0, 0.0), "World-space position of the point light."),
    light_row("point_range", "f32", POINT, 0.0, "Maximum distance over which the point light affects geometry."),
    light_row("area_position", sdk.float3, AREA, (0.0, 1.0, 0.0), "World-space position of the area light."),
    light_row("area_rotation", sdk.quaternion, AREA, (0.0, 0.0, 0.0, 0.0), "World-space rotation of the area light."),
    light_row("area_range", "f32", AREA, 0.0, "Maximum distance over which the area light affects geometry."),
    light_row("area_shape", sdk.EAreaShape, AREA, sdk.EAreaShape.Rectangle, "Shape of the area light emitter."),
]

BOX_ONLY = "EnvironmentMapAsset is not of type EEnvMapParallax::Box"


def box(kind):
    return Guarded(kind, sdk.EEnvMapParallax.Box, BOX_ONLY, "parallax")


ENVIRONMENT_MAP_PROPERTIES = [
    ("uuid", "u64", U64_MAX, "Unique identifier of the environment map asset."),
    ("layout", sdk.EEnvMapLayout, sdk.EEnvMapLayout.LongLat, "Pixel layout of the source texture."),
    ("multiplier", "f32", 1.0, "Scalar multiplier applied to the environment radiance."),
    ("tint", sdk.float3, (1.0, 1.0, 1.0), "RGB tint multiplied with the environment radiance."),
    ("rotation", "f32", 0.0, "Rotation around the world up axis, in degrees."),
    ("parallax", sdk.EEnvMapParallax, sdk.EEnvMapParallax.Off, "Parallax mode of the environment map."),
    ("parallax_box_extent", box(sdk.float3), (0.0, 0.0, 0.0), "Extent of the parallax correction box, in world units."),
    ("parallax_box_capture_origin", box(sdk.float3), (0.0, 0.0, 0.0),
     "Local-space position from which the environment map was captured."),
    ("parallax_box_world_position", box(sdk.float3), (0.0, 0.0, 0.0),
     "World-space center of the parallax correction box."),
    ("texture", "text", "", "Path to the environment map texture file."),
]

# class, its properties
RECORDS = [
    (sdk.MaterialAsset, MATERIAL_PROPERTIES),
    (sdk.InstanceAsset, INSTANCE_PROPERTIES),
    *CAMERA_PROFILE_RECORDS,
    (sdk.CameraAsset, CAMERA_PROPERTIES),
    (sdk.LightAsset, LIGHT_PROPERTIES),
    (sdk.EnvironmentMapAsset, ENVIRONMENT_MAP_PROPERTIES),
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


def python_type(kind):
    """The Python type a property of this kind reads as."""
    return {"u32": int, "u64": int, "f32": float, "bool": bool, "text": str}.get(kind, kind)
