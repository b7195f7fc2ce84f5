"""
Qel SDK Python bindings for authoring and serializing scene assets. Its records and file functions work from any thread; its 'startup' and 'shutdown' only from the thread that called 'startup'. Errors: a wrong argument type raises TypeError, an index out of range IndexError; a startup or shutdown from another thread and a shutdown while records are still alive raise RuntimeError with the reason, where a second startup or a shutdown without startup only logs. File functions: import_scene_file and import_camera_profile_file return True, or False with one logged line naming the file and the reason (a file that cannot be read or is not JSON), and log a warning for each part of the file they cannot use; export_scene_file and export_camera_profile_file return None and write the file whole or not at all: a file that cannot be written raises OSError naming the path (FileNotFoundError for a folder that does not exist, NotADirectoryError, IsADirectoryError, PermissionError), a NaN or infinity ValueError; a path with a NUL raises ValueError. The log lines '[LEVEL][Category] text' go to the process's standard output (file descriptor 1, not Python's sys.stdout); set_log_flags selects this module's levels. See the error model in docs/python.md.
"""

from collections.abc import Iterator
import enum
from typing import Never, NoReturn, overload


__version__: str

class uint2:
    """Two-component unsigned integer vector (x, y)."""

    @overload
    def __init__(self) -> None:
        """Construct a zero-initialized uint2."""

    @overload
    def __init__(self, x: int, y: int) -> None:
        """Construct a uint2 from explicit components."""

    @property
    def x(self) -> int:
        """X component."""

    @x.setter
    def x(self, arg: int, /) -> None: ...

    @property
    def y(self) -> int:
        """Y component."""

    @y.setter
    def y(self, arg: int, /) -> None: ...

    def __repr__(self) -> str: ...

    def __len__(self) -> int: ...

    def __getitem__(self, arg: int, /) -> int: ...

    def __iter__(self) -> Iterator[int]: ...

    def __setitem__(self, arg0: int, arg1: int, /) -> None: ...

class uint3:
    """Three-component unsigned integer vector (x, y, z)."""

    @overload
    def __init__(self) -> None:
        """Construct a zero-initialized uint3."""

    @overload
    def __init__(self, x: int, y: int, z: int) -> None:
        """Construct a uint3 from explicit components."""

    @property
    def x(self) -> int:
        """X component."""

    @x.setter
    def x(self, arg: int, /) -> None: ...

    @property
    def y(self) -> int:
        """Y component."""

    @y.setter
    def y(self, arg: int, /) -> None: ...

    @property
    def z(self) -> int:
        """Z component."""

    @z.setter
    def z(self, arg: int, /) -> None: ...

    def __repr__(self) -> str: ...

    def __len__(self) -> int: ...

    def __getitem__(self, arg: int, /) -> int: ...

    def __iter__(self) -> Iterator[int]: ...

    def __setitem__(self, arg0: int, arg1: int, /) -> None: ...

class uint4:
    """Four-component unsigned integer vector (x, y, z, w)."""

    @overload
    def __init__(self) -> None:
        """Construct a zero-initialized uint4."""

    @overload
    def __init__(self, x: int, y: int, z: int, w: int) -> None:
        """Construct a uint4 from explicit components."""

    @property
    def x(self) -> int:
        """X component."""

    @x.setter
    def x(self, arg: int, /) -> None: ...

    @property
    def y(self) -> int:
        """Y component."""

    @y.setter
    def y(self, arg: int, /) -> None: ...

    @property
    def z(self) -> int:
        """Z component."""

    @z.setter
    def z(self, arg: int, /) -> None: ...

    @property
    def w(self) -> int:
        """W component."""

    @w.setter
    def w(self, arg: int, /) -> None: ...

    def __repr__(self) -> str: ...

    def __len__(self) -> int: ...

    def __getitem__(self, arg: int, /) -> int: ...

    def __iter__(self) -> Iterator[int]: ...

    def __setitem__(self, arg0: int, arg1: int, /) -> None: ...

class float2:
    """Two-component single-precision float vector (x, y)."""

    @overload
    def __init__(self) -> None:
        """Construct a zero-initialized float2."""

    @overload
    def __init__(self, x: float, y: float) -> None:
        """Construct a float2 from explicit components."""

    @property
    def x(self) -> float:
        """X component."""

    @x.setter
    def x(self, arg: float, /) -> None: ...

    @property
    def y(self) -> float:
        """Y component."""

    @y.setter
    def y(self, arg: float, /) -> None: ...

    def __repr__(self) -> str: ...

    def __len__(self) -> int: ...

    def __getitem__(self, arg: int, /) -> float: ...

    def __iter__(self) -> Iterator[float]: ...

    def __setitem__(self, arg0: int, arg1: float, /) -> None: ...

class float3:
    """Three-component single-precision float vector (x, y, z)."""

    @overload
    def __init__(self) -> None:
        """Construct a zero-initialized float3."""

    @overload
    def __init__(self, x: float, y: float, z: float) -> None:
        """Construct a float3 from explicit components."""

    @property
    def x(self) -> float:
        """X component."""

    @x.setter
    def x(self, arg: float, /) -> None: ...

    @property
    def y(self) -> float:
        """Y component."""

    @y.setter
    def y(self, arg: float, /) -> None: ...

    @property
    def z(self) -> float:
        """Z component."""

    @z.setter
    def z(self, arg: float, /) -> None: ...

    def __repr__(self) -> str: ...

    def __len__(self) -> int: ...

    def __getitem__(self, arg: int, /) -> float: ...

    def __iter__(self) -> Iterator[float]: ...

    def __setitem__(self, arg0: int, arg1: float, /) -> None: ...

class float4:
    """Four-component single-precision float vector (x, y, z, w)."""

    @overload
    def __init__(self) -> None:
        """Construct a zero-initialized float4."""

    @overload
    def __init__(self, x: float, y: float, z: float, w: float) -> None:
        """Construct a float4 from explicit components."""

    @property
    def x(self) -> float:
        """X component."""

    @x.setter
    def x(self, arg: float, /) -> None: ...

    @property
    def y(self) -> float:
        """Y component."""

    @y.setter
    def y(self, arg: float, /) -> None: ...

    @property
    def z(self) -> float:
        """Z component."""

    @z.setter
    def z(self, arg: float, /) -> None: ...

    @property
    def w(self) -> float:
        """W component."""

    @w.setter
    def w(self, arg: float, /) -> None: ...

    def __repr__(self) -> str: ...

    def __len__(self) -> int: ...

    def __getitem__(self, arg: int, /) -> float: ...

    def __iter__(self) -> Iterator[float]: ...

    def __setitem__(self, arg0: int, arg1: float, /) -> None: ...

