/*
 * Converts a scene between its JSON text and a SceneAsset, in both directions. Reading runs from
 * the two parse functions near the end to read_scene_root, which checks the version first and then
 * hands the root arrays to their list readers in a fixed order. A JsonReadPlace is passed along by
 * reference so that its index names the current element in a warning, and the places of one read
 * share one tally. The RecordFields tables say which key fills which member; the code here adds
 * what they leave out: whether an element is a record at all, material overrides and frame lists.
 * Writing walks the same six arrays.
 */
#include "asset_system/scene/scene_json.h"

#include <cstdio>
#include <iterator>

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

// How the scene format reads described fields: members of another kind are reported, and so are
// members no field names, at the place `place` says.
FieldReader field_reader(const JsonReadPlace& place, const char* const* extraKeys = nullptr) {
    // The reader keeps the address of `place`, so the place must live as long as the reader does.
    // The loops below change place.index between elements and build a new reader for each element.
    return FieldReader{&place, kSceneParserCategory, /* warnUnknownKeys= */ true, extraKeys};
}

// Element `place.index` of `place.array` adds no record: said once, with the reason.
#define QEL_SKIPPED(place, ...) warn_at(kSceneParserCategory, place, "skipped: " __VA_ARGS__)

// Cannot clash with a real result: text_index gives a signed index, so a value that was found is
// at most 0x7FFFFFFF.
constexpr uint32_t kNoValue = 0xFFFFFFFFu;

// The value of the enumeration member of `field` that decides whether `element` is a record at all;
// kNoValue when the member is missing, not a text or names no value, each said as the reason the
// element is skipped.
template <typename F>
uint32_t read_deciding_enum(const JsonReadPlace& place, const JsonValue& element, const F& field) {
    // The three failures are told apart here only for the sake of the message; callers see the
    // same kNoValue for each and skip the element without a second report.
    const JsonValue* value = json_member(element, field.key);
    if (value == nullptr) {
        QEL_SKIPPED(place, "the key \"%s\" is missing.", field.key);
    } else if (!value->IsString()) {
        QEL_SKIPPED(place, "\"%s\" is not a text.", field.key);
    } else if (const int32_t named = text_index(field.texts->texts, field.texts->count, json_text(*value));
               named >= 0) {
        // The position of the text in its table is returned as the enumeration's value, and
        // callers cast it straight to the enum. The table must therefore list its texts in the
        // order of the enum's values.
        return uint32_t(named);
    } else {
        QEL_SKIPPED(place, "\"%s\": \"%s\" names no %s.", field.key, ShownText(json_text(*value)).text,
                    field.texts->kind);
    }
    return kNoValue;
}

// Appends one default record; null when the array cannot grow (reported by the vector).
template <typename T>
T* append_record(Vector<T>& array) {
    // The size is kept from before the resize because it is also the index of the new record. The
    // pointer returned is good until the array next grows, so callers finish one record before
    // they append another.
    uint32_t before = array.size();
    array.resize(before + 1);
    return array.size() == before + 1 ? &array[before] : nullptr;
}

// Makes room for `count` more records in one step when the capacity is smaller.
template <typename T>
void reserve_for(Vector<T>& array, uint32_t count) {
    // Added in 64 bits, as a 32-bit sum could wrap to a small number and reserve nothing. A size
    // of 4294967290 plus a count of 10 gives 4294967300, which is then cut to 4294967295.
    uint64_t needed = uint64_t(array.size()) + count;
    if (needed > 0xFFFFFFFFull) needed = 0xFFFFFFFFull;
    if (array.capacity() < needed) array.grow(uint32_t(needed));
}

// Resizes to `count` and returns how many records are there (fewer when the array cannot grow).
template <typename T>
uint32_t resize_records(Vector<T>& array, uint32_t count) {
    // Callers must loop to the returned count and not to the one they asked for, or they would
    // index past the end after a failed growth.
    array.resize(count);
    return array.size();
}

