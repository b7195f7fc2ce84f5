// Reads and writes the fields of a described record (record_fields.h) as the members of a JSON
// object: the walk that the scene and camera-profile formats share. Members are read in the
// description's reading order and written in its file order; what a format does beyond the
// described fields stays with that format.
//
// Reading follows the member readers of json_support.h: a member that is absent keeps the field's
// value; one present with a value of another kind keeps it too and is reported with the value cut
// to a line. An enumeration's text that names no value is reported and goes as its EnumTexts say.
// A member no field names is ignored and reported. Each report is one line at Warning under the
// reader's category, naming the file and the element (JsonReadPlace), the key and the text or
// value; every key and text the writer writes is a field's, so a file written here reads back
// unreported.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "asset_system/scene/json_support.h"
#include "asset_system/scene/record_fields.h"
#include "core/log.h"
#include "core/string_cache.h"

namespace qel {

class ReportTally;

// Where a reader is in a file, for its reports: the file (null: "JSON text"), the record array
// and the element's index (array null: the document's root object), and the object within the
// element the reader is in (null: the element itself). Two objects of a record may hold the same
// key (a profile's lens distortion and vignette both hold "k1"): a report names the object. The
// tally, when there is one, bounds the reports of the read (null: every report is logged).
struct JsonReadPlace {
    const char* file = nullptr;
    const char* array = nullptr;
    uint32_t index = 0;
    const char* object = nullptr;  // "lens.vignette", "material_override"
    ReportTally* tally = nullptr;
};

// The reports of one read of a file, bounded, so that a generated file with one systematic
// mistake says it in a few lines and reads at the speed of a good one. Reports of one kind (the
// same category, array, object within the element and message: the same key and text, in any
// element) are logged in full kShownPerKind times; the rest are counted, and the end of the read
// (the tally's destruction) logs one line per kind with their count and the last place:
// "<file>: <array>: the same report <n> more times, the last at <array>[<i>]: <message>". Kinds
// beyond kMaxKinds are logged in full kShownOthers times in all, then counted on one line.
// Files the writer writes read without a report, so a tally costs a good file nothing.
class ReportTally {
public:
    static constexpr uint32_t kShownPerKind = 3;
    static constexpr uint32_t kMaxKinds = 32;
    static constexpr uint32_t kShownOthers = 32;

    // `category`: the reader's, for the line that counts the kinds beyond kMaxKinds.
    ReportTally(const char* file, const char* category) : mFile(file), mCategory(category) {}
    ~ReportTally();
    ReportTally(const ReportTally&) = delete;
    ReportTally& operator=(const ReportTally&) = delete;

    // Counts the report; true when it is to be logged in full.
    bool take(const char* category, const JsonReadPlace& place, const char* message);

private:
    struct Kind;

    const char* mFile;
    const char* mCategory;
    Kind* mKinds = nullptr;  // kMaxKinds of them, from the default allocator at the first report
    uint32_t mKindCount = 0;
    uint32_t mOthersShown = 0;
    uint64_t mOthersCounted = 0;
};

// The place of the object under `key` in the object at `outer`.
struct NestedReadPlace {
    JsonReadPlace place;
    char object[128];  // the outer object's path, ".", the key; cut to fit
    NestedReadPlace(const JsonReadPlace& outer, const char* key);
    NestedReadPlace(const NestedReadPlace&) = delete;  // `place` points into this object
    NestedReadPlace& operator=(const NestedReadPlace&) = delete;
};

// How a format reads described fields, and where its reports go.
struct FieldReader {
    const JsonReadPlace* place;               // the file and the element the reports name (not null)
    const char* category;                     // the reports' category
    bool warnUnknownKeys = true;              // report members no field names
    const char* const* extraKeys = nullptr;   // null-terminated: the format's own keys beside the fields
};

// Logs at Warning under `category`: "<file>: <array>[<index>].<object>: " (the parts the place
// has) followed by the message; counted instead where the place's tally says so.
void warn_at(const char* category, const JsonReadPlace& place, const char* format, ...) QEL_PRINTF_FORMAT(3, 4);

// A key or text of a file as a report shows it: its first kShown bytes as JSON writes them, without
// the quotes (control characters escaped, so that the file cannot break a report into lines of its
// own), then "..." where the text is longer.
struct ShownText {
    static constexpr uint64_t kShown = 80;
    char text[6 * kShown + 4];  // every byte escaped as \u00XX at most, "..." and the NUL
    explicit ShownText(TextSpan span);
};

// Reports every member of `object` whose name is neither in `keys` (`count` of them, looked up from
// the place the previous member matched, so that members in the writer's order cost one
// comparison each) nor in the null-terminated `extraKeys`.
void warn_unknown_keys(const JsonValue& object, const char* const* keys, uint32_t count, const FieldReader& reader);

// The JSON keys of R's fields (their alpha keys, and the keys of nested records without a key of
// their own, in place), in file order first: the keys a reader of R knows.
template <typename R>
struct RecordKeys {
    static constexpr uint32_t kCapacity = 64;
    const char* keys[kCapacity];
    uint32_t count = 0;