class quaternion:
    """Quaternion stored as (x, y, z, w) with w as the scalar component."""

    @overload
    def __init__(self) -> None:
        """Construct the identity quaternion (0, 0, 0, 1)."""

    @overload
    def __init__(self, x: float, y: float, z: float, w: float) -> None:
        """Construct a quaternion from explicit components."""

    @property
    def x(self) -> float:
        """X component (imaginary i)."""

    @x.setter
    def x(self, arg: float, /) -> None: ...

    @property
    def y(self) -> float:
        """Y component (imaginary j)."""

    @y.setter
    def y(self, arg: float, /) -> None: ...

    @property
    def z(self) -> float:
        """Z component (imaginary k)."""

    @z.setter
    def z(self, arg: float, /) -> None: ...

    @property
    def w(self) -> float:
        """W component (scalar / real)."""

    @w.setter
    def w(self, arg: float, /) -> None: ...

    def __repr__(self) -> str: ...

    def __len__(self) -> int: ...

    def __getitem__(self, arg: int, /) -> float: ...

    def __iter__(self) -> Iterator[float]: ...

    def __setitem__(self, arg0: int, arg1: float, /) -> None: ...

def float3_z_up_to_y_up_a(v: float3) -> float3:
    """
    Convert a float3 from a Z-up coordinate system to the Y-up (variant A) convention.
    """

def float3_y_up_a_to_z_up(v: float3) -> float3:
    """
    Convert a float3 from the Y-up (variant A) convention to a Z-up coordinate system.
    """

def quaternion_z_up_to_y_up_a(q: quaternion) -> quaternion:
    """
    Convert a quaternion from a Z-up coordinate system to the Y-up (variant A) convention.
    """

def quaternion_y_up_a_to_z_up(q: quaternion) -> quaternion:
    """
    Convert a quaternion from the Y-up (variant A) convention to a Z-up coordinate system.
    """

def quaternion_wxyz_to_xyzw(q: quaternion) -> quaternion:
    """
    Reorder a quaternion stored as (w, x, y, z) into the (x, y, z, w) convention used by this SDK.
    """

def quaternion_xyzw_to_wxyz(q: quaternion) -> quaternion:
    """
    Reorder a quaternion stored as (x, y, z, w) into the (w, x, y, z) convention.
    """

def quaternion_conjugate(q: quaternion) -> quaternion:
    """Return the conjugate of a quaternion (negated imaginary part)."""

def quaternion_mul(a: quaternion, b: quaternion) -> quaternion:
    """Return the Hamilton product a * b of two quaternions."""

class EMaterialProperty(enum.IntFlag):
    """
    Bit flags identifying which fields of a MaterialAsset are explicitly set. Used by MaterialAsset.matOverride to mark which overrides should be applied.
    """

    Off = 0
    """No property is set."""

    Opacity = 1
    """The 'opacity' field is set."""

    Clipping = 2
    """The 'clipping' field is set."""

    Sidedness = 4
    """The 'sidedness' field is set."""

    NormalMode = 8
    """The 'normalMode' field is set."""

    Features = 16
    """The 'features' field is set."""

    AlbedoColor = 32
    """The 'albedoColor' field is set."""

    Emission = 64
    """The 'emission' field is set."""

    PerceptualRoughness = 128
    """The 'perceptualRoughness' field is set."""

    Metalness = 256
    """The 'metalness' field is set."""

    CutOffValue = 512
    """The 'cutOff' field is set."""

    Anisotropy = 1024
    """The 'anisotropy' field is set."""

    UVScale = 2048
    """The 'uvScale' field is set."""

    AlbedoTexture = 4096
    """The 'albedoTexture' field is set."""

    NormalTexture = 8192
    """The 'normalTexture' field is set."""

    ArmTexture = 16384
    """The 'armTexture' field is set."""

    EmissionTexture = 32768
    """The 'emissionTexture' field is set."""

    Sampler = 65536
    """The 'sampler' field is set."""

Off: EAntiAliasing = EAntiAliasing.Off

Opacity: EMaterialProperty = EMaterialProperty.Opacity

Clipping: EMaterialProperty = EMaterialProperty.Clipping

Sidedness: EMaterialProperty = EMaterialProperty.Sidedness

NormalMode: EMaterialProperty = EMaterialProperty.NormalMode

Features: EMaterialProperty = EMaterialProperty.Features

AlbedoColor: EMaterialProperty = EMaterialProperty.AlbedoColor

Emission: EMaterialProperty = EMaterialProperty.Emission

PerceptualRoughness: EMaterialProperty = EMaterialProperty.PerceptualRoughness

Metalness: EMaterialProperty = EMaterialProperty.Metalness

CutOffValue: EMaterialProperty = EMaterialProperty.CutOffValue

Anisotropy: EMaterialProperty = EMaterialProperty.Anisotropy

UVScale: EMaterialProperty = EMaterialProperty.UVScale

AlbedoTexture: EMaterialProperty = EMaterialProperty.AlbedoTexture

NormalTexture: EMaterialProperty = EMaterialProperty.NormalTexture

ArmTexture: EMaterialProperty = EMaterialProperty.ArmTexture

EmissionTexture: EMaterialProperty = EMaterialProperty.EmissionTexture

Sampler: EMaterialProperty = EMaterialProperty.Sampler

class EMaterialFeatures(enum.Enum):
    """Optional shading feature set enabled on a material."""

    Standard = 0
    """Standard PBR shading."""

    Anisotropy = 1
    """Standard PBR with anisotropic specular highlights."""

Standard: EMaterialFeatures = EMaterialFeatures.Standard

class EMaterialOpacity(enum.Enum):
    """Opacity mode used by a material."""

    Opaque = 0
    """Fully opaque surface."""

    Transparent = 1
    """Alpha-blended transparent surface."""

Opaque: EMaterialOpacity = EMaterialOpacity.Opaque

Transparent: EMaterialOpacity = EMaterialOpacity.Transparent

class EMaterialClipping(enum.Enum):
    """Alpha clipping mode used by a material."""

    Off = 0
    """No alpha clipping."""

    On = 1
    """Alpha test against 'cutOff'."""

On: EMaterialClipping = EMaterialClipping.On

class EMaterialSidedness(enum.Enum):
    """Face culling mode used by a material."""

    Single = 0
    """Render front faces only (back-face culling)."""

    Double = 1
    """Render both front and back faces."""

Single: EMaterialSidedness = EMaterialSidedness.Single

Double: EMaterialSidedness = EMaterialSidedness.Double

class ENormalMode(enum.Enum):
    """
    How shading normals on back faces are derived from the front-face normal.
    """

    Flip = 0
    """Flip the normal on back faces."""

    Mirror = 1
    """Mirror the normal across the geometric normal on back faces."""

    Off = 2
    """Do not modify the normal on back faces."""

