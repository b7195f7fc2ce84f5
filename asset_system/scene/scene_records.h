// Scene description records: one SceneAsset holding six arrays (instances, lights, cameras,
// environment maps, animations, light fields) of plain records.
//
// The scene JSON reader fills these records, the SDK authors them field by field and the URDF
// importer appends instances: all three must build them identically, defaults included.
//
// Record contract: except AnimationAsset and SceneAsset, every record is trivially copyable, owns no
// memory and is copied and compared byte for byte. Default construction therefore zeroes the whole
// object (padding and the unused bytes of unions included) before setting the defaults. Text fields
// are StringIds (0 is the empty text); in the renderer the reference fields are later rewritten to
// AssetIds, keeping their 64-bit width. `uuid` fields default to kNoUuid.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "asset_system/scene/text_span.h"
#include "core/allocator.h"
#include "core/flags.h"
#include "core/log.h"
#include "core/math_types.h"
#include "core/string_cache.h"
#include "core/vector.h"

namespace qel {

inline constexpr uint64_t kNoUuid = 0xFFFFFFFFFFFFFFFFull;

// ---- Enumerations ---------------------------------------------------------------------------

enum class EInstanceType : uint32_t { Primitive = 0, DynamicMesh = 1, Mesh = 2, SubScene = 3 };
enum class EPrimitiveType : uint32_t { Plane = 0, Sphere = 1, Cylinder = 2, Capsule = 3, Box = 4 };
enum class EAntiAliasing : uint32_t { Off = 0, FXAA = 1, SMAA = 2, MSAA_2X = 3, MSAA_4X = 4, MSAA_8X = 5 };
enum class ELightType : uint32_t { Directional = 0, Point = 1, Spot = 2, Area = 3 };
// The type of a light that is none of the four kinds yet (the record default).
inline constexpr ELightType kNoLightType = ELightType(4);
enum class ELightUnit : uint32_t { Lux = 0, Lumen = 1, Candela = 2, Nit = 3, EV100 = 4 };
enum class EAreaShape : uint32_t { Rectangle = 0, Sphere = 1, Tube = 2, Disc = 3 };
enum class EEnvMapLayout : uint32_t { LongLat = 0, Column = 1, Row = 2, HorizontalCross = 3, VerticalCross = 4 };
enum class EEnvMapParallax : uint32_t { Off = 0, Box = 1 };
enum class EAnimationType : uint32_t { Transform = 0 };
// The type of an animation that drives nothing yet (the record default).
inline constexpr EAnimationType kNoAnimationType = EAnimationType(1);
enum class ELightFieldType : uint32_t { GaussianField = 0, SparseGrid = 1 };
enum class EMaterialOpacity : uint16_t { Opaque = 0, Transparent = 1 };
enum class EMaterialClipping : uint16_t { Off = 0, On = 1 };
enum class EMaterialSidedness : uint16_t { Single = 0, Double = 1 };
enum class ENormalMode : uint16_t { Flip = 0, Mirror = 1, Off = 2 };
enum class EMaterialFeatures : uint32_t { Standard = 0, Anisotropy = 1 };

// Bits of MaterialAsset::properties: bit k marks the k-th field after the mask.
enum class EMaterialProperty : uint32_t {
    Off = 0,
    Opacity = 1u << 0,
    Clipping = 1u << 1,
    Sidedness = 1u << 2,
    NormalMode = 1u << 3,
    Features = 1u << 4,
    AlbedoColor = 1u << 5,
    Emission = 1u << 6,
    PerceptualRoughness = 1u << 7,
    Metalness = 1u << 8,
    CutOffValue = 1u << 9,
    Anisotropy = 1u << 10,
    UVScale = 1u << 11,
    AlbedoTexture = 1u << 12,
    NormalTexture = 1u << 13,
    ArmTexture = 1u << 14,
    EmissionTexture = 1u << 15,
    Sampler = 1u << 16,
};
QEL_FLAG_OPERATORS(EMaterialProperty)

// ---- Records --------------------------------------------------------------------------------

// A PBR material; as an instance override, only the fields whose `properties` bit is set apply.
struct MaterialAsset {
    uint32_t properties;  // EMaterialProperty bits
    EMaterialOpacity opacity;
    EMaterialClipping clipping;
    EMaterialSidedness sidedness;
    ENormalMode normalMode;
    EMaterialFeatures features;
    float4 albedoColor;  // linear RGBA, alpha is the opacity
    float3 emission;
    float perceptualRoughness;
    float metalness;
    float cutOff;
    float anisotropy;
    float2 uvScale;
    StringId albedoTexture;
    StringId normalTexture;
    StringId armTexture;
    StringId emissionTexture;
    StringId sampler;  // sampler description text

