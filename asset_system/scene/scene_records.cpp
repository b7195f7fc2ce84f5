/*
 * Builds the default state of the scene records, copies the two that own arrays, and turns
 * enumeration values into scene-file texts. Plain-record constructors wipe their own bytes first,
 * then write just the defaults that differ from zero, so a field not named there starts as 0,
 * false or the enumerator numbered 0. AnimationAsset and SceneAsset own vectors, so they use
 * initializer lists and are never wiped.
 */
#include "asset_system/scene/scene_records.h"

#include "core/log.h"

namespace qel {

namespace {

constexpr quaternion kIdentity{0.0f, 0.0f, 0.0f, 1.0f};

}  // namespace

// `properties` stays 0, so as an instance override none of these defaults applies until its bit is
// set.
MaterialAsset::MaterialAsset() {
    zero_record(this);
    albedoColor = float4{1.0f, 1.0f, 1.0f, 1.0f};
    perceptualRoughness = 1.0f;
    cutOff = 0.5f;
    uvScale = float2{1.0f, 1.0f};
}

InstanceAsset::InstanceAsset() {
    zero_record(this);
    uuid = kNoUuid;
    rotation = kIdentity;
    scale = float3{1.0f, 1.0f, 1.0f};
    // Needs stating because the zeroed value would mean Primitive; the zeroed `data` then reads as
    // a mesh with an empty uri.
    type = EInstanceType::Mesh;
    // The member was already constructed before this body ran, but zero_record erased its
    // defaults. Without this second construction the override would hold black albedo and a zero
    // UV scale.
    new (&matOverride) MaterialAsset();
    enabled = true;
}

CameraAsset::CameraAsset() {
    zero_record(this);
    uuid = kNoUuid;
    rotation = kIdentity;
    resolution = uint2{256, 256};
    nearPlane = 0.1f;
    farPlane = 100.0f;
    spp = 1;
}

LightAsset::LightAsset() {
    zero_record(this);
    uuid = kNoUuid;
    // Zero would select Directional, hence the explicit out-of-table value 4.
    type = kNoLightType;
    color = float3{1.0f, 1.0f, 1.0f};
    intensity = 1.0f;
    unit = ELightUnit::Lux;
    shadow = true;
    // These floats double as the position of the other variants: a light switched to Point without
    // setting one sits at (0, 1, 0).
    data.directional.direction = float3{0.0f, 1.0f, 0.0f};
}

EnvironmentMapAsset::EnvironmentMapAsset() {
    zero_record(this);
    uuid = kNoUuid;
    multiplier = 1.0f;
    tint = float3{1.0f, 1.0f, 1.0f};
}

FrameAsset::FrameAsset() {
    zero_record(this);
    transform.rotation = kIdentity;
}

AnimationAsset::AnimationAsset(Allocator& owner)
    : allocator(&owner), uuid(kNoUuid), targetUUID(kNoUuid), type(kNoAnimationType), frameArray(owner) {}

// `allocator` is left out on purpose: `frameArray` was built on this record's allocator, and the
// pointer must keep matching it.
AnimationAsset& AnimationAsset::operator=(const AnimationAsset& other) {
    uuid = other.uuid;
    targetUUID = other.targetUUID;
    type = other.type;
    frameArray = other.frameArray;
    return *this;
}

LightFieldAsset::LightFieldAsset() {
    zero_record(this);
    uuid = kNoUuid;
    rotation = kIdentity;
    scale = float3{1.0f, 1.0f, 1.0f};
    tint = float3{1.0f, 1.0f, 1.0f};
}

SceneAsset::SceneAsset(Allocator& owner)
    : allocator(&owner),
      version(kSceneVersionUnset),
      rootFolder(0),
      instanceArray(owner),
      lightArray(owner),
      cameraArray(owner),
      envMapArray(owner),
      animationArray(owner),
      lightFieldArray(owner) {}

SceneAsset& SceneAsset::operator=(const SceneAsset& other) {
    version = other.version;
    rootFolder = other.rootFolder;
    instanceArray = other.instanceArray;
    lightArray = other.lightArray;
    cameraArray = other.cameraArray;
    envMapArray = other.envMapArray;
    animationArray = other.animationArray;
    lightFieldArray = other.lightFieldArray;
    return *this;
}

const char* instance_type_to_string(EInstanceType type) {
    return enum_to_text(kInstanceTypeTexts, uint32_t(type), "instance_type_to_string", "instance type");
}

const char* primitive_type_to_string(EPrimitiveType type) {
    return enum_to_text(kPrimitiveTypeTexts, uint32_t(type), "primitive_type_to_string", "primitive type");
}

const char* anti_aliasing_type_to_string(EAntiAliasing type) {
    return enum_to_text(kAntiAliasingTexts, uint32_t(type), "anti_aliasing_type_to_string", "anti aliasing type");
}

const char* light_field_type_to_string(ELightFieldType type) {
    return enum_to_text(kLightFieldTypeTexts, uint32_t(type), "light_field_type_to_string", "light field type");
}

const char* light_units_type_to_string(ELightUnit unit) {
    return enum_to_text(kLightUnitTexts, uint32_t(unit), "light_units_type_to_string", "light units type");
}

// Values widen from 16 bits, so an invalid 65535 is reported as 65535, whereas a 32-bit
// enumeration holding 0xFFFFFFFF is reported as -1.
const char* normal_mode_to_string(ENormalMode mode) {
    return enum_to_text(kNormalModeTexts, uint16_t(mode), "normal_mode_to_string", "normal mode");
}

const char* opacity_type_to_string(EMaterialOpacity opacity) {
    return enum_to_text(kOpacityTexts, uint16_t(opacity), "opacity_type_to_string", "opacity type");
}

}  // namespace qel