Flip: ENormalMode = ENormalMode.Flip

Mirror: ENormalMode = ENormalMode.Mirror

class MaterialAsset:
    """
    A physically-based material description. When used as 'InstanceAsset.matOverride', only the fields whose 'EMaterialProperty' bit is set are applied.
    """

    def __init__(self) -> None:
        """Construct a default-initialized material asset."""

    def set_properties(self, flag: EMaterialProperty) -> None:
        """Enable the given EMaterialProperty flag in 'properties'."""

    def clear_properties(self, flag: EMaterialProperty) -> None:
        """Disable the given EMaterialProperty flag in 'properties'."""

    def has_properties(self, flag: EMaterialProperty) -> bool:
        """
        Return True if the given EMaterialProperty flag is set in 'properties'.
        """

    @property
    def opacity(self) -> EMaterialOpacity:
        """Opacity mode (opaque or transparent)."""

    @opacity.setter
    def opacity(self, arg: EMaterialOpacity, /) -> None: ...

    @property
    def clipping(self) -> EMaterialClipping:
        """Alpha clipping mode."""

    @clipping.setter
    def clipping(self, arg: EMaterialClipping, /) -> None: ...

    @property
    def sidedness(self) -> EMaterialSidedness:
        """Face culling mode."""

    @sidedness.setter
    def sidedness(self, arg: EMaterialSidedness, /) -> None: ...

    @property
    def normalMode(self) -> ENormalMode:
        """Back-face normal handling mode."""

    @normalMode.setter
    def normalMode(self, arg: ENormalMode, /) -> None: ...

    @property
    def features(self) -> EMaterialFeatures:
        """Optional shading feature set (e.g. anisotropy)."""

    @features.setter
    def features(self, arg: EMaterialFeatures, /) -> None: ...

    @property
    def albedoColor(self) -> float4:
        """Linear RGBA base color factor."""

    @albedoColor.setter
    def albedoColor(self, arg: float4, /) -> None: ...

    @property
    def emission(self) -> float3:
        """Linear RGB emissive radiance factor."""

    @emission.setter
    def emission(self, arg: float3, /) -> None: ...

    @property
    def perceptualRoughness(self) -> float:
        """Perceptual roughness in [0, 1]."""

    @perceptualRoughness.setter
    def perceptualRoughness(self, arg: float, /) -> None: ...

    @property
    def metalness(self) -> float:
        """Metalness in [0, 1]."""

    @metalness.setter
    def metalness(self, arg: float, /) -> None: ...

    @property
    def cutOff(self) -> float:
        """Alpha cutoff threshold used when clipping is enabled."""

    @cutOff.setter
    def cutOff(self, arg: float, /) -> None: ...

    @property
    def anisotropy(self) -> float:
        """Anisotropy factor in [-1, 1] when the Anisotropy feature is enabled."""

    @anisotropy.setter
    def anisotropy(self, arg: float, /) -> None: ...

    @property
    def uvScale(self) -> float2:
        """Per-channel UV scale applied to textures."""

    @uvScale.setter
    def uvScale(self, arg: float2, /) -> None: ...

    @property
    def albedoTexture(self) -> str:
        """Path to the albedo (base color) texture."""

    @albedoTexture.setter
    def albedoTexture(self, arg: str, /) -> None: ...

    @property
    def armTexture(self) -> str:
        """Path to the packed AO/roughness/metalness texture."""

    @armTexture.setter
    def armTexture(self, arg: str, /) -> None: ...

    @property
    def normalTexture(self) -> str:
        """Path to the tangent-space normal texture."""

    @normalTexture.setter
    def normalTexture(self, arg: str, /) -> None: ...

    @property
    def emissionTexture(self) -> str:
        """Path to the emission texture."""

    @emissionTexture.setter
    def emissionTexture(self, arg: str, /) -> None: ...

    @property
    def sampler(self) -> str:
        """
        String describing the sampler state. The string is using this format: '<filter>_<mode>', where <filter> is one of ['linear', 'point'/'nearest', 'aniso4', 'aniso8', 'aniso16'] and <mode> is one of ['clamp', 'wrap'/'repeat', 'mirror', 'mirror-once', 'border']. For example, 'linear_wrap' or 'aniso16_mirror'. The special value 'default_sampler' can be used to request the default sampler state (linear_wrap).
        """

    @sampler.setter
    def sampler(self, arg: str, /) -> None: ...

class EInstanceType(enum.Enum):
    """
    Kind of instance, which selects the active type-specific fields on InstanceAsset.
    """

    Primitive = 0
    """Built-in analytic primitive (sphere, box, ...)."""

    DynamicMesh = 1
    """Mesh whose vertex/index buffers are streamed in at runtime."""

    Mesh = 2
    """Mesh loaded from a file referenced by 'mesh_uri'."""

    SubScene = 3
    """Reference to another scene file via 'subscene_uri'."""

Primitive: EInstanceType = EInstanceType.Primitive

DynamicMesh: EInstanceType = EInstanceType.DynamicMesh

Mesh: EInstanceType = EInstanceType.Mesh

SubScene: EInstanceType = EInstanceType.SubScene

class EPrimitiveType(enum.Enum):
    """
    Built-in analytic primitive type. Every shape is centred on the instance's origin with y up; the sizes below are before the instance's scale, which multiplies them axis by axis.
    """

    Plane = 0
    """Square of side 1 in the xz plane (y = 0), facing +y."""

    Sphere = 1
    """Sphere of radius 1."""

    Cylinder = 2
    """Capped cylinder of radius 1 along y, 2 tall (y from -1 to 1)."""

    Capsule = 3
    """
    Capsule of radius 1 along y: a straight part 2 tall between two half-spheres, 4 tall in all (y from -2 to 2).
    """

    Box = 4
    """Cube of side 1 (-0.5 to 0.5 on each axis)."""