// ---- Reading ----------------------------------------------------------------------------------

void parse_material_override(const JsonValue& object, MaterialAsset& m, const JsonReadPlace& instancePlace) {
    // Starts from a default material, so no property bit from earlier contents survives and the
    // mask ends up describing this object alone.
    m = MaterialAsset();
    const NestedReadPlace place(instancePlace, "material_override");
    read_record_fields(object, m, field_reader(place.place));
    if (m.has(EMaterialProperty::Anisotropy)) {
        // The feature has no key of its own in files, so it is derived from the anisotropy bit
        // that the field reader has just set. The Features bit must be set along with it, because
        // an override applies only the fields whose bit is set.
        m.features = EMaterialFeatures::Anisotropy;
        m.set_properties(EMaterialProperty::Features);
    }
}

// The described fields give the override no key, so it is listed here to keep it from being
// reported as unknown. The null entry ends the list, as no count is passed with it.
constexpr const char* kInstanceKeys[] = {"material_override", nullptr};

// Works in two steps: the type and what it requires are read into locals first, and a record is
// appended only once they are known to be usable. A skipped element thus leaves no half-filled
// record behind, and record indices can fall behind element indices: if element 1 is skipped,
// element 2 becomes the second new record.
void parse_scene_instances(const JsonValue& array, SceneAsset& scene, JsonReadPlace& place) {
    const auto& fields = RecordFields<InstanceAsset>::kFields;
    // These three numbers are positions in the instance's kFields tuple. Adding or moving a field
    // before them there means changing them here too.
    const auto& typeField = std::get<5>(fields);
    const auto& primitiveField = std::get<6>(fields);
    // This is the mesh's uri field, but its key also serves sub-scenes, since both fields are
    // stored under "uri".
    const auto& uriField = std::get<7>(fields);
    reserve_for(scene.instanceArray, array.Size());
    // The loop counts in place.index itself, so a warning raised anywhere below names the right
    // element.
    for (place.index = 0; place.index < array.Size(); ++place.index) {
        const JsonValue& element = array[place.index];
        if (!element.IsObject()) {
            QEL_SKIPPED(place, "not an object.");
            continue;
        }
        // An element is an instance only with a known type and, for that type, a known shape or
        // a uri.
        const uint32_t type = read_deciding_enum(place, element, typeField);
        if (type == kNoValue) continue;
        uint32_t primitive = kNoValue;
        TextSpan uri;
        switch (EInstanceType(type)) {
            case EInstanceType::Primitive:
                primitive = read_deciding_enum(place, element, primitiveField);
                // Inside the switch, `continue` still applies to the for loop: it moves on to the
                // next element, while `break` goes on to append the record.
                if (primitive == kNoValue) continue;
                break;
            case EInstanceType::Mesh:
            case EInstanceType::SubScene:
                if (!json_read_string(element, uriField.key, uri)) {
                    QEL_SKIPPED(place, "%s", EInstanceType(type) == EInstanceType::Mesh
                                                 ? "Mesh instance provided without an URI."
                                                 : "SubScene instance provided without an URI.");
                    continue;
                }
                break;
            case EInstanceType::DynamicMesh: break;
        }
        InstanceAsset* instance = append_record(scene.instanceArray);
        // When the array cannot grow, the rest of the list is given up; the instances read so far
        // stay in the scene.
        if (instance == nullptr) return;
        // Set before the described fields are read, because the type decides which variant's
        // members they may fill, such as the vertex count of a dynamic mesh.
        instance->type = EInstanceType(type);
        switch (instance->type) {
            case EInstanceType::Primitive: instance->data.primitive.type = EPrimitiveType(primitive); break;
            // The record holds the interned text and not the span, as the document's values are
            // only on the scratch allocator for the duration of the read.
            case EInstanceType::Mesh: instance->data.mesh.uri = json_intern(uri); break;
            case EInstanceType::SubScene: instance->data.subscene.uri = json_intern(uri); break;
            case EInstanceType::DynamicMesh: break;
        }
        // Type, shape and uri are not read a second time here: the instance's kReadOrder leaves
        // them out.
        read_record_fields(element, *instance, field_reader(place, kInstanceKeys));
        if (const JsonValue* material = json_object_member(element, "material_override")) {
            parse_material_override(*material, instance->matOverride, place);
        } else {
            // Reached when the key is absent as well as when its value is not an object. Either
            // way matOverride keeps the default of the new record.
            warn_wrong_kind(element, "material_override", field_reader(place));
        }
    }
}