    void add(const char* key) {
        if (key == nullptr) return;
        for (uint32_t i = 0; i < count; ++i)
            if (std::strcmp(keys[i], key) == 0) return;
        QEL_ASSERT_MSG(count < kCapacity, "RecordKeys: more keys than kCapacity");
        if (count < kCapacity) keys[count++] = key;
    }
    template <typename F>
    void add_field(const F& f) {
        using D = std::remove_cvref_t<decltype(field_at(std::declval<R&>(), f.access))>;
        if constexpr (IsDescribed<D>::value) {
            if (f.key == nullptr) {
                const RecordKeys<D>& nested = RecordKeys<D>::get();
                for (uint32_t i = 0; i < nested.count; ++i) add(nested.keys[i]);
                return;
            }
        }
        add(f.key);
        add(f.alphaKey);
    }
    static const RecordKeys& get() {
        static const RecordKeys list = [] {
            RecordKeys l;
            for_each_written_field<R>([&](const auto& f) { l.add_field(f); });
            for_each_field<R>([&](const auto& f) {
                if (f.form != EFileForm::None) l.add_field(f);
            });
            return l;
        }();
        return list;
    }
};

// Reports the member `key` of `object` when it is present: "<place>: "<key>": <value> <verdict>"
// (the value as JSON writes it, cut after 80 bytes).
void warn_value(const JsonValue& object, const char* key, const FieldReader& reader, const char* verdict);
// warn_value with the verdict "is of the wrong kind: ignored.".
void warn_wrong_kind(const JsonValue& object, const char* key, const FieldReader& reader);

// A StringId as its whole text: one read from a file may hold an escaped NUL.
void write_text(JsonWriter& w, const char* name, StringId id);

// The member readers and writers of json_support.h by the field's type.
bool json_read_value(const JsonValue& object, const char* name, bool& out);
bool json_read_value(const JsonValue& object, const char* name, float& out);
bool json_read_value(const JsonValue& object, const char* name, uint32_t& out);
bool json_read_value(const JsonValue& object, const char* name, uint64_t& out);
bool json_read_value(const JsonValue& object, const char* name, float2& out);
bool json_read_value(const JsonValue& object, const char* name, float3& out);
bool json_read_value(const JsonValue& object, const char* name, quaternion& out);
bool json_read_value(const JsonValue& object, const char* name, uint2& out);
void json_add_value(JsonWriter& w, const char* name, bool value);
void json_add_value(JsonWriter& w, const char* name, float value);
void json_add_value(JsonWriter& w, const char* name, uint32_t value);
void json_add_value(JsonWriter& w, const char* name, uint64_t value);
void json_add_value(JsonWriter& w, const char* name, const float2& value);
void json_add_value(JsonWriter& w, const char* name, const float3& value);
void json_add_value(JsonWriter& w, const char* name, const quaternion& value);
void json_add_value(JsonWriter& w, const char* name, const uint2& value);

// Reports `rgbKey` and `alphaKey` of `object` as warn_wrong_kind does where json_read_color_alpha
// cannot use them.
void warn_unusable_color_alpha(const JsonValue& object, const char* rgbKey, const char* alphaKey,
                               const FieldReader& reader);

// The value whose text the string member `key` holds. A text that names no value is reported at the
// reader's place, "<place>: "<key>": "<text>" names no <kind>: ignored." (the field keeps its value)
// or "...: read as "<first text>"." (unknownIsFirst), and true is returned. False, with `value`
// unchanged, when the member is absent or not a string (reported as warn_wrong_kind says).
bool json_read_enum(const JsonValue& object, const char* key, const EnumTexts& texts, uint32_t& value,
                    const FieldReader& reader);
// The text of `value`, or null when the key is to be left out.
const char* enum_file_text(const EnumTexts& texts, uint32_t value);

// Reads the described fields of R present in `object` into `record`. False when a field marked
// kRequired is absent (the caller says what that means; one of another kind is reported as such
// and no more); true otherwise.
template <typename R>
bool read_record_fields(const JsonValue& object, R& record, const FieldReader& reader) {
    bool complete = true;
    for_each_read_field<R>([&](const auto& f) {
        if ((f.flags & kVariantOnly) != 0 && !variant_selected(record, f.variant)) return;
        auto& value = field_at(record, f.access);
        using D = std::remove_cvref_t<decltype(value)>;
        bool read = false;
        if constexpr (std::is_enum_v<D>) {
            if (f.form == EFileForm::Flag) {
                bool flag = false;
                read = json_read_value(object, f.key, flag);
                if (read) value = D(flag ? 1 : 0);
                if (!read) warn_wrong_kind(object, f.key, reader);
            } else {
                uint32_t number = uint32_t(value);
                read = json_read_enum(object, f.key, *f.texts, number, reader);
                value = D(number);
            }
        } else if constexpr (std::is_same_v<D, float4>) {
            read = json_read_color_alpha(object, f.key, f.alphaKey, value);
            // Either member may be read while the other is of another kind: each is said on its own.
            warn_unusable_color_alpha(object, f.key, f.alphaKey, reader);
        } else if constexpr (IsDescribed<D>::value) {
            FieldReader inner = reader;
            inner.extraKeys = nullptr;
            if (f.key == nullptr) {
                // The nested record's members sit in this object, whose members are checked below.
                inner.warnUnknownKeys = false;
                read_record_fields(object, value, inner);
                read = true;
            } else if (const JsonValue* nested = json_object_member(object, f.key)) {
                // A nested object's own members are checked against its own fields only.
                const NestedReadPlace place(*reader.place, f.key);
                inner.place = &place.place;
                read_record_fields(*nested, value, inner);
                read = true;
            } else {
                warn_wrong_kind(object, f.key, reader);
            }
        } else {
            if constexpr (std::is_same_v<D, StringId>) {
                if (f.form == EFileForm::Text) {
                    TextSpan text;
                    read = json_read_string(object, f.key, text);
                    if (read) value = json_intern(text);
                } else {
                    read = json_read_value(object, f.key, value);
                }
            } else if constexpr (std::is_same_v<D, float3>) {
                read = f.form == EFileForm::ValueOrOnes ? json_read_float3_or_ones(object, f.key, value)
                                                        : json_read_value(object, f.key, value);
            } else if constexpr (requires { json_read_value(object, f.key, value); }) {
                read = json_read_value(object, f.key, value);
            } else {
                QEL_ASSERT_MSG(false, "a field of a type files do not hold is listed in a file order");
            }
            if (!read) warn_wrong_kind(object, f.key, reader);
        }
        if (read && f.presence != 0) mark_present(record, f.presence);
        if (!read && (f.flags & kRequired) != 0 && json_member(object, f.key) == nullptr) complete = false;
    });
    if (reader.warnUnknownKeys) {
        const RecordKeys<R>& keys = RecordKeys<R>::get();
        warn_unknown_keys(object, keys.keys, keys.count, reader);
    }
    return complete;
}

// Writes the described fields of R as members, in file order.
template <typename R>
void write_record_fields(JsonWriter& w, const R& record) {
    for_each_written_field<R>([&](const auto& f) {
        if ((f.flags & kVariantOnly) != 0 && !variant_selected(record, f.variant)) return;
        if (!field_present(record, f.presence)) return;
        const auto& value = field_at(record, f.access);
        using D = std::remove_cvref_t<decltype(value)>;
        if constexpr (std::is_enum_v<D>) {
            if (f.form == EFileForm::Flag) {
                json_add_bool(w, f.key, uint32_t(value) == 1);
            } else if (const char* text = enum_file_text(*f.texts, uint32_t(value))) {
                json_add_string(w, f.key, text);
            }
        } else if constexpr (std::is_same_v<D, float4>) {
            json_add_float3(w, f.key, float3{value.x, value.y, value.z});
            json_add_float(w, f.alphaKey, value.w);
        } else if constexpr (IsDescribed<D>::value) {
            if (f.key == nullptr) {
                write_record_fields(w, value);
                return;
            }
            w.key(f.key);
            w.start_object();
            write_record_fields(w, value);
            w.end_object();
        } else {
            if constexpr (std::is_same_v<D, StringId>) {
                if (f.form == EFileForm::Text) {
                    if (value != 0 || (f.flags & kOmitEmpty) == 0) write_text(w, f.key, value);
                    return;
                }
            }
            if constexpr (std::is_same_v<D, bool>) {
                if (!value && (f.flags & kOmitEmpty) != 0) return;
            }
            if constexpr (requires { json_add_value(w, f.key, value); }) {
                json_add_value(w, f.key, value);
            } else {
                QEL_ASSERT_MSG(false, "a field of a type files do not hold is listed in a file order");
            }
        }
    });
}

}  // namespace qel
