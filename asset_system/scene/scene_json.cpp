#include "asset_system/scene/scene_json.h"

#include <cstdio>

#include "asset_system/scene/json_support.h"
#include "asset_system/scene/record_json.h"
#include "asset_system/scene/scene_record_fields.h"
#include "core/buffer_allocators.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/scratch_scope.h"

namespace qel {

namespace {

constexpr const char* kSceneCategory = "SceneAsset";
constexpr const char* kImporterCategory = "SceneAssetImporter";
constexpr const char* kParserCategory = "SceneAssetParser:";
constexpr const char* kSceneParserCategory = "SceneParser";

// ---- Reading helpers ------------------------------------------------------------------------

// How the scene format reads described fields: members of another kind are reported.
constexpr FieldReader kFieldReader{/* warnWrongKind= */ true, kSceneParserCategory};

// The member readers of json_support.h, reporting a value of the wrong kind.
template <typename... Out>
bool checked(bool (*read)(const JsonValue&, const char*, Out&...), const JsonValue& object, const char* name,
             Out&... out) {
    if (read(object, name, out...)) return true;
    warn_wrong_kind(object, name);
    return false;
}
bool read_bool(const JsonValue& o, const char* n, bool& out) { return checked(json_read_bool, o, n, out); }
bool read_float(const JsonValue& o, const char* n, float& out) { return checked(json_read_float, o, n, out); }
bool read_string(const JsonValue& o, const char* n, TextSpan& out) { return checked(json_read_string, o, n, out); }
bool read_float2(const JsonValue& o, const char* n, float2& out) { return checked(json_read_float2, o, n, out); }
bool read_float3_or_ones(const JsonValue& o, const char* n, float3& out) {
    return checked(json_read_float3_or_ones, o, n, out);
}

// Appends one default record; null when the array cannot grow (reported by the vector).
template <typename T>
T* append_record(Vector<T>& array) {
    uint32_t before = array.size();
    array.resize(before + 1);
    return array.size() == before + 1 ? &array[before] : nullptr;
}

// Makes room for `count` more records in one step when the capacity is smaller.
template <typename T>
void reserve_for(Vector<T>& array, uint32_t count) {
    uint64_t needed = uint64_t(array.size()) + count;
    if (needed > 0xFFFFFFFFull) needed = 0xFFFFFFFFull;
    if (array.capacity() < needed) array.grow(uint32_t(needed));
}

// Resizes to `count` and returns how many records are there (fewer when the array cannot grow).
template <typename T>
uint32_t resize_records(Vector<T>& array, uint32_t count) {
    array.resize(count);
    return array.size();
}

// A string member interned into `out` (0 for the empty string); untouched otherwise.
bool read_interned(const JsonValue& object, const char* name, StringId& out) {
    TextSpan text;
    if (!read_string(object, name, text)) return false;
    out = json_intern(text);
    return true;
}

// The value of the enumeration whose text the string member `name` holds; -1 when the member is
// not a string or names no value; -2 when it is absent or of another kind.
template <size_t N>
int32_t read_enum(const JsonValue& object, const char* name, const char* const (&texts)[N], TextSpan& text) {
    if (!read_string(object, name, text)) return -2;
    return enum_from_text(texts, text);
}

// ---- Reading ----------------------------------------------------------------------------------

void parse_material_override(const JsonValue& object, MaterialAsset& m) {
    m = MaterialAsset();
    TextSpan text;
    if (read_string(object, "opacity_type", text)) {
        int32_t value = enum_from_text(kOpacityTexts, text);
        if (value >= 0) m.opacity = EMaterialOpacity(value);
        m.set_properties(EMaterialProperty::Opacity);
    }
    bool flag = false;
    if (read_bool(object, "cutoff", flag)) {
        m.clipping = flag ? EMaterialClipping::On : EMaterialClipping::Off;
        m.set_properties(EMaterialProperty::Clipping);
    }
    if (read_bool(object, "double_sided", flag)) {
        m.sidedness = flag ? EMaterialSidedness::Double : EMaterialSidedness::Single;
        m.set_properties(EMaterialProperty::Sidedness);
    }
    if (read_string(object, "normal_mode", text)) {
        int32_t value = enum_from_text(kNormalModeTexts, text);
        m.normalMode = value >= 0 ? ENormalMode(value) : ENormalMode::Flip;
        m.set_properties(EMaterialProperty::NormalMode);
    }
    if (json_read_color_alpha(object, "albedo_color", "opacity", m.albedoColor)) {
        m.set_properties(EMaterialProperty::AlbedoColor);
    }
    if (read_float3_or_ones(object, "emission", m.emission)) m.set_properties(EMaterialProperty::Emission);
    if (read_float(object, "perceptual_roughness", m.perceptualRoughness)) {
        m.set_properties(EMaterialProperty::PerceptualRoughness);
    }
    if (read_float(object, "metalness", m.metalness)) m.set_properties(EMaterialProperty::Metalness);
    if (read_float(object, "cutoff_value", m.cutOff)) m.set_properties(EMaterialProperty::CutOffValue);
    if (read_float(object, "anisotropy", m.anisotropy)) {
        m.features = EMaterialFeatures::Anisotropy;
        m.set_properties(EMaterialProperty::Anisotropy | EMaterialProperty::Features);
    }
    if (read_float2(object, "uv_scale", m.uvScale)) m.set_properties(EMaterialProperty::UVScale);
    if (read_interned(object, "albedo_texture", m.albedoTexture)) m.set_properties(EMaterialProperty::AlbedoTexture);
    if (read_interned(object, "normal_texture", m.normalTexture)) m.set_properties(EMaterialProperty::NormalTexture);
    if (read_interned(object, "arm_texture", m.armTexture)) m.set_properties(EMaterialProperty::ArmTexture);
    if (read_interned(object, "emission_texture", m.emissionTexture)) {
        m.set_properties(EMaterialProperty::EmissionTexture);
    }
    if (read_interned(object, "sampler", m.sampler)) m.set_properties(EMaterialProperty::Sampler);
}

void parse_scene_instances(const JsonValue& array, SceneAsset& scene) {
    const auto& fields = RecordFields<InstanceAsset>::kFields;
    const auto& typeField = std::get<5>(fields);
    const auto& primitiveField = std::get<6>(fields);
    const auto& uriField = std::get<7>(fields);
    reserve_for(scene.instanceArray, array.Size());
    for (const JsonValue& element : array.GetArray()) {
        if (!element.IsObject()) continue;
        // An element is an instance only with a known type and, for that type, a known shape or
        // a uri.
        constexpr uint32_t kNone = 0xFFFFFFFFu;
        uint32_t type = kNone;
        json_read_enum(element, typeField.key, *typeField.texts, type, /* warn= */ true, kSceneParserCategory);
        if (type == kNone) continue;
        uint32_t primitive = kNone;
        TextSpan uri;
        switch (EInstanceType(type)) {
            case EInstanceType::Primitive:
                json_read_enum(element, primitiveField.key, *primitiveField.texts, primitive, /* warn= */ true,
                               kSceneParserCategory);
                if (primitive == kNone) continue;
                break;
            case EInstanceType::Mesh:
            case EInstanceType::SubScene:
                if (!json_read_string(element, uriField.key, uri)) {
                    QEL_LOG_WARNING(kParserCategory, "%s", EInstanceType(type) == EInstanceType::Mesh
                                                              ? "Mesh instance provided without an URI."
                                                              : "SubScene instance provided without an URI.");
                    continue;
                }
                break;
            case EInstanceType::DynamicMesh: break;
        }
        InstanceAsset* instance = append_record(scene.instanceArray);
        if (instance == nullptr) return;
        instance->type = EInstanceType(type);
        switch (instance->type) {
            case EInstanceType::Primitive: instance->data.primitive.type = EPrimitiveType(primitive); break;
            case EInstanceType::Mesh: instance->data.mesh.uri = json_intern(uri); break;
            case EInstanceType::SubScene: instance->data.subscene.uri = json_intern(uri); break;
            case EInstanceType::DynamicMesh: break;
        }
        read_record_fields(element, *instance, kFieldReader);
        if (const JsonValue* material = json_object_member(element, "material_override")) {
            parse_material_override(*material, instance->matOverride);
        } else {
            warn_wrong_kind(element, "material_override");
        }
    }
}

void parse_scene_cameras(const JsonValue& array, SceneAsset& scene) {
    reserve_for(scene.cameraArray, array.Size());
    for (const JsonValue& element : array.GetArray()) {
        if (!element.IsObject()) continue;
        CameraAsset* camera = append_record(scene.cameraArray);
        if (camera == nullptr) return;
        read_record_fields(element, *camera, kFieldReader);
    }
}

void parse_scene_lights(const JsonValue& array, SceneAsset& scene) {
    const auto& typeField = std::get<1>(RecordFields<LightAsset>::kFields);
    for (const JsonValue& element : array.GetArray()) {
        // A light without a type is skipped; one of a type no kind has keeps the record default.
        uint32_t type = uint32_t(kNoLightType);
        if (!json_read_enum(element, typeField.key, *typeField.texts, type, /* warn= */ true, kSceneParserCategory)) {
            continue;
        }
        LightAsset* light = append_record(scene.lightArray);
        if (light == nullptr) return;
        light->type = ELightType(type);
        read_record_fields(element, *light, kFieldReader);
    }
}

void parse_env_maps(const JsonValue& array, SceneAsset& scene) {
    reserve_for(scene.envMapArray, array.Size());
    for (const JsonValue& element : array.GetArray()) {
        if (!element.IsObject()) continue;
        EnvironmentMapAsset* map = append_record(scene.envMapArray);
        if (map == nullptr) return;
        read_record_fields(element, *map, kFieldReader);
    }
}

void parse_scene_animation(const JsonValue& object, AnimationAsset& animation) {
    read_record_fields(object, animation, kFieldReader);
    const JsonValue* frames = json_member(object, "frame_array");
    if (frames == nullptr) return;
    if (!frames->IsArray()) {
        QEL_LOG_WARNING(kImporterCategory, "animation frame_array field was not an array.");
        return;
    }
    uint32_t count = resize_records(animation.frameArray, frames->Size());
    for (uint32_t i = 0; i < count; ++i) {
        read_record_fields((*frames)[i], animation.frameArray[i], kFieldReader);
    }
}

void parse_scene_animations(const JsonValue& array, SceneAsset& scene) {
    uint32_t count = resize_records(scene.animationArray, array.Size());
    for (uint32_t i = 0; i < count; ++i) {
        if (array[i].IsObject()) parse_scene_animation(array[i], scene.animationArray[i]);
    }
}

bool parse_scene_light_field(const JsonValue& object, LightFieldAsset& field) {
    if (!read_record_fields(object, field, kFieldReader)) {
        QEL_LOG_WARNING(kParserCategory, "Light field provided without an URI.");
        return false;
    }
    return true;
}

void parse_scene_light_fields(const JsonValue& array, SceneAsset& scene) {
    uint32_t count = resize_records(scene.lightFieldArray, array.Size());
    for (uint32_t i = 0; i < count; ++i) {
        if (array[i].IsObject()) parse_scene_light_field(array[i], scene.lightFieldArray[i]);
    }
}

using ListReader = void (*)(const JsonValue& array, SceneAsset& scene);

struct RootArray {
    const char* key;
    ListReader read;
    const char* notArrayMessage;
};

// In reading order, whatever the order in the file.
constexpr RootArray kRootArrays[] = {
    {"instance_array", parse_scene_instances, "instance_array field was not an array."},
    {"camera_array", parse_scene_cameras, "camera_entities field was not an array."},
    {"light_array", parse_scene_lights, "light_array field was not an array."},
    {"environment_map_array", parse_env_maps, "environment_map_array field was not an array."},
    {"animation_array", parse_scene_animations, "animation_array field was not an array."},
    {"light_field_array", parse_scene_light_fields, "light_field_array field was not an array."},
};

// A member that is present and not null.
const JsonValue* present(const JsonValue& object, const char* name) {
    const JsonValue* value = json_member(object, name);
    return value != nullptr && !value->IsNull() ? value : nullptr;
}

bool read_scene_root(const JsonValue& root, SceneAsset& scene) {
    // The version decides before anything is read: a refused file changes nothing.
    if (const JsonValue* version = present(root, "version")) {
        if (!version->IsUint() || version->GetUint() != 1) return false;
        scene.version = 1;
    }
    if (const JsonValue* path = present(root, "asset_root_path")) {
        if (path->IsString()) {
            scene.rootFolder = json_intern(json_text(*path));
        } else {
            warn_wrong_kind(root, "asset_root_path");
        }
    }
    for (const RootArray& entry : kRootArrays) {
        const JsonValue* array = present(root, entry.key);
        if (array == nullptr) continue;
        if (!array->IsArray()) {
            QEL_LOG_WARNING(kImporterCategory, "%s", entry.notArrayMessage);
            continue;
        }
        entry.read(*array, scene);
    }
    return true;
}

// ---- Writing ----------------------------------------------------------------------------------

void write_material_override(JsonWriter& w, const MaterialAsset& m) {
    w.key("material_override");
    w.start_object();
    if (m.has(EMaterialProperty::Opacity)) json_add_string(w, "opacity_type", opacity_type_to_string(m.opacity));
    if (m.has(EMaterialProperty::Clipping)) json_add_bool(w, "cutoff", m.clipping == EMaterialClipping::On);
    if (m.has(EMaterialProperty::Sidedness)) {
        json_add_bool(w, "double_sided", m.sidedness == EMaterialSidedness::Double);
    }
    if (m.has(EMaterialProperty::NormalMode)) json_add_string(w, "normal_mode", normal_mode_to_string(m.normalMode));
    if (m.has(EMaterialProperty::AlbedoColor)) {
        json_add_float3(w, "albedo_color", float3{m.albedoColor.x, m.albedoColor.y, m.albedoColor.z});
        json_add_float(w, "opacity", m.albedoColor.w);
    }
    if (m.has(EMaterialProperty::Emission)) json_add_float3(w, "emission", m.emission);
    if (m.has(EMaterialProperty::PerceptualRoughness)) {
        json_add_float(w, "perceptual_roughness", m.perceptualRoughness);
    }
    if (m.has(EMaterialProperty::Metalness)) json_add_float(w, "metalness", m.metalness);
    if (m.has(EMaterialProperty::CutOffValue)) json_add_float(w, "cutoff_value", m.cutOff);
    if (m.has(EMaterialProperty::Anisotropy)) json_add_float(w, "anisotropy", m.anisotropy);
    if (m.has(EMaterialProperty::UVScale)) json_add_float2(w, "uv_scale", m.uvScale);
    if (m.has(EMaterialProperty::AlbedoTexture)) write_text(w, "albedo_texture", m.albedoTexture);
    if (m.has(EMaterialProperty::NormalTexture)) write_text(w, "normal_texture", m.normalTexture);
    if (m.has(EMaterialProperty::ArmTexture)) write_text(w, "arm_texture", m.armTexture);
    if (m.has(EMaterialProperty::EmissionTexture)) write_text(w, "emission_texture", m.emissionTexture);
    if (m.has(EMaterialProperty::Sampler)) write_text(w, "sampler", m.sampler);
    w.end_object();
}

void write_scene_instances(JsonWriter& w, const SceneAsset& scene) {
    for (const InstanceAsset& instance : scene.instanceArray) {
        w.start_object();
        write_record_fields(w, instance);
        write_material_override(w, instance.matOverride);
        w.end_object();
    }
}

void write_scene_cameras(JsonWriter& w, const SceneAsset& scene) {
    for (const CameraAsset& camera : scene.cameraArray) {
        w.start_object();
        write_record_fields(w, camera);
        w.end_object();
    }
}

void write_scene_lights(JsonWriter& w, const SceneAsset& scene) {
    for (const LightAsset& light : scene.lightArray) {
        // A light of no known kind is kept as "unknown", which reads back as a light of no kind;
        // without a type it would be dropped on the next read.
        w.start_object();
        write_record_fields(w, light);
        w.end_object();
    }
}

void write_scene_env_maps(JsonWriter& w, const SceneAsset& scene) {
    for (const EnvironmentMapAsset& map : scene.envMapArray) {
        w.start_object();
        write_record_fields(w, map);
        w.end_object();
    }
}

void write_scene_animations(JsonWriter& w, const SceneAsset& scene) {
    for (const AnimationAsset& animation : scene.animationArray) {
        w.start_object();
        write_record_fields(w, animation);
        w.key("frame_array");
        w.start_array();
        for (const FrameAsset& frame : animation.frameArray) {
            w.start_object();
            write_record_fields(w, frame);
            w.end_object();
        }
        w.end_array();
        w.end_object();
    }
}

void write_scene_light_fields(JsonWriter& w, const SceneAsset& scene) {
    for (const LightFieldAsset& field : scene.lightFieldArray) {
        w.start_object();
        write_record_fields(w, field);
        w.end_object();
    }
}

using ListWriter = void (*)(JsonWriter& w, const SceneAsset& scene);

}  // namespace

bool parse_scene_asset_json(TextSpan text, SceneAsset& scene) {
    ScratchScope scope;
    if (scope.allocator() == nullptr) return false;  // unregistered thread, reported by the scope
    return parse_scene_asset_document(text, scene, *scope.allocator());
}

bool parse_scene_asset_document(TextSpan text, SceneAsset& scene, LinearAllocator& scratch) {
    JsonAllocator allocator(&scratch, memory_globals::default_allocator());
    JsonDocument document(&allocator);
    if (!json_parse_text(document, text, ELogLevel::Error, kSceneCategory)) return false;
    return read_scene_root(document, scene);
}

static_assert(sizeof(SceneWriteRefusal::path) == JsonWriter::kPathCapacity, "a refused path is kept whole");

bool write_scene_asset_json(const SceneAsset& scene, String& out, bool pretty, SceneWriteRefusal* refusal) {
    static constexpr struct {
        const char* key;
        ListWriter write;
    } kArrays[] = {
        {"instance_array", write_scene_instances}, {"camera_array", write_scene_cameras},
        {"light_array", write_scene_lights},       {"environment_map_array", write_scene_env_maps},
        {"animation_array", write_scene_animations}, {"light_field_array", write_scene_light_fields},
    };
    JsonWriter w(pretty);
    w.start_object();
    json_add_u32(w, "version", 1);
    write_text(w, "asset_root_path", scene.rootFolder);
    for (const auto& entry : kArrays) {
        w.key(entry.key);
        w.start_array();
        entry.write(w, scene);
        w.end_array();
    }
    w.end_object();
    if (refusal != nullptr) std::snprintf(refusal->path, sizeof refusal->path, "%s", w.refused_path());
    return w.finish(out, kSceneCategory);
}

}  // namespace qel