// One record of the described fields for each object of the array (other elements are skipped).
template <typename T>
void read_object_records(const JsonValue& array, Vector<T>& records, JsonReadPlace& place) {
    // Room is made for the whole list at once, so appending one by one does not reallocate on the
    // way. Skipped elements merely leave some of that room unused.
    reserve_for(records, array.Size());
    for (place.index = 0; place.index < array.Size(); ++place.index) {
        const JsonValue& element = array[place.index];
        if (!element.IsObject()) {
            QEL_SKIPPED(place, "not an object.");
            continue;
        }
        T* record = append_record(records);
        if (record == nullptr) return;
        read_record_fields(element, *record, field_reader(place));
    }
}

void parse_scene_cameras(const JsonValue& array, SceneAsset& scene, JsonReadPlace& place) {
    read_object_records(array, scene.cameraArray, place);
}

void parse_scene_lights(const JsonValue& array, SceneAsset& scene, JsonReadPlace& place) {
    // Position 1 in the light's kFields tuple is its type; the number must follow if the tuple is
    // reordered.
    const auto& typeField = std::get<1>(RecordFields<LightAsset>::kFields);
    for (place.index = 0; place.index < array.Size(); ++place.index) {
        const JsonValue& element = array[place.index];
        if (!element.IsObject()) {
            QEL_SKIPPED(place, "not an object.");
            continue;
        }
        // A light of none of the four kinds could be neither drawn nor read back through the SDK:
        // like an instance, an element is a light only with a known type.
        const uint32_t type = read_deciding_enum(place, element, typeField);
        if (type == kNoValue) continue;
        LightAsset* light = append_record(scene.lightArray);
        if (light == nullptr) return;
        // The type has to be in place before the fields are read: "position", for example, belongs
        // to point, spot and area lights alike, and the type selects which of them receives it.
        light->type = ELightType(type);
        read_record_fields(element, *light, field_reader(place));
    }
}

void parse_env_maps(const JsonValue& array, SceneAsset& scene, JsonReadPlace& place) {
    read_object_records(array, scene.envMapArray, place);
}

constexpr const char* kAnimationKeys[] = {"frame_array", nullptr};

// A missing "frame_array" leaves the frames that the record already holds. A null one does not
// count as missing here, unlike a null array at the root: it is reported as not being an array.
void parse_scene_animation(const JsonValue& object, AnimationAsset& animation, const JsonReadPlace& place) {
    read_record_fields(object, animation, field_reader(place, kAnimationKeys));
    const JsonValue* frames = json_member(object, "frame_array");
    if (frames == nullptr) return;
    if (!frames->IsArray()) {
        warn_at(kImporterCategory, place, "frame_array field was not an array.");
        return;
    }
    char array[64];
    // Builds the name that frame warnings show, such as "animation_array[2].frame_array", to which
    // the frame's own index is added. The longest case takes 15 characters for the key, 12 for a
    // ten-digit index in brackets and 12 for the suffix, 39 in all, so 64 bytes are enough.
    std::snprintf(array, sizeof array, "%s[%u].frame_array", place.array, place.index);
    // Points into the local buffer above, so it must not outlive this call. The tally is handed
    // on, so that frame reports count with those of the rest of the file.
    JsonReadPlace framePlace{place.file, array, 0, nullptr, place.tally};
    uint32_t count = resize_records(animation.frameArray, frames->Size());
    for (; framePlace.index < count; ++framePlace.index) {
        const JsonValue& frame = (*frames)[framePlace.index];
        if (!frame.IsObject()) warn_at(kSceneParserCategory, framePlace, "not an object: a default frame.");
        read_record_fields(frame, animation.frameArray[framePlace.index], field_reader(framePlace));
    }
}