class InstanceAsset:
    """
    An instance placed in the scene. The active fields depend on 'type'; type-specific accessors raise RuntimeError when used on the wrong type.
    """

    def __init__(self) -> None:
        """Construct a default-initialized instance asset."""

    @property
    def uuid(self) -> int:
        """Unique identifier of the instance."""

    @uuid.setter
    def uuid(self, arg: int, /) -> None: ...

    @property
    def name(self) -> str:
        """Human-readable name of the instance."""

    @name.setter
    def name(self, arg: str, /) -> None: ...

    @property
    def position(self) -> float3:
        """World-space position of the instance."""

    @position.setter
    def position(self, arg: float3, /) -> None: ...

    @property
    def rotation(self) -> quaternion:
        """World-space rotation of the instance."""

    @rotation.setter
    def rotation(self, arg: quaternion, /) -> None: ...

    @property
    def scale(self) -> float3:
        """World-space scale of the instance."""

    @scale.setter
    def scale(self, arg: float3, /) -> None: ...

    @property
    def type(self) -> EInstanceType:
        """Kind of instance; selects which type-specific fields are valid."""

    @type.setter
    def type(self, arg: EInstanceType, /) -> None: ...

    @property
    def primitive_type(self) -> EPrimitiveType:
        """
        Shape of the 3D primitive. Raises RuntimeError if the object's 'type' does not match this property.
        """

    @primitive_type.setter
    def primitive_type(self, arg: EPrimitiveType, /) -> None: ...

    @property
    def mesh_uri(self) -> str:
        """
        Path to the mesh file. Raises RuntimeError if the object's 'type' does not match this property.
        """

    @mesh_uri.setter
    def mesh_uri(self, arg: str, /) -> None: ...

    @property
    def subscene_uri(self) -> str:
        """
        Path to the referenced scene file. Raises RuntimeError if the object's 'type' does not match this property.
        """

    @subscene_uri.setter
    def subscene_uri(self, arg: str, /) -> None: ...

    @property
    def dynamicMesh_numVertices(self) -> int:
        """
        Number of vertices in the dynamic mesh buffer. Raises RuntimeError if the object's 'type' does not match this property.
        """

    @dynamicMesh_numVertices.setter
    def dynamicMesh_numVertices(self, arg: int, /) -> None: ...

    @property
    def dynamicMesh_numTriangles(self) -> int:
        """
        Number of triangles in the dynamic mesh buffer. Raises RuntimeError if the object's 'type' does not match this property.
        """

    @dynamicMesh_numTriangles.setter
    def dynamicMesh_numTriangles(self, arg: int, /) -> None: ...

    @property
    def dynamicMesh_dynamicConnectivity(self) -> bool:
        """
        If True, the dynamic mesh connectivity (triangle indices) can change at runtime, it's used for surfaces that are remeshed every frame. if False, it is fixed and only vertex data can change. Raises RuntimeError if the object's 'type' does not match this property.
        """

    @dynamicMesh_dynamicConnectivity.setter
    def dynamicMesh_dynamicConnectivity(self, arg: bool, /) -> None: ...

    @property
    def matOverride(self) -> MaterialAsset:
        """
        Per-instance material override. Only fields whose 'properties' bit is set replace the asset's defaults.
        """

    @matOverride.setter
    def matOverride(self, arg: MaterialAsset, /) -> None: ...

    @property
    def enabled(self) -> bool:
        """
        If False, the instance is meant to be left out of rendering. Scene files neither write nor read this flag: an instance read from a file is enabled, and the renderer loads scenes from files only, so it draws a disabled instance all the same; export_scene_file warns when it writes one.
        """

    @enabled.setter
    def enabled(self, arg: bool, /) -> None: ...

    @property
    def smooth(self) -> bool:
        """If True, generate smooth shading normals on import."""

    @smooth.setter
    def smooth(self, arg: bool, /) -> None: ...

    @property
    def convertAxis(self) -> bool:
        """
        If True, convert from Z-up source data to the engine's Y-up convention on import.
        """

    @convertAxis.setter
    def convertAxis(self, arg: bool, /) -> None: ...

    def __repr__(self) -> str: ...

class EToneMapper(enum.Enum):
    """Tone mapping operator applied to the final image."""

    Off = 0
    """No tone mapping; output is linear HDR."""

    Reinhard = 1
    """Reinhard tone mapping operator."""

    Neutral = 2
    """Neutral tone mapping operator (follows the Khronos PBR Neutral curve)."""

    ACES_1_3 = 3
    """ACES 1.3 tone mapping operator."""

    LUT = 4
    """Use a Look Up Table for tone mapping and grading."""

Reinhard: EToneMapper = EToneMapper.Reinhard

Neutral: EToneMapper = EToneMapper.Neutral

ACES_1_3: EToneMapper = EToneMapper.ACES_1_3

LUT: EToneMapper = EToneMapper.LUT

class LensOpticalData:
    """Lens optical settings of the camera profile."""

    def __init__(self) -> None:
        """Construct default-initialized lens optical settings."""

    @property
    def focalLength(self) -> float:
        """Focal length, in millimeters."""

    @focalLength.setter
    def focalLength(self, arg: float, /) -> None: ...

class LensDistortionData:
    """Lens distortion (radial k1..k3)."""

    def __init__(self) -> None:
        """Construct default-initialized lens distortion settings."""

    @property
    def k1(self) -> float:
        """Radial lens distortion coefficient k1."""

    @k1.setter
    def k1(self, arg: float, /) -> None: ...

    @property
    def k2(self) -> float:
        """Radial lens distortion coefficient k2."""

    @k2.setter
    def k2(self, arg: float, /) -> None: ...

    @property
    def k3(self) -> float:
        """Radial lens distortion coefficient k3."""

    @k3.setter
    def k3(self, arg: float, /) -> None: ...

class ChromaticAberrationData:
    """Chromatic aberration settings of the lens."""

    def __init__(self) -> None:
        """Construct default-initialized chromatic aberration settings."""

    @property
    def lateralRScale(self) -> float:
        """Lateral chromatic aberration scale for the red channel."""

    @lateralRScale.setter
    def lateralRScale(self, arg: float, /) -> None: ...

    @property
    def lateralBScale(self) -> float:
        """Lateral chromatic aberration scale for the blue channel."""

    @lateralBScale.setter
    def lateralBScale(self, arg: float, /) -> None: ...

class LensVignetteData:
    """Vignetting settings of the lens."""

    def __init__(self) -> None:
        """Construct default-initialized vignetting settings."""

    @property
    def tint(self) -> float3:
        """
        Vignette chromatic tint color (RGB). Realistic values are close to cyan.
        """

    @tint.setter
    def tint(self, arg: float3, /) -> None: ...

    @property
    def strength(self) -> float:
        """Controls the strength vignette effect."""

    @strength.setter
    def strength(self, arg: float, /) -> None: ...

    @property
    def k1(self) -> float:
        """Achromatic barrel occlusion, radial polynomial coefficient 1."""

    @k1.setter
    def k1(self, arg: float, /) -> None: ...

    @property
    def k2(self) -> float:
        """Achromatic barrel occlusion, radial polynomial coefficient 2."""

    @k2.setter
    def k2(self, arg: float, /) -> None: ...

class LensApertureData:
    """Aperture settings of the lens."""

    def __init__(self) -> None:
        """Construct default-initialized aperture settings."""

    @property
    def apertureFStops(self) -> float:
        """
        Aperture in f-stops, the ratio of the focal length to the entrance pupil diameter.
        """

    @apertureFStops.setter
    def apertureFStops(self, arg: float, /) -> None: ...