    MaterialAsset();
    // ORs EMaterialProperty bits into `properties`.
    void set_properties(uint32_t flags) { properties |= flags; }
    void set_properties(EMaterialProperty flags) { properties |= uint32_t(flags); }
    bool has(EMaterialProperty bit) const { return (properties & uint32_t(bit)) != 0; }
};

struct PrimitiveData {
    EPrimitiveType type;
};
struct DynamicMeshData {
    uint32_t numVertices;
    uint32_t numTriangles;
    bool dynamicConnectivity;  // the triangle indices may change at run time
};
struct MeshData {
    StringId uri;
};
struct SubSceneData {
    StringId uri;
};
// All variants start at the same address: `uri` covers numVertices (low half) and numTriangles.
union InstanceData {
    InstanceData() {}  // the owning record zeroes the bytes
    PrimitiveData primitive;
    DynamicMeshData dynamicMesh;
    MeshData mesh;
    SubSceneData subscene;
};

struct InstanceAsset {
    uint64_t uuid;
    StringId name;
    float3 position;
    quaternion rotation;
    float3 scale;
    EInstanceType type;  // selects the variant of `data`
    InstanceData data;
    MaterialAsset matOverride;
    bool enabled;
    bool smooth;       // generate smooth normals on import
    bool convertAxis;  // Z-up source data to the engine's Y-up on import

    InstanceAsset();
};

struct CameraAsset {
    uint64_t uuid;
    float3 position;
    quaternion rotation;
    uint2 resolution;
    float nearPlane;
    float farPlane;
    uint32_t spp;
    bool denoise;
    EAntiAliasing antiAliasing;
    StringId cameraProfileURI;

    CameraAsset();
};

struct DirectionalLightData {
    float3 direction;
};
struct PointLightData {
    float3 position;
    float range;
};
struct SpotLightData {
    float3 position;
    float range;
    float3 direction;
    float outerAngle;  // cone half-angles, degrees
    float innerAngle;
};
struct AreaLightData {
    float3 position;
    float range;
    quaternion rotation;
    EAreaShape shape;
};
// directional.direction and every position are the same three floats; range is shared by point,
// spot and area; the area rotation covers the spot direction and outer angle, its shape the inner.
union LightData {
    LightData() {}  // the owning record zeroes the bytes
    DirectionalLightData directional;
    PointLightData point;
    SpotLightData spot;
    AreaLightData area;
};

struct LightAsset {
    uint64_t uuid;
    ELightType type;  // selects the variant of `data`; kNoLightType by default
    float3 color;
    float intensity;
    ELightUnit unit;
    bool shadow;
    LightData data;  // default: first three floats (0, 1, 0), the rest zero

    LightAsset();
};

struct ParallaxBoxData {
    float3 extent;
    float3 captureOrigin;
    float3 worldPosition;
};

struct EnvironmentMapAsset {
    uint64_t uuid;
    float rotation;  // degrees about the world up axis
    float multiplier;
    float3 tint;
    EEnvMapLayout layout;
    StringId texture;
    EEnvMapParallax parallax;
    ParallaxBoxData parallaxBox;  // valid when parallax is Box

    EnvironmentMapAsset();
};

struct TransformFrameData {
    float3 position;
    quaternion rotation;
};

struct FrameAsset {
    float timeStamp;  // seconds
    TransformFrameData transform;

    FrameAsset();
};

// One keyframed track; owns its frame list, which lives on `allocator`.
struct AnimationAsset {
    QEL_RELOCATABLE;

    Allocator* allocator;
    uint64_t uuid;
    uint64_t targetUUID;  // uuid of the driven instance or camera
    EAnimationType type;  // kNoAnimationType by default
    Vector<FrameAsset> frameArray;

    explicit AnimationAsset(Allocator& allocator);
    // Copies take the source's allocator; assignment keeps this record's own.
    AnimationAsset(const AnimationAsset& other) = default;
    AnimationAsset& operator=(const AnimationAsset& other);
};

struct LightFieldAsset {
    uint64_t uuid;
    StringId uri;
    ELightFieldType type;
    float3 position;
    quaternion rotation;
    float3 scale;
    float3 tint;

    LightFieldAsset();
};

inline constexpr uint32_t kSceneVersionUnset = 0xFFFFFFFFu;

struct SceneAsset {
    QEL_RELOCATABLE;

