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

// ---- Reading ----------------------------------------------------------------------------------

void parse_material_override(const JsonValue& object, MaterialAsset& m) {
    m = MaterialAsset();
    read_record_fields(object, m, kFieldReader);
    if (m.has(EMaterialProperty::Anisotropy)) {
        m.features = EMaterialFeatures::Anisotropy;
        m.set_properties(EMaterialProperty::Features);
    }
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

// One record of the described fields for each object of the array (other elements are skipped).
template <typename T>
void read_object_records(const JsonValue& array, Vector<T>& records) {
    reserve_for(records, array.Size());
    for (const JsonValue& element : array.GetArray()) {
        if (!element.IsObject()) continue;
        T* record = append_record(records);
        if (record == nullptr) return;
        read_record_fields(element, *record, kFieldReader);
    }
}

void parse_scene_cameras(const JsonValue& array, SceneAsset& scene) { read_object_records(array, scene.cameraArray); }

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

void parse_env_maps(const JsonValue& array, SceneAsset& scene) { read_object_records(array, scene.envMapArray); }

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
    write_record_fields(w, m);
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

// Each record as an object of its described fields.
template <typename T>
void write_object_records(JsonWriter& w, const Vector<T>& records) {
    for (const T& record : records) {
        w.start_object();
        write_record_fields(w, record);
        w.end_object();
    }
}

void write_scene_cameras(JsonWriter& w, const SceneAsset& scene) { write_object_records(w, scene.cameraArray); }

// A light of no known kind is kept as "unknown", which reads back as a light of no kind; without a
// type it would be dropped on the next read.
void write_scene_lights(JsonWriter& w, const SceneAsset& scene) { write_object_records(w, scene.lightArray); }

void write_scene_env_maps(JsonWriter& w, const SceneAsset& scene) { write_object_records(w, scene.envMapArray); }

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
    write_object_records(w, scene.lightFieldArray);
}

using ListWriter = void (*)(JsonWriter& w, const SceneAsset& scene);

}  // namespace

bool parse_scene_asset_json(TextSpan text, SceneAsset& scene) {
    return with_thread_scratch([&](LinearAllocator& scratch) { return parse_scene_asset_document(text, scene, scratch); });
}

bool parse_scene_asset_document(TextSpan text, SceneAsset& scene, LinearAllocator& scratch) {
    return json_read_document(text, scratch, ELogLevel::Error, kSceneCategory,
                              [&](const JsonValue& root) { return read_scene_root(root, scene); });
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