class LensData:
    """Lens settings of the camera profile."""

    def __init__(self) -> None:
        """Construct default-initialized lens settings."""

    @property
    def optical(self) -> LensOpticalData:
        """Optical parameters of the lens system."""

    @optical.setter
    def optical(self, arg: LensOpticalData, /) -> None: ...

    @property
    def distortion(self) -> LensDistortionData:
        """Lens distortion settings."""

    @distortion.setter
    def distortion(self, arg: LensDistortionData, /) -> None: ...

    @property
    def chromaticAberration(self) -> ChromaticAberrationData:
        """Chromatic aberration settings."""

    @chromaticAberration.setter
    def chromaticAberration(self, arg: ChromaticAberrationData, /) -> None: ...

    @property
    def vignette(self) -> LensVignetteData:
        """Vignetting settings."""

    @vignette.setter
    def vignette(self, arg: LensVignetteData, /) -> None: ...

    @property
    def aperture(self) -> LensApertureData:
        """Aperture settings."""

    @aperture.setter
    def aperture(self, arg: LensApertureData, /) -> None: ...

class SensorExposureData:
    """Exposure settings of the sensor."""

    def __init__(self) -> None:
        """Construct default-initialized sensor exposure settings."""

    @property
    def iso(self) -> float:
        """Shot sensitivity, in ISO. 0 disables the sensor noise simulation."""

    @iso.setter
    def iso(self, arg: float, /) -> None: ...

    @property
    def minISO(self) -> float:
        """Lowest selectable sensitivity of the body."""

    @minISO.setter
    def minISO(self, arg: float, /) -> None: ...

    @property
    def maxISO(self) -> float:
        """Highest selectable sensitivity of the body."""

    @maxISO.setter
    def maxISO(self, arg: float, /) -> None: ...

    @property
    def shutterSpeed(self) -> float:
        """Time the sensor integrates light for, in seconds."""

    @shutterSpeed.setter
    def shutterSpeed(self, arg: float, /) -> None: ...

    @property
    def exposureCompensation(self) -> float:
        """
        Stop offset applied on top of the physical exposure, positive values brighten the image.
        """

    @exposureCompensation.setter
    def exposureCompensation(self, arg: float, /) -> None: ...

class SensorNoiseData:
    """Noise model settings of the sensor."""

    def __init__(self) -> None:
        """Construct default-initialized sensor noise settings."""

    @property
    def baseISO(self) -> float:
        """Lowest native sensitivity of the sensor, anchors the noise model."""

    @baseISO.setter
    def baseISO(self, arg: float, /) -> None: ...

    @property
    def strength(self) -> float:
        """Artistic scale on the physical noise amplitude."""

    @strength.setter
    def strength(self, arg: float, /) -> None: ...

class SensorData:
    """Sensor settings of the camera profile."""

    def __init__(self) -> None:
        """Construct default-initialized sensor settings."""

    @property
    def sensorHeight(self) -> float:
        """Physical sensor height, in millimeters."""

    @sensorHeight.setter
    def sensorHeight(self, arg: float, /) -> None: ...

    @property
    def sensorResolutionY(self) -> int:
        """Vertical resolution of the sensor."""

    @sensorResolutionY.setter
    def sensorResolutionY(self, arg: int, /) -> None: ...

    @property
    def exposure(self) -> SensorExposureData:
        """Exposure settings."""

    @exposure.setter
    def exposure(self, arg: SensorExposureData, /) -> None: ...

    @property
    def noise(self) -> SensorNoiseData:
        """Noise model settings."""

    @noise.setter
    def noise(self, arg: SensorNoiseData, /) -> None: ...

class ColorManagementData:
    """Color management settings of the camera profile."""

    def __init__(self) -> None:
        """Construct default-initialized color management settings."""

    @property
    def toneMapper(self) -> EToneMapper:
        """Tone mapping operator applied to the final image."""

    @toneMapper.setter
    def toneMapper(self, arg: EToneMapper, /) -> None: ...

    @property
    def lutURI(self) -> str:
        """Look up table to be used for tone mapping and grading."""

    @lutURI.setter
    def lutURI(self, arg: str, /) -> None: ...

class CameraProfileAsset:
    """Optical and imaging settings of a camera, stored as a reusable asset."""

    def __init__(self) -> None:
        """Construct a default-initialized camera profile asset."""

    @property
    def lens(self) -> LensData:
        """Lens optical settings."""

    @lens.setter
    def lens(self, arg: LensData, /) -> None: ...

    @property
    def sensor(self) -> SensorData:
        """Sensor settings."""

    @sensor.setter
    def sensor(self, arg: SensorData, /) -> None: ...

    @property
    def colorManagement(self) -> ColorManagementData:
        """Color management settings."""

    @colorManagement.setter
    def colorManagement(self, arg: ColorManagementData, /) -> None: ...

    def fov_y(self) -> float:
        """
        Vertical field of view, in radians, derived from the lens focal length and the sensor height.
        """

    def set_fov_y(self, fov_y: float) -> None:
        """
        Set the vertical field of view, in radians, by deriving the equivalent lens focal length for the profile's sensor height.
        """

    def __repr__(self) -> str: ...

def import_camera_profile_file(path: str, camera_profile: CameraProfileAsset) -> bool:
    """
    Load a JSON camera profile file from 'path' into the given CameraProfileAsset. Returns True on success.
    """

def export_camera_profile_file(path: str, camera_profile: CameraProfileAsset) -> None:
    """Serialize 'camera_profile' to JSON and write it to 'path'."""

class EAntiAliasing(enum.Enum):
    """Post-process anti-aliasing technique."""

    Off = 0
    """Anti-aliasing disabled."""

    FXAA = 1
    """Fast Approximate Anti-Aliasing."""

    SMAA = 2
    """Subpixel Morphological Anti-Aliasing."""

    MSAA_2X = 3
    """Multisample Anti-Aliasing, 2 samples per pixel."""

    MSAA_4X = 4
    """Multisample Anti-Aliasing, 4 samples per pixel."""

    MSAA_8X = 5
    """Multisample Anti-Aliasing, 8 samples per pixel."""

FXAA: EAntiAliasing = EAntiAliasing.FXAA

SMAA: EAntiAliasing = EAntiAliasing.SMAA

MSAA_2X: EAntiAliasing = EAntiAliasing.MSAA_2X

MSAA_4X: EAntiAliasing = EAntiAliasing.MSAA_4X

MSAA_8X: EAntiAliasing = EAntiAliasing.MSAA_8X