    Allocator* allocator;  // owner of all six arrays
    uint32_t version;      // kSceneVersionUnset until a file stating version 1 is read
    StringId rootFolder;   // folder relative asset paths resolve against
    Vector<InstanceAsset> instanceArray;
    Vector<LightAsset> lightArray;
    Vector<CameraAsset> cameraArray;
    Vector<EnvironmentMapAsset> envMapArray;
    Vector<AnimationAsset> animationArray;
    Vector<LightFieldAsset> lightFieldArray;
    // Members are destroyed in reverse order: light fields, animations, environment maps,
    // cameras, lights, instances.

    explicit SceneAsset(Allocator& allocator);
    // Deep copies: a copy takes the source's allocator, assignment keeps this scene's own.
    SceneAsset(const SceneAsset& other) = default;
    SceneAsset& operator=(const SceneAsset& other);
};

static_assert(std::is_trivially_copyable_v<MaterialAsset> && std::is_trivially_copyable_v<InstanceAsset> &&
              std::is_trivially_copyable_v<CameraAsset> && std::is_trivially_copyable_v<LightAsset> &&
              std::is_trivially_copyable_v<EnvironmentMapAsset> && std::is_trivially_copyable_v<FrameAsset> &&
              std::is_trivially_copyable_v<LightFieldAsset>,
              "scene records are copied byte for byte");
static_assert(sizeof(MaterialAsset) == 112 && sizeof(InstanceAsset) == 200 && sizeof(CameraAsset) == 72 &&
              sizeof(LightAsset) == 72 && sizeof(EnvironmentMapAsset) == 80 && sizeof(FrameAsset) == 32 &&
              sizeof(LightFieldAsset) == 72,
              "record layouts are shared with the SDK and the renderer");

// ---- Texts ----------------------------------------------------------------------------------
// The texts of the enumerations in scene files, indexed by value. Files compare them exactly
// (same length, same bytes, case-sensitive).
inline constexpr const char* kInstanceTypeTexts[] = {"primitive", "dynamic_mesh", "mesh", "subscene"};
inline constexpr const char* kPrimitiveTypeTexts[] = {"plane", "sphere", "cylinder", "capsule", "box"};
inline constexpr const char* kAntiAliasingTexts[] = {"none", "fxaa", "smaa", "msaa_2x", "msaa_4x", "msaa_8x"};
inline constexpr const char* kLightTypeTexts[] = {"directional", "point", "spot", "area"};
inline constexpr const char* kLightUnitTexts[] = {"lux", "lumen", "candela", "nit", "ev100"};
inline constexpr const char* kEnvMapLayoutTexts[] = {"long_lat", "column", "row", "horizontal_cross",
                                                     "vertical_cross"};
inline constexpr const char* kEnvMapParallaxTexts[] = {"none", "box"};
inline constexpr const char* kAnimationTypeTexts[] = {"transform"};
inline constexpr const char* kLightFieldTypeTexts[] = {"gaussian_field", "sparse_grid"};
inline constexpr const char* kOpacityTexts[] = {"opaque", "transparent"};
inline constexpr const char* kNormalModeTexts[] = {"flip", "mirror", "none"};

// The value whose text equals `text` exactly, or -1.
template <size_t N>
int32_t enum_from_text(const char* const (&texts)[N], TextSpan text) {
    return text_index(texts, uint32_t(N), text);
}
// The text of `value`, or null when it is outside the table.
template <size_t N>
const char* enum_text_or_null(const char* const (&texts)[N], uint32_t value) {
    return value < N ? texts[value] : nullptr;
}

// The text of `value`; outside the table reports "<function>: Unkown <kind> <value>" through the
// assertion category and gives "unknown".
template <size_t N>
const char* enum_to_text(const char* const (&texts)[N], uint32_t value, const char* function, const char* kind) {
    if (const char* text = enum_text_or_null(texts, value)) return text;
    QEL_REPORT("%s: Unkown %s %d", function, kind, int32_t(value));
    return "unknown";
}

// To-text functions: any value outside the table reports "<function>: Unkown <kind> %d" through
// the assertion category and returns "unknown".
const char* instance_type_to_string(EInstanceType type);
const char* primitive_type_to_string(EPrimitiveType type);
const char* anti_aliasing_type_to_string(EAntiAliasing type);
const char* light_field_type_to_string(ELightFieldType type);
const char* light_units_type_to_string(ELightUnit unit);
const char* normal_mode_to_string(ENormalMode mode);
const char* opacity_type_to_string(EMaterialOpacity opacity);

// Zeroes a whole record, padding and union bytes included, for a constructor to call before it
// sets the defaults (the record contract above).
template <typename T>
void zero_record(T* record) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memset(static_cast<void*>(record), 0, sizeof(T));
}

}  // namespace qel
