/*
 * Loads a directory's transforms.json into a CapturedDataset and writes such a dataset back.
 * Loading takes two stages that hand over through entry->data: the first leaves the file's text
 * there, the second parses it and puts the finished dataset in its place. Both payloads come from
 * the database's allocator, and the size stored beside the pointer tells which of the two an entry
 * holds. The parser and the writer walk the same two member tables, so keys and their meaning
 * agree in both directions. Saving settles the directory and the dataset type before the writer
 * runs.
 */
#include "asset_system/db/captured_dataset.h"

#include <cmath>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "asset_system/scene/json_support.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/scratch_scope.h"
#include "core/singleton.h"

namespace qel {

namespace {

constexpr const char* kCategory = "ASSETDB";

// Dereferenced without a test, so the AssetDB singleton must exist before registration or a load
// stage runs.
AssetDB& db() { return *Singleton<AssetDB>::get(); }

// Root members read and written as numbers, in file order ("is_fisheye" sits after "p2").
struct FloatMember {
    const char* key;
    float CapturedDataset::*field;
};
// A row added to either table is both read and written, since the parser and the writer loop over
// them. The split lets the writer put the one boolean between the two groups.
constexpr FloatMember kLeadingFloats[] = {
    {"camera_angle_x", &CapturedDataset::cameraAngleX}, {"camera_angle_y", &CapturedDataset::cameraAngleY},
    {"fl_x", &CapturedDataset::flX}, {"fl_y", &CapturedDataset::flY}, {"k1", &CapturedDataset::k1},
    {"k2", &CapturedDataset::k2}, {"k3", &CapturedDataset::k3}, {"k4", &CapturedDataset::k4},
    {"p1", &CapturedDataset::p1}, {"p2", &CapturedDataset::p2}};
constexpr FloatMember kTrailingFloats[] = {{"cx", &CapturedDataset::cx}, {"cy", &CapturedDataset::cy},
                                           {"w", &CapturedDataset::w}, {"h", &CapturedDataset::h},
                                           {"aabb_scale", &CapturedDataset::aabbScale}};

// The first number of a file that is finite in the text but not as a float (1e39), which the
// writer could never write back: the read is refused, naming it.
struct NonFinite {
    // Null until a number fails to fit, which is how the parser knows that none did. Points at a
    // key literal, so it stays valid after the JSON document is gone.
    const char* field = nullptr;
    int32_t frame = -1;  // -1: a root member
    double value = 0.0;
};

// `value` as a float into `out`; false, with the first such number kept in `bad`, when it does
// not fit.
bool finite_float(const JsonValue& value, float& out, const char* field, int32_t frame, NonFinite& bad) {
    // Narrowed first and tested second: 1e39 is finite as a double and becomes infinite only as a
    // float, while 0.1 is merely rounded and passes.
    const float f = float(value.GetDouble());
    if (std::isfinite(f)) {
        out = f;
        return true;
    }
    // Later misfits leave the record alone, so the message names the first one met.
    if (bad.field == nullptr) bad = NonFinite{field, frame, value.GetDouble()};
    return false;
}

void read_float_member(const JsonValue& object, const char* key, float& out, int32_t frame, NonFinite& bad) {
    const JsonValue* value = json_member(object, key);
    // The result can be dropped: a misfit is already noted in `bad`, and `out` keeps its earlier
    // value, as it does when the key is missing or holds something other than a number.
    if (value != nullptr && value->IsNumber()) finite_float(*value, out, key, frame, bad);
}

void read_frame(const JsonValue& value, CapturedDatasetFrame& frame, int32_t index, NonFinite& bad) {
    // An element of another kind stays an empty frame.
    if (!value.IsObject()) return;
    // The string is built on the frame's own allocator, so the path outlives the JSON document it
    // is read from.
    TextSpan path;
    // Kept whole, NULs included.
    if (json_read_string(value, "file_path", path)) frame.filePath = String(*frame.allocator, path.text, uint32_t(path.length));
    read_float_member(value, "sharpness", frame.sharpness, index, bad);
    const JsonValue* matrix = json_member(value, "transform_matrix");
    if (matrix == nullptr || !matrix->IsArray()) return;
    // Both loops stop at the shorter of 4 and what the file holds. Missing rows or cells and cells
    // that are not numbers keep the zeros of a new frame; extra ones are ignored.
    for (uint32_t r = 0; r < 4 && r < matrix->Size(); ++r) {
        const JsonValue& row = (*matrix)[r];
        if (!row.IsArray()) continue;
        for (uint32_t c = 0; c < 4 && c < row.Size(); ++c) {
            // The text lists rows but the field is column-major: the number at row 1, column 3
            // goes to 3 * 4 + 1 = 13.
            if (row[c].IsNumber()) finite_float(row[c], frame.transformMatrix[c * 4 + r], "transform_matrix", index, bad);
        }
    }
}

// Takes the allocator from the dataset itself, so the block must have come from that same
// allocator, as parse_stage arranges by passing one allocator for both.
void free_dataset(CapturedDataset* dataset) { allocator_delete(*dataset->allocator, dataset); }

}  // namespace

// Leaves `allocator` alone, so the target keeps the one it was constructed with; the defaulted
// copy constructor takes the source's pointer instead.
CapturedDatasetFrame& CapturedDatasetFrame::operator=(const CapturedDatasetFrame& other) {
    filePath = other.filePath;
    sharpness = other.sharpness;
    std::memcpy(transformMatrix, other.transformMatrix, sizeof transformMatrix);
    return *this;
}

// Fills `out` as it reads, so after a failure it can hold part of the file and has to be
// discarded, which parse_stage does.
EAssetResult parse_transforms_json(const char* text, CapturedDataset& out, LinearAllocator& scratch, const char* path) {
    JsonAllocator allocator(&scratch, memory_globals::default_allocator());
    JsonDocument document(&allocator);
    JsonParseFailure failure;
    // The length comes from strlen, so the text must end in a NUL, and a raw NUL inside the file
    // ends it early. A null pointer becomes an empty span without reaching strlen.
    if (!json_parse_span(document, TextSpan{text, text != nullptr ? std::strlen(text) : 0}, failure)) {
        QEL_LOG_ERROR(kCategory, "JSON parse error at offset %zu: %s", failure.offset, failure.message);
        return EAssetResult::InvalidData;
    }
    if (!document.IsObject()) {
        QEL_LOG_ERROR(kCategory, "JSON parse error at offset %zu: %s", size_t(0), kJsonRootNotObjectMessage);
        return EAssetResult::InvalidData;
    }
    // One record serves the whole read. The first misfit is the first in reading order: leading
    // members, trailing members, then frames by index, whatever their order in the text.
    NonFinite bad;
    for (const FloatMember& m : kLeadingFloats) read_float_member(document, m.key, out.*m.field, -1, bad);
    json_read_bool(document, "is_fisheye", out.isFisheye);
    for (const FloatMember& m : kTrailingFloats) read_float_member(document, m.key, out.*m.field, -1, bad);
    TextSpan model;
    if (json_read_string(document, "camera_model", model)) {
        out.cameraModel = String(*out.allocator, model.text, uint32_t(model.length));
    }
    const JsonValue* frames = json_member(document, "frames");
    if (frames != nullptr && frames->IsArray()) {
        for (const JsonValue& value : frames->GetArray()) {
            const uint32_t before = out.frames.size();
            out.frames.emplace_back();
            // An unchanged size is the sign of a failed allocation. Without this test, back()
            // would give the previous frame, or no frame at all for the first element.
            if (out.frames.size() == before) return EAssetResult::OutOfMemory;
            read_frame(value, out.frames.back(), int32_t(before), bad);
        }
    }
    // Tested after the last frame, so one check covers root members and frames alike; a negative
    // frame index picks the wording without a frame number.
    if (bad.field != nullptr) {
        const char* file = path != nullptr ? path : "transforms.json";
        if (bad.frame < 0) {
            QEL_LOG_ERROR(kCategory, "%s: \"%s\" is %g, beyond the range of a float.", file, bad.field, bad.value);
        } else {
            QEL_LOG_ERROR(kCategory, "%s: \"%s\" of frame %d is %g, beyond the range of a float.", file, bad.field,
                          int(bad.frame), bad.value);
        }
        return EAssetResult::InvalidData;
    }
    QEL_LOG_INFO(kCategory, "Loaded dataset with %u frames (%.0fx%.0f)", out.frames.size(), double(out.w),
                 double(out.h));
    return EAssetResult::Success;
}

// Builds the complete text in memory before touching the disk, so a failure while making it leaves
// an existing transforms.json as it was.
bool write_transforms_json(const CapturedDataset& dataset, const char* directory) {
    JsonWriter w(/* pretty= */ true);
    w.start_object();
    for (const FloatMember& m : kLeadingFloats) {
        w.key(m.key);
        w.value_float(dataset.*m.field, m.key);
    }
    w.key("is_fisheye");
    w.value_bool(dataset.isFisheye);
    for (const FloatMember& m : kTrailingFloats) {
        w.key(m.key);
        w.value_float(dataset.*m.field, m.key);
    }
    w.key("frames");
    w.start_array();
    for (const CapturedDatasetFrame& frame : dataset.frames) {
        w.start_object();
        w.key("file_path");
        w.value_string(frame.filePath.c_str(), frame.filePath.length());
        w.key("sharpness");
        w.value_float(frame.sharpness, "sharpness");
        w.key("transform_matrix");
        w.start_array();
        for (uint32_t r = 0; r < 4; ++r) {
            w.start_array();
            // Uses the same c * 4 + r index as read_frame with rows outermost, so a matrix that is
            // read and written back keeps its layout.
            for (uint32_t c = 0; c < 4; ++c) w.value_float(frame.transformMatrix[c * 4 + r], "transform_matrix");
            w.end_array();
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
    w.end_object();

    // The text and the path both live in this scope's memory and must not be used beyond this
    // function.
    ScratchScope scope;
    String text(*scope.allocator());
    if (!w.finish(text, kCategory)) return false;
    String path(*scope.allocator(), directory);
    path.append("/transforms.json");
    const EFileResult result = replace_file(path.c_str(), text.c_str(), text.length());
    if (result != EFileResult::Success) {
        QEL_LOG_ERROR(kCategory, "Failed to write transforms JSON: %s", path.c_str());
        return false;
    }
    return true;
}

bool save_captured_dataset(const CapturedDataset& dataset, const char* directory) {
    // With an error_code these filesystem calls report failures through it instead of throwing, so
    // it has to be tested after each call.
    std::error_code error;
    const bool exists = std::filesystem::exists(directory, error);
    // A missing directory sets no error; one here means that the question could not be answered,
    // for instance for lack of permission.
    if (error) {
        QEL_LOG_ERROR(kCategory, "exists: %s: %s", directory, error.message().c_str());
        return false;
    }
    if (!exists) {
        std::filesystem::create_directories(directory, error);
        if (error) {
            QEL_LOG_ERROR(kCategory, "create_directories: %s: %s", directory, error.message().c_str());
            return false;
        }
    }
    if (dataset.type != 0) {
        QEL_LOG_ERROR(kCategory, "Unsupported dataset type for saving: %u", dataset.type);
        return false;
    }
    return write_transforms_json(dataset, directory);
}

namespace dataset_loader {

// Stores the text without looking into it, so a JSON error shows only in parse_stage. On failure
// entry->data is left untouched.
EAssetResult read_stage(const char* name, AssetEntry* entry, uint32_t) {
    if (!file_exists(name) || !is_directory(name)) {
        QEL_LOG_ERROR(kCategory, "Captured dataset URI is not a valid directory: %s", name);
        return EAssetResult::InvalidData;
    }
    CapturedDatasetSource* source = allocator_new<CapturedDatasetSource>(db().allocator(), db().allocator());
    if (source == nullptr) return EAssetResult::OutOfMemory;
    ScratchScope scope;
    String path(*scope.allocator(), name);
    path.append("/transforms.json");
    if (read_text_file(path.c_str(), source->text) != 0) {
        QEL_LOG_ERROR(kCategory, "Failed to read transforms JSON: %s", path.c_str());
        // The entry does not hold the source yet, so unload could not free it; it has to go here.
        allocator_delete(db().allocator(), source);
        return file_result_to_asset_result(EFileResult::OpenFailed);
    }
    // Ownership passes to the entry. The size doubles as the payload's tag, which parse_stage and
    // unload compare.
    entry->data = DataBuffer{uint32_t(sizeof(CapturedDatasetSource)), source};
    return EAssetResult::Success;
}

// Takes the text payload out of the entry and leaves a complete dataset or nothing, never a partly
// filled one.
EAssetResult parse_stage(const char* name, AssetEntry* entry, uint32_t) {
    CapturedDatasetSource* source = static_cast<CapturedDatasetSource*>(entry->data.data);
    if (source == nullptr || entry->data.size != sizeof(CapturedDatasetSource)) return EAssetResult::InvalidData;
    CapturedDataset* dataset = allocator_new<CapturedDataset>(db().allocator(), db().allocator());
    // Stands when the dataset could not be allocated, so that case runs through the same cleanup
    // as a failed parse.
    EAssetResult result = EAssetResult::OutOfMemory;
    if (dataset != nullptr) {
        ScratchScope scope;
        String path(*scope.allocator(), name);
        path.append("/transforms.json");
        result = parse_transforms_json(reinterpret_cast<const char*>(source->text.data()), *dataset,
                                       *scope.allocator(), path.c_str());
    }
    // The source goes in either case: the database frees only a payload's own block.
    allocator_delete(db().allocator(), source);
    // Cleared before the result is examined: on failure the entry would otherwise still point at
    // the freed source, and unload would free it again.
    entry->data = DataBuffer{};
    if (result != EAssetResult::Success) {
        if (dataset != nullptr) free_dataset(dataset);
        return result;
    }
    entry->data = DataBuffer{uint32_t(sizeof(CapturedDataset)), dataset};
    return EAssetResult::Success;
}

EAssetResult unload(const char*, AssetEntry* entry) {
    // An entry can be unloaded after either stage. A payload of the dataset's size is freed as a
    // dataset, another non-null one as the text source, so the two structs must keep different
    // sizes.
    if (entry->data.data != nullptr && entry->data.size == sizeof(CapturedDataset)) {
        free_dataset(static_cast<CapturedDataset*>(entry->data.data));
    } else if (entry->data.data != nullptr) {
        allocator_delete(db().allocator(), static_cast<CapturedDatasetSource*>(entry->data.data));
    }
    // Emptying the entry makes a second unload do nothing.
    entry->data = DataBuffer{};
    return EAssetResult::Success;
}

// Registration order matters: parse_stage refuses an entry that read_stage has not filled.
void register_asset_type() {
    db().add_load_stage(EAssetType::CapturedDataset, read_stage);
    db().add_load_stage(EAssetType::CapturedDataset, parse_stage);
    db().set_unload(EAssetType::CapturedDataset, unload);
}

}  // namespace dataset_loader

}  // namespace qel