class CameraAsset:
    """
    A view of the scene defined by a transform, projection and a referenced camera profile.
    """

    def __init__(self) -> None:
        """Construct a default-initialized camera asset."""

    @property
    def uuid(self) -> int:
        """Unique identifier of the camera asset."""

    @uuid.setter
    def uuid(self, arg: int, /) -> None: ...

    @property
    def position(self) -> float3:
        """World-space position of the camera."""

    @position.setter
    def position(self, arg: float3, /) -> None: ...

    @property
    def rotation(self) -> quaternion:
        """World-space rotation of the camera."""

    @rotation.setter
    def rotation(self, arg: quaternion, /) -> None: ...

    @property
    def resolution(self) -> uint2:
        """Output image resolution in pixels (width, height)."""

    @resolution.setter
    def resolution(self, arg: uint2, /) -> None: ...

    @property
    def nearPlane(self) -> float:
        """
        Near clipping plane distance, in meters along the view. The renderer packs it as a half float: values below 2^-14 (6.1035e-05, the smallest normal half), 0 and negative ones included, are drawn at 2^-14 with a warning naming the camera and both values. The raster modes tell two surfaces at view depth z apart when they are at least about 1e-7 x z^2 / nearPlane apart: keep it as large as the scene allows (docs/python.md, Clip planes and depth resolution).
        """

    @nearPlane.setter
    def nearPlane(self, arg: float, /) -> None: ...

    @property
    def farPlane(self) -> float:
        """
        Far clipping plane distance, in meters along the view. The renderer packs it as a half float: values above 65504 (the largest finite half) are drawn at 65504, and a far plane not above the near plane (as halves) leaves the camera drawing only the background, each with a warning naming the camera and the values.
        """

    @farPlane.setter
    def farPlane(self, arg: float, /) -> None: ...

    @property
    def spp(self) -> int:
        """Samples per pixel for path-traced rendering."""

    @spp.setter
    def spp(self, arg: int, /) -> None: ...

    @property
    def denoise(self) -> bool:
        """If True, run the denoiser on the rendered output."""

    @denoise.setter
    def denoise(self, arg: bool, /) -> None: ...

    @property
    def antiAliasing(self) -> EAntiAliasing:
        """Post-process anti-aliasing technique."""

    @antiAliasing.setter
    def antiAliasing(self, arg: EAntiAliasing, /) -> None: ...

    @property
    def cameraProfileURI(self) -> str:
        """URI of the camera profile asset file referenced by this camera."""

    @cameraProfileURI.setter
    def cameraProfileURI(self, arg: str, /) -> None: ...

    def __repr__(self) -> str: ...

class ELightType(enum.Enum):
    """Kind of light source."""

    Directional = 0
    """Infinite directional light (e.g. sun)."""

    Point = 1
    """Omnidirectional point light."""

    Spot = 2
    """Spot light with inner/outer cone angles."""

    Area = 3
    """Area light with a shape and finite extent."""

class ELightUnit(enum.Enum):
    """
    Photometric unit a light's intensity is stated in; the renderer converts none (LightAsset.unit).
    """

    Lux = 0
    """Illuminance, lumens per square meter."""

    Lumen = 1
    """Luminous flux."""

    Candela = 2
    """Luminous intensity."""

    Nit = 3
    """Luminance, candela per square meter."""

    EV100 = 4
    """Exposure value at ISO 100."""

class EAreaShape(enum.Enum):
    """Shape of an area light."""

    Rectangle = 0
    """Rectangular emitter."""

    Sphere = 1
    """Spherical emitter."""

    Tube = 2
    """Tube/capsule emitter."""

    Disc = 3
    """Disc emitter."""

class LightAsset:
    """
    A scene light. The active fields depend on 'type'; type-specific accessors raise RuntimeError if used on the wrong type.
    """

    def __init__(self) -> None:
        """Construct a default-initialized light asset."""

    @property
    def uuid(self) -> int:
        """Unique identifier of the light asset."""

    @uuid.setter
    def uuid(self, arg: int, /) -> None: ...

    @property
    def type(self) -> ELightType:
        """Kind of light; determines which type-specific accessors are valid."""

    @type.setter
    def type(self, arg: ELightType, /) -> None: ...

    @property
    def color(self) -> float3:
        """Linear RGB color of the light."""

    @color.setter
    def color(self, arg: float3, /) -> None: ...

    @property
    def intensity(self) -> float:
        """
        Intensity of the light. The renderer lights with color x intensity as given, whatever 'unit' says: irradiance color x intensity for a directional light, color x intensity / d^2 at distance d for a point or spot light.
        """

    @intensity.setter
    def intensity(self, arg: float, /) -> None: ...

    @property
    def unit(self) -> ELightUnit:
        """
        Photometric unit the intensity is stated in, kept with the scene for its authors. The renderer converts nothing: every unit gives the same image (a 1,000 lm point light lights as a 1,000 cd one).
        """

    @unit.setter
    def unit(self, arg: ELightUnit, /) -> None: ...

    @property
    def shadow(self) -> bool:
        """If True, this light casts shadows."""

    @shadow.setter
    def shadow(self, arg: bool, /) -> None: ...

    @property
    def directional_direction(self) -> float3:
        """
        World-space direction the directional light points along. Raises RuntimeError if the object's 'type' does not match this property.
        """

    @directional_direction.setter
    def directional_direction(self, arg: float3, /) -> None: ...

    @property
    def spot_position(self) -> float3:
        """
        World-space position of the spot light. Raises RuntimeError if the object's 'type' does not match this property.
        """

    @spot_position.setter
    def spot_position(self, arg: float3, /) -> None: ...

    @property
    def spot_range(self) -> float:
        """
        Maximum distance over which the spot light affects geometry. Raises RuntimeError if the object's 'type' does not match this property.
        """

    @spot_range.setter
    def spot_range(self, arg: float, /) -> None: ...

    @property
    def spot_direction(self) -> float3:
        """
        World-space direction the spot light points along. Raises RuntimeError if the object's 'type' does not match this property.
        """

    @spot_direction.setter
    def spot_direction(self, arg: float3, /) -> None: ...

    @property
    def spot_outerAngle(self) -> float:
        """
        Outer cone half-angle, in degrees. Raises RuntimeError if the object's 'type' does not match this property.
        """

    @spot_outerAngle.setter
    def spot_outerAngle(self, arg: float, /) -> None: ...

    @property
    def spot_innerAngle(self) -> float:
        """
        Inner cone half-angle, in degrees, where the light is at full intensity. Raises RuntimeError if the object's 'type' does not match this property.
        """

    @spot_innerAngle.setter
    def spot_innerAngle(self, arg: float, /) -> None: ...

    @property
    def point_position(self) -> float3:
        """
        World-space position of the point light. Raises RuntimeError if the object's 'type' does not match this property.
        """

    @point_position.setter
    def point_position(self, arg: float3, /) -> None: ...

    @property
    def point_range(self) -> float:
        """
        Maximum distance over which the point light affects geometry. Raises RuntimeError if the object's 'type' does not match this property.
        """

    @point_range.setter
    def point_range(self, arg: float, /) -> None: ...

    @property
    def area_position(self) -> float3:
        """
        World-space position of the area light. Raises RuntimeError if the object's 'type' does not match this property.
        """

    @area_position.setter
    def area_position(self, arg: float3, /) -> None: ...

    @property
    def area_rotation(self) -> quaternion:
        """
        World-space rotation of the area light. Raises RuntimeError if the object's 'type' does not match this property.
        """

    @area_rotation.setter
    def area_rotation(self, arg: quaternion, /) -> None: ...

    @property
    def area_range(self) -> float:
        """
        Maximum distance over which the area light affects geometry. Raises RuntimeError if the object's 'type' does not match this property.
        """

    @area_range.setter
    def area_range(self, arg: float, /) -> None: ...

    @property
    def area_shape(self) -> EAreaShape:
        """
        Shape of the area light emitter. Raises RuntimeError if the object's 'type' does not match this property.
        """

    @area_shape.setter
    def area_shape(self, arg: EAreaShape, /) -> None: ...

