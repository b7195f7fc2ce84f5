// The scene JSON format: one object holding "version", "asset_root_path" and the six record
// arrays of a SceneAsset. Written by the SDK, read by the SDK and by the renderer's scene stage.
//
// The reader is strict about the document and forgiving about each value: malformed JSON, a root
// that is not an object or a "version" other than 1 fail the whole read and leave the scene
// untouched; a missing key, a value of another form, an unknown key or an enumeration text that
// names no value only affect that value (it keeps the record default, or what an existing record
// held; an unknown text of a field that falls back to its first value takes that value), and an
// element that cannot be used (one that is not an object, an instance or light whose type names
// no kind, an instance without what its type requires) adds no record. Each of these is reported
// once at Warning, naming the file, the record array and index (and the object within the record
// that holds the key, "instance_array[0].material_override"), and the key with the text or
// value: "scene.json: instance_array[2]: skipped: "primitive_type": "shpere" names no primitive
// type.", "scene.json: camera_array[0]: unknown key "positon" ignored.", "scene.json:
// camera_array[1]: "anti_aliasing": "fxa" names no anti-aliasing type: read as "none".",
// "scene.json: light_array[0]: "unit": "candella" names no light unit: ignored.", "scene.json:
// instance_array[0]: "scale": [0.5,"0.5",0.5] is of the wrong kind: ignored." (a key or text
// escaped as JSON writes it, cut after 80 bytes: one line whatever the file holds, ShownText).
// The reports are under "SceneParser", but for "<array> field was not an array." under
// "SceneAssetImporter" and "Light field provided without an URI." (no "uri" at all) under
// "SceneAssetParser:". The writer writes only keys and texts the reader knows: a file written here
// reads back with no report, but for values outside the enumerations' tables (reported by the
// writer first).
//
// The writer writes what the reader reads back equal: floats in their shortest exact form, texts
// whole (a NUL escaped); a light of no known kind without a "type", so that it is read as no light.
//
// Reading into a scene that already holds records: instances, cameras, lights and environment
// maps from the file are appended after the existing ones; the animation and light-field arrays
// are resized to the file's counts and element i of the file is read over record i (existing
// records are overwritten key by key, surplus ones removed; an element that is not an object
// reads nothing over its record).
#pragma once

#include "asset_system/scene/scene_records.h"
#include "asset_system/scene/text_span.h"
#include "core/string.h"

namespace qel {

class LinearAllocator;

// Reads a scene JSON text into `scene`, with the document on the calling thread's scratch
// allocator. True when the document parsed and stated no version other than 1, whatever happened
// to single elements. Parse errors are logged at Error under "SceneAsset" (after "<file>: " when
// `file` is given). `file` names the text in the reports (null: "JSON text").
bool parse_scene_asset_json(TextSpan text, SceneAsset& scene, const char* file = nullptr);
// The same with the document's values taken from `scratch` (the heap beyond its capacity).
bool parse_scene_asset_document(TextSpan text, SceneAsset& scene, LinearAllocator& scratch, const char* file = nullptr);

// Where a refused write met its first number JSON cannot hold: member names and array indices
// from the root, "instance_array[3].position[1]" (JsonWriter::refused_path, as long as it keeps).
struct SceneWriteRefusal {
    char path[128];
};

// Replaces `out` with the scene's JSON text (NUL-terminated), version 1 whatever `version` holds,
// indented by four spaces when `pretty` is set. A number that JSON cannot hold (NaN, infinity)
// refuses the write: reported (Error, "SceneAsset"), `out` left empty, false returned, and the
// number's place stored in `refusal` when one is given; callers must then write no file.
bool write_scene_asset_json(const SceneAsset& scene, String& out, bool pretty, SceneWriteRefusal* refusal = nullptr);

}  // namespace qel