void parse_scene_animations(const JsonValue& array, SceneAsset& scene, JsonReadPlace& place) {
    // Resizes instead of appending, so element i meets record i. With five animations in the scene
    // and three in the file, the last two are dropped; with seven in the file, two default records
    // are added at the end.
    uint32_t count = resize_records(scene.animationArray, array.Size());
    for (place.index = 0; place.index < count; ++place.index) {
        if (array[place.index].IsObject()) {
            parse_scene_animation(array[place.index], scene.animationArray[place.index], place);
        } else {
            warn_at(kSceneParserCategory, place, "not an object: nothing read over the record.");
        }
    }
}

// The result is false when the required "uri" is absent. The record is not removed for that: the
// caller ignores the result and the light field stays in the array.
bool parse_scene_light_field(const JsonValue& object, LightFieldAsset& field, const JsonReadPlace& place) {
    // A "uri" of another kind is said as such, once.
    if (!read_record_fields(object, field, field_reader(place))) {
        warn_at(kParserCategory, place, "Light field provided without an URI.");
        return false;
    }
    return true;
}

void parse_scene_light_fields(const JsonValue& array, SceneAsset& scene, JsonReadPlace& place) {
    uint32_t count = resize_records(scene.lightFieldArray, array.Size());
    for (place.index = 0; place.index < count; ++place.index) {
        if (array[place.index].IsObject()) {
            parse_scene_light_field(array[place.index], scene.lightFieldArray[place.index], place);
        } else {
            warn_at(kSceneParserCategory, place, "not an object: nothing read over the record.");
        }
    }
}

using ListReader = void (*)(const JsonValue& array, SceneAsset& scene, JsonReadPlace& place);

// Ties a root key to the function that reads its array, so read_scene_root can check for null and
// for a wrong kind in one place.
struct RootArray {
    const char* key;
    ListReader read;
};

// In reading order, whatever the order in the file.
constexpr RootArray kRootArrays[] = {
    {"instance_array", parse_scene_instances},   {"camera_array", parse_scene_cameras},
    {"light_array", parse_scene_lights},         {"environment_map_array", parse_env_maps},
    {"animation_array", parse_scene_animations}, {"light_field_array", parse_scene_light_fields},
};

// Must hold the key of each entry in kRootArrays as well as the two plain members. A key missing
// here would still be read, but reported as unknown too.
constexpr const char* kRootKeys[] = {"version",      "asset_root_path",       "instance_array",
                                     "camera_array", "light_array",           "environment_map_array",
                                     "animation_array", "light_field_array"};

// A member that is present and not null.
const JsonValue* present(const JsonValue& object, const char* name) {
    // A null root member counts as absent, so "version": null does not refuse the file and a null
    // array is passed over without a report.
    const JsonValue* value = json_member(object, name);
    return value != nullptr && !value->IsNull() ? value : nullptr;
}