class EEnvMapLayout(enum.Enum):
    """Pixel layout used by an environment map texture."""

    LongLat = 0
    """Equirectangular (longitude/latitude) panorama."""

    Column = 1
    """Vertical strip of cube faces."""

    Row = 2
    """Horizontal strip of cube faces."""

    HorizontalCross = 3
    """Horizontal cube cross layout."""

    VerticalCross = 4
    """Vertical cube cross layout."""

class EEnvMapParallax(enum.Enum):
    """Parallax correction model applied when sampling an environment map."""

    Off = 0
    """Sample the environment at infinite distance, no parallax correction."""

    Box = 1
    """
    Reproject the sample onto a box proxy, which makes the 'parallax_box_*' properties available.
    """

class EnvironmentMapAsset:
    """Image-based environment map providing infinite-distance lighting."""

    def __init__(self) -> None:
        """Construct a default-initialized environment map asset."""

    @property
    def uuid(self) -> int:
        """Unique identifier of the environment map asset."""

    @uuid.setter
    def uuid(self, arg: int, /) -> None: ...

    @property
    def layout(self) -> EEnvMapLayout:
        """Pixel layout of the source texture."""

    @layout.setter
    def layout(self, arg: EEnvMapLayout, /) -> None: ...

    @property
    def multiplier(self) -> float:
        """Scalar multiplier applied to the environment radiance."""

    @multiplier.setter
    def multiplier(self, arg: float, /) -> None: ...

    @property
    def tint(self) -> float3:
        """RGB tint multiplied with the environment radiance."""

    @tint.setter
    def tint(self, arg: float3, /) -> None: ...

    @property
    def rotation(self) -> float:
        """Rotation around the world up axis, in degrees."""

    @rotation.setter
    def rotation(self, arg: float, /) -> None: ...

    @property
    def parallax(self) -> EEnvMapParallax:
        """Parallax mode of the environment map."""

    @parallax.setter
    def parallax(self, arg: EEnvMapParallax, /) -> None: ...

    @property
    def parallax_box_extent(self) -> float3:
        """Extent of the parallax correction box, in world units."""

    @parallax_box_extent.setter
    def parallax_box_extent(self, arg: float3, /) -> None: ...

    @property
    def parallax_box_capture_origin(self) -> float3:
        """Local-space position from which the environment map was captured."""

    @parallax_box_capture_origin.setter
    def parallax_box_capture_origin(self, arg: float3, /) -> None: ...

    @property
    def parallax_box_world_position(self) -> float3:
        """World-space center of the parallax correction box."""

    @parallax_box_world_position.setter
    def parallax_box_world_position(self, arg: float3, /) -> None: ...

    @property
    def texture(self) -> str:
        """Path to the environment map texture file."""

    @texture.setter
    def texture(self, arg: str, /) -> None: ...

class EAnimationType(enum.Enum):
    """Kind of property animated by an AnimationAsset."""

    Transform = 0
    """
    Animates the world-space transform (position and rotation) of the target.
    """

class TransformFrameData:
    """Transform sample at a single animation frame."""

    @property
    def position(self) -> float3:
        """World-space position at this frame."""

    @position.setter
    def position(self, arg: float3, /) -> None: ...

    @property
    def rotation(self) -> quaternion:
        """World-space rotation at this frame."""

    @rotation.setter
    def rotation(self, arg: quaternion, /) -> None: ...

class FrameAsset:
    """
    A single keyframe of an animation. The active fields depend on the parent AnimationAsset's 'type'.
    """

    @property
    def timeStamp(self) -> float:
        """Frame timestamp in seconds."""

    @timeStamp.setter
    def timeStamp(self, arg: float, /) -> None: ...

    @property
    def transform_position(self) -> float3:
        """
        Position component of a transform keyframe. Valid only when the parent animation's type is Transform.
        """

    @transform_position.setter
    def transform_position(self, arg: float3, /) -> None: ...

    @property
    def transform_rotation(self) -> quaternion:
        """
        Rotation component of a transform keyframe. Valid only when the parent animation's type is Transform.
        """

    @transform_rotation.setter
    def transform_rotation(self, arg: quaternion, /) -> None: ...

class AnimationAsset:
    """
    An animation track bound to a target asset by UUID. Scene files keep their tracks and the SDK reads and writes them, but qel_py_renderer does not play them: the instances stay where the scene puts them. A Python program moves objects with poses from tensors instead (rigid slots in BridgeUpdateDesc and BridgeUpdateData).
    """

    @property
    def uuid(self) -> int:
        """Unique identifier of the animation asset."""

    @uuid.setter
    def uuid(self, arg: int, /) -> None: ...

    @property
    def targetUUID(self) -> int:
        """UUID of the asset driven by this animation."""

    @targetUUID.setter
    def targetUUID(self, arg: int, /) -> None: ...

    @property
    def type(self) -> EAnimationType:
        """Kind of property this animation drives."""

    @type.setter
    def type(self, arg: EAnimationType, /) -> None: ...

    @property
    def frameArray(self, /) -> NoReturn:
        """Underlying vector of keyframes; prefer the indexed 'frame' accessors."""

    @frameArray.setter
    def frameArray(self, arg: Never, /) -> None: ...

    def get_frame(self, index: int) -> FrameAsset:
        """
        Return the frame at the given index. A FrameAsset is a single keyframe of this animation.
        """

    def set_frame(self, index: int, value: FrameAsset) -> None:
        """
        Replace the frame at the given index. A FrameAsset is a single keyframe of this animation.
        """

    def frame_resize(self, size: int) -> None:
        """Resize the frame array to the given length."""

    def frame_size(self) -> int:
        """Return the number of frame entries."""