// The tally is declared first because the places below keep its address.
bool read_scene_root(const JsonValue& root, SceneAsset& scene, const char* file) {
    ReportTally tally(file, kSceneParserCategory);
    // The version decides before anything is read: a refused file changes nothing, and says why.
    const JsonReadPlace rootPlace{file, nullptr, 0, nullptr, &tally};
    const FieldReader rootReader = field_reader(rootPlace);
    if (const JsonValue* version = present(root, "version")) {
        // The kind is tested before the number is taken, so a text such as "1" is refused just
        // like the number 2.
        if (!version->IsUint() || version->GetUint() != 1) {
            warn_value(root, "version", rootReader, "is not 1, the version this reader reads: nothing read.");
            return false;
        }
        scene.version = 1;
    }
    // Comes after the version check, so a refused file gives the one report on its version and not
    // a list of keys that another version may well know.
    warn_unknown_keys(root, kRootKeys, uint32_t(std::size(kRootKeys)), rootReader);
    if (const JsonValue* path = present(root, "asset_root_path")) {
        if (path->IsString()) {
            scene.rootFolder = json_intern(json_text(*path));
        } else {
            warn_wrong_kind(root, "asset_root_path", rootReader);
        }
    }
    for (const RootArray& entry : kRootArrays) {
        const JsonValue* array = present(root, entry.key);
        if (array == nullptr) continue;
        if (!array->IsArray()) {
            warn_at(kImporterCategory, rootPlace, "%s field was not an array.", entry.key);
            // A wrong kind costs only this array; the ones after it are still read.
            continue;
        }
        JsonReadPlace place{file, entry.key, 0, nullptr, &tally};
        entry.read(*array, scene, place);
    }
    return true;
}

// ---- Writing ----------------------------------------------------------------------------------

void write_material_override(JsonWriter& w, const MaterialAsset& m) {
    // Written for each instance, even when no property bit is set. The object is then empty and
    // reads back as a default override.
    w.key("material_override");
    w.start_object();
    write_record_fields(w, m);
    w.end_object();
}

void write_scene_instances(JsonWriter& w, const SceneAsset& scene) {
    for (const InstanceAsset& instance : scene.instanceArray) {
        w.start_object();
        // Writes members into the object that is already open, which is why the override can
        // follow as one more member before end_object.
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

void write_scene_lights(JsonWriter& w, const SceneAsset& scene) { write_object_records(w, scene.lightArray); }

void write_scene_env_maps(JsonWriter& w, const SceneAsset& scene) { write_object_records(w, scene.envMapArray); }

void write_scene_animations(JsonWriter& w, const SceneAsset& scene) {
    for (const AnimationAsset& animation : scene.animationArray) {
        w.start_object();
        write_record_fields(w, animation);
        // The frames are added by hand inside the animation's object, since the described fields
        // do not include them.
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

bool parse_scene_asset_json(TextSpan text, SceneAsset& scene, const char* file) {
    // The allocator is lent for the length of the lambda, and the inner function's result is
    // passed straight back.
    return with_thread_scratch(
        [&](LinearAllocator& scratch) { return parse_scene_asset_document(text, scene, scratch, file); });
}

bool parse_scene_asset_document(TextSpan text, SceneAsset& scene, LinearAllocator& scratch, const char* file) {
    // The lambda runs on the parsed root, and its result becomes the result of the read. As the
    // scene is touched only inside it, a text that does not parse changes nothing.
    return json_read_document(text, scratch, ELogLevel::Error, kSceneCategory, file,
                              [&](const JsonValue& root) { return read_scene_root(root, scene, file); });
}

static_assert(sizeof(SceneWriteRefusal::path) == JsonWriter::kPathCapacity, "a refused path is kept whole");

bool write_scene_asset_json(const SceneAsset& scene, String& out, bool pretty, SceneWriteRefusal* refusal) {
    // Holds the same six keys, in the same order, as kRootArrays. A new record array needs an
    // entry in both tables and in kRootKeys.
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
        // The key and the brackets are written here and the list writers add only elements, so an
        // empty array still appears as [].
        w.key(entry.key);
        w.start_array();
        entry.write(w, scene);
        w.end_array();
    }
    w.end_object();
    // Filled on each call that passes a refusal, not just on a failed one, so the return value is
    // what tells success. The path goes through "%s" so that a percent sign in it is not taken as
    // a format.
    if (refusal != nullptr) std::snprintf(refusal->path, sizeof refusal->path, "%s", w.refused_path());
    return w.finish(out, kSceneCategory);
}

}  // namespace qel