class ELightFieldType(enum.Enum):
    """Representation used by a LightFieldAsset."""

    SparseGrid = 1
    """Volumetric sparse-grid radiance field."""

    GaussianField = 0
    """Gaussian splat / 3DGS radiance field."""

class LightFieldAsset:
    """A captured radiance field placed in the scene."""

    def __init__(self) -> None:
        """Construct a default-initialized light field asset."""

    @property
    def uuid(self) -> int:
        """Unique identifier of the light field asset."""

    @uuid.setter
    def uuid(self, arg: int, /) -> None: ...

    @property
    def type(self) -> ELightFieldType:
        """Underlying representation of the light field."""

    @type.setter
    def type(self, arg: ELightFieldType, /) -> None: ...

    @property
    def position(self) -> float3:
        """World-space position of the light field."""

    @position.setter
    def position(self, arg: float3, /) -> None: ...

    @property
    def rotation(self) -> quaternion:
        """World-space rotation of the light field."""

    @rotation.setter
    def rotation(self, arg: quaternion, /) -> None: ...

    @property
    def scale(self) -> float3:
        """World-space scale of the light field."""

    @scale.setter
    def scale(self, arg: float3, /) -> None: ...

    @property
    def tint(self) -> float3:
        """RGB tint multiplied with the light field radiance."""

    @tint.setter
    def tint(self, arg: float3, /) -> None: ...

    @property
    def uri(self) -> str:
        """Path to the light field data file."""

    @uri.setter
    def uri(self, arg: str, /) -> None: ...

class SceneAsset:
    """
    Top-level scene container holding all instances, lights, cameras, environment maps, animations and light fields.
    """

    def __init__(self) -> None:
        """Construct an empty scene using the SDK's default allocator."""

    def cleanup(self) -> None:
        """Release all the memory owned by the scene."""

    @property
    def version(self) -> int:
        """Scene file format version."""

    @version.setter
    def version(self, arg: int, /) -> None: ...

    @property
    def rootFolder(self) -> str:
        """Root folder used to resolve relative asset paths within the scene."""

    @rootFolder.setter
    def rootFolder(self, arg: str, /) -> None: ...

    def get_instance(self, index: int) -> InstanceAsset:
        """
        Return the instance at the given index. An InstanceAsset is a renderable object placed in the scene.
        """

    def set_instance(self, index: int, value: InstanceAsset) -> None:
        """
        Replace the instance at the given index. An InstanceAsset is a renderable object placed in the scene.
        """

    def instance_resize(self, size: int) -> None:
        """Resize the instance array to the given length."""

    def instance_size(self) -> int:
        """Return the number of instance entries."""

    def get_light(self, index: int) -> LightAsset:
        """
        Return the light at the given index. A LightAsset is a directional, point, spot or area light source.
        """

    def set_light(self, index: int, value: LightAsset) -> None:
        """
        Replace the light at the given index. A LightAsset is a directional, point, spot or area light source.
        """

    def light_resize(self, size: int) -> None:
        """Resize the light array to the given length."""

    def light_size(self) -> int:
        """Return the number of light entries."""

    def get_camera(self, index: int) -> CameraAsset:
        """
        Return the camera at the given index. A CameraAsset is a view used to render the scene.
        """

    def set_camera(self, index: int, value: CameraAsset) -> None:
        """
        Replace the camera at the given index. A CameraAsset is a view used to render the scene.
        """

    def camera_resize(self, size: int) -> None:
        """Resize the camera array to the given length."""

    def camera_size(self) -> int:
        """Return the number of camera entries."""

    def get_env_map(self, index: int) -> EnvironmentMapAsset:
        """
        Return the env_map at the given index. An EnvironmentMapAsset provides image-based lighting.
        """

    def set_env_map(self, index: int, value: EnvironmentMapAsset) -> None:
        """
        Replace the env_map at the given index. An EnvironmentMapAsset provides image-based lighting.
        """

    def env_map_resize(self, size: int) -> None:
        """Resize the env_map array to the given length."""

    def env_map_size(self) -> int:
        """Return the number of env_map entries."""

    def get_animation(self, index: int) -> AnimationAsset:
        """
        Return the animation at the given index. An AnimationAsset drives the transform of a target asset over time.
        """

    def set_animation(self, index: int, value: AnimationAsset) -> None:
        """
        Replace the animation at the given index. An AnimationAsset drives the transform of a target asset over time.
        """

    def animation_resize(self, size: int) -> None:
        """Resize the animation array to the given length."""

    def animation_size(self) -> int:
        """Return the number of animation entries."""

    def get_light_field(self, index: int) -> LightFieldAsset:
        """
        Return the light_field at the given index. A LightFieldAsset is a captured radiance field placed in the scene.
        """

    def set_light_field(self, index: int, value: LightFieldAsset) -> None:
        """
        Replace the light_field at the given index. A LightFieldAsset is a captured radiance field placed in the scene.
        """

    def light_field_resize(self, size: int) -> None:
        """Resize the light_field array to the given length."""

    def light_field_size(self) -> int:
        """Return the number of light_field entries."""

    def __repr__(self) -> str: ...

def import_scene_file(path: str, scene: SceneAsset) -> bool:
    """
    Load a JSON scene file from 'path' into the given SceneAsset. Returns True on success.
    """

def export_scene_file(path: str, scene: SceneAsset) -> None:
    """Serialize 'scene' to JSON and write it to 'path'."""

class ELogLevel(enum.Flag):
    """Log levels emitted by the SDK, combinable with '|'."""

    Off = 0
    """No log level is enabled."""

    Verbose = 1
    """Diagnostic output, only compiled into verbose builds."""

    Info = 2
    """Informational messages."""

    Warning = 4
    """Recoverable problems."""

    Error = 8
    """Failures and failed assertions."""

def log_flags() -> ELogLevel:
    """Return the log levels the SDK currently writes."""

def set_log_flags(flags: ELogLevel) -> None:
    """
    Select which log levels the SDK writes. The default is ELogLevel.Warning | ELogLevel.Error.
    """

def startup() -> None:
    """
    Initialize the Qel SDK's global memory and string-cache subsystems. Must be called once before any other SDK call. Raises RuntimeError if the SDK is already started.
    """

def shutdown() -> None:
    """
    Shutdown the Qel SDK. Raises RuntimeError if any SDK object is still alive.
    """

def generate_uuid() -> int:
    """
    Return a fresh 64-bit UUID from the SDK's global generator. Ids are unique within the process; ids generated in separate processes (forked DataLoader workers, for instance) can collide, as the id keeps only a 10-bit node number: author the ids of a scene in one process, or check them for duplicates when merging.
    """
