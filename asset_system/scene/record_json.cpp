/*
 * Turns mistakes found while reading JSON records into one-line warnings, and holds the parts of
 * field reading and writing that need no template. The read-side reports pass through warn_at,
 * which first asks the place's tally, if there is one, whether to log the message or only count
 * it. The tally keeps its counts through the whole read and logs the sums in its destructor. It
 * must therefore outlive every reader whose place points at it, and the file name and categories
 * handed to it must outlive the tally. The overloads by value type are what the record templates
 * call for each described field.
 */
#include "asset_system/scene/record_json.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/memory_globals.h"

namespace qel {

void warn_wrong_kind(const JsonValue& object, const char* key, const FieldReader& reader) {
    warn_value(object, key, reader, "is of the wrong kind: ignored.");
}

void warn_value(const JsonValue& object, const char* key, const FieldReader& reader, const char* verdict) {
    const JsonValue* value = json_member(object, key);
    // An absent member is no mistake. Because it ends here in silence, callers can report after
    // any failed read without first asking whether the member was there.
    if (value == nullptr) return;
    // Written as JSON, control characters in the value's texts come out escaped: one line.
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    value->Accept(writer);
    // The cut is made on the finished JSON, after escaping, so a string's quotes and escapes count
    // towards the limit. A value of exactly 80 bytes is shown whole; at 81 the first 80 are
    // followed by "...".
    const bool cut = text.GetSize() > ShownText::kShown;
    warn_at(reader.category, *reader.place, "\"%s\": %.*s%s %s", key, int(cut ? ShownText::kShown : text.GetSize()),
            text.GetString(), cut ? "..." : "", verdict);
}

void warn_unusable_color_alpha(const JsonValue& object, const char* rgbKey, const char* alphaKey,
                               const FieldReader& reader) {
    // The members are read a second time into locals that are thrown away, so the check leaves the
    // record alone and can tell which of the two failed.
    float3 rgb;
    float alpha;
    if (!json_read_float3_or_ones(object, rgbKey, rgb)) warn_wrong_kind(object, rgbKey, reader);
    if (!json_read_float(object, alphaKey, alpha)) warn_wrong_kind(object, alphaKey, reader);
}

// Copying the outer place carries over its file, array, index and tally, so reports from nested
// objects are counted together with the others. Only the object path is replaced, and it lives in
// this instance, which must stay alive while a reader uses the place.
NestedReadPlace::NestedReadPlace(const JsonReadPlace& outer, const char* key) : place(outer) {
    if (outer.object != nullptr) {
        std::snprintf(object, sizeof object, "%s.%s", outer.object, key);
    } else {
        std::snprintf(object, sizeof object, "%s", key);
    }
    place.object = object;
}

// Room for a report's message: a ShownText and the words around it.
constexpr uint32_t kMessageCapacity = 1024;

void warn_at(const char* category, const JsonReadPlace& place, const char* format, ...) {
    char message[kMessageCapacity];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    // Asked before the place is put into words, so a report that is only counted costs the
    // message's formatting and the lookup, but no logging.
    if (place.tally != nullptr && !place.tally->take(category, place, message)) return;
    const char* file = place.file != nullptr ? place.file : "JSON text";
    char element[32] = "";
    // The index means something only with an array. File "a.json", array "items", index 2 and
    // object "lens" give "a.json: items[2].lens: " before the message; without the array it is
    // "a.json: lens: ".
    if (place.array != nullptr) std::snprintf(element, sizeof element, "[%u]", place.index);
    const char* array = place.array != nullptr ? place.array : "";
    const char* dot = place.array != nullptr && place.object != nullptr ? "." : "";
    const char* object = place.object != nullptr ? place.object : "";
    if (place.array != nullptr || place.object != nullptr) {
        QEL_LOG_WARNING(category, "%s: %s%s%s%s: %s", file, array, element, dot, object, message);
    } else {
        QEL_LOG_WARNING(category, "%s: %s", file, message);
    }
}

// One kind of report: its category (a literal), its place's array and object (copied: a nested
// place's texts live on the reader's stack), its message, how often it was logged and counted,
// and its last index.
struct ReportTally::Kind {
    const char* category;
    uint32_t shown;
    uint32_t lastIndex;
    uint64_t counted;
    bool inArray;
    uint32_t messageLength;
    char array[128];
    char object[130];  // "." and a NestedReadPlace's object
    char message[kMessageCapacity];

    // Categories are compared by address, so the same text at another address makes another kind.
    // The index is left out on purpose: the same mistake in different elements is one kind. The
    // stored object has a leading "." that is skipped before comparing.
    bool is(const char* otherCategory, const JsonReadPlace& place, const char* otherMessage, uint32_t length) const {
        // The message differs most often, and its length first; the categories are literals.
        return length == messageLength && std::memcmp(message, otherMessage, length) == 0 &&
               otherCategory == category && inArray == (place.array != nullptr) &&
               std::strcmp(array, place.array != nullptr ? place.array : "") == 0 &&
               std::strcmp(object + (object[0] == '.'), place.object != nullptr ? place.object : "") == 0;
    }
};

bool ReportTally::take(const char* category, const JsonReadPlace& place, const char* message) {
    // Stopping one short of the capacity leaves room for the NUL written after the copy.
    const uint32_t length = uint32_t(strnlen(message, kMessageCapacity - 1));  // warn_at's messages fit whole
    for (uint32_t k = 0; k < mKindCount; ++k) {
        Kind& kind = mKinds[k];
        if (!kind.is(category, place, message, length)) continue;
        // Updated for logged and counted reports alike. With one mistake in elements 0 to 9,
        // elements 0, 1 and 2 are logged, 7 are counted, and the closing line names index 9.
        kind.lastIndex = place.index;
        if (kind.shown < kShownPerKind) {
            ++kind.shown;
            return true;
        }
        ++kind.counted;
        return false;
    }
    // The table is allocated at the first report and kept until destruction. Should the allocation
    // give null, the report falls through to the shared allowance below, and the next one tries
    // again.
    if (mKinds == nullptr) {
        Allocator& allocator = *memory_globals::default_allocator();
        mKinds = static_cast<Kind*>(allocator.allocate(sizeof(Kind) * kMaxKinds, alignof(Kind)));
    }
    if (mKinds != nullptr && mKindCount < kMaxKinds) {
        // A new kind starts with shown at 1 because this very report is logged, which leaves two
        // more before counting begins.
        Kind& kind = mKinds[mKindCount++];
        kind.category = category;
        kind.shown = 1;
        kind.lastIndex = place.index;
        kind.counted = 0;
        kind.inArray = place.array != nullptr;
        std::snprintf(kind.array, sizeof kind.array, "%s", place.array != nullptr ? place.array : "");
        if (place.object != nullptr) {
            // The "." is stored so that the closing line can print the object straight after
            // "[index]"; without an object the text is empty and nothing follows the bracket.
            std::snprintf(kind.object, sizeof kind.object, ".%s", place.object);
        } else {
            kind.object[0] = '\0';
        }
        std::memcpy(kind.message, message, length);
        kind.message[length] = '\0';
        kind.messageLength = length;
        return true;
    }
    // Reached by kinds that found no entry. They share one allowance and are not told apart, so a
    // repeated message uses it up as fast as different ones do.
    if (mOthersShown < kShownOthers) {
        ++mOthersShown;
        return true;
    }
    ++mOthersCounted;
    return false;
}

ReportTally::~ReportTally() {
    const char* file = mFile != nullptr ? mFile : "JSON text";
    for (uint32_t k = 0; k < mKindCount; ++k) {
        const Kind& kind = mKinds[k];
        // Kinds that stayed within their allowance were already logged in full and need no closing
        // line.
        if (kind.counted == 0) continue;
        // The cast matches %llu, since uint64_t may be a different type on some platforms.
        const unsigned long long more = kind.counted;
        const char* times = more == 1 ? "time" : "times";
        if (kind.inArray) {
            QEL_LOG_WARNING(kind.category, "%s: %s: the same report %llu more %s, the last at %s[%u]%s: %s", file,
                            kind.array, more, times, kind.array, kind.lastIndex, kind.object, kind.message);
        } else {
            // The root object itself, or an object within it (a camera profile's "lens").
            const char* object = kind.object[0] == '.' ? kind.object + 1 : kind.object;
            QEL_LOG_WARNING(kind.category, "%s: %s%sthe same report %llu more %s: %s", file, object,
                            object[0] != '\0' ? ": " : "", more, times, kind.message);
        }
    }
    if (mOthersCounted > 0) {
        QEL_LOG_WARNING(mCategory, "%s: %llu more reports of other kinds not shown.", file,
                        static_cast<unsigned long long>(mOthersCounted));
    }
    // Kind has no destructor to run, so giving back the memory is enough.
    if (mKinds != nullptr) memory_globals::default_allocator()->deallocate(mKinds);
}

ShownText::ShownText(TextSpan span) {
    const bool cut = span.length > kShown;
    const uint64_t shown = cut ? kShown : span.length;
    // Most texts need no escape: shown as they are, without the writer (and its heap buffer), so
    // that a file repeating one mistake costs little more than a good one.
    bool plain = true;
    for (uint64_t i = 0; i < shown && plain; ++i) {
        // Read as unsigned, so the bytes of UTF-8 characters from 0x80 up count as plain instead
        // of turning negative where char is signed.
        const uint8_t c = uint8_t(span.text[i]);
        plain = c >= 0x20 && c != '"' && c != '\\';
    }
    if (plain) {
        std::memcpy(text, span.text, shown);
        // Copies the terminator too: 4 bytes are "..." and its NUL, 1 byte is the NUL of the empty
        // text.
        std::memcpy(text + shown, cut ? "..." : "", cut ? 4 : 1);
        return;
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // Cut before escaping, so no escape sequence is split, and 80 bytes at six characters each
    // still fit the array.
    writer.String(span.text, rapidjson::SizeType(cut ? kShown : span.length));
    // Drops the writer's quotes by starting one byte in and taking two fewer. The text a"b becomes
    // 6 bytes in the buffer, of which the middle 4 are shown.
    std::snprintf(text, sizeof text, "%.*s%s", int(buffer.GetSize() - 2), buffer.GetString() + 1, cut ? "..." : "");
}

void warn_unknown_keys(const JsonValue& object, const char* const* keys, uint32_t count, const FieldReader& reader) {
    if (!object.IsObject()) return;
    uint32_t next = 0;  // where the previous member's key was found, plus one
    for (auto member = object.MemberBegin(); member != object.MemberEnd(); ++member) {
        const TextSpan name = json_text(member->name);
        bool known = false;
        for (uint32_t step = 0; step < count && !known; ++step) {
            // The search wraps round from the key after the last match. With 4 keys and the last
            // match at 1, it tries 2, 3, 0, 1. A match at the last key sets next to 4, which wraps
            // to 0. With no keys the loop does not run, so there is no division by zero.
            const uint32_t k = (next + step) % count;
            if (text_equals(name, keys[k])) {
                known = true;
                next = k + 1;
            }
        }
        for (const char* const* extra = reader.extraKeys; !known && extra != nullptr && *extra != nullptr; ++extra)
            known = text_equals(name, *extra);
        if (!known) warn_at(reader.category, *reader.place, "unknown key \"%s\" ignored.", ShownText(name).text);
    }
}

void write_text(JsonWriter& w, const char* name, StringId id) {
    uint32_t length = 0;
    const char* text = lookup_string(id, length);
    w.key(name);
    w.value_string(text, length);
}

// The output is a non-const reference, so a field picks the overload of exactly its own type.
// read_record_fields tests whether such a call compiles, so a new field type becomes readable by
// adding an overload here, with its declaration in the header.
bool json_read_value(const JsonValue& o, const char* n, bool& out) { return json_read_bool(o, n, out); }
bool json_read_value(const JsonValue& o, const char* n, float& out) { return json_read_float(o, n, out); }
bool json_read_value(const JsonValue& o, const char* n, uint32_t& out) { return json_read_u32(o, n, out); }
bool json_read_value(const JsonValue& o, const char* n, uint64_t& out) { return json_read_u64(o, n, out); }
bool json_read_value(const JsonValue& o, const char* n, float2& out) { return json_read_float2(o, n, out); }
bool json_read_value(const JsonValue& o, const char* n, float3& out) { return json_read_float3(o, n, out); }
bool json_read_value(const JsonValue& o, const char* n, quaternion& out) { return json_read_quaternion(o, n, out); }
bool json_read_value(const JsonValue& o, const char* n, uint2& out) { return json_read_uint2(o, n, out); }

// The writing counterparts, picked the same way by write_record_fields; a type that files should
// hold needs an overload in both sets.
void json_add_value(JsonWriter& w, const char* n, bool value) { json_add_bool(w, n, value); }
void json_add_value(JsonWriter& w, const char* n, float value) { json_add_float(w, n, value); }
void json_add_value(JsonWriter& w, const char* n, uint32_t value) { json_add_u32(w, n, value); }
void json_add_value(JsonWriter& w, const char* n, uint64_t value) { json_add_u64(w, n, value); }
void json_add_value(JsonWriter& w, const char* n, const float2& value) { json_add_float2(w, n, value); }
void json_add_value(JsonWriter& w, const char* n, const float3& value) { json_add_float3(w, n, value); }
void json_add_value(JsonWriter& w, const char* n, const quaternion& value) { json_add_float4(w, n, value); }
void json_add_value(JsonWriter& w, const char* n, const uint2& value) { json_add_uint2(w, n, value); }

bool json_read_enum(const JsonValue& object, const char* key, const EnumTexts& texts, uint32_t& value,
                    const FieldReader& reader) {
    TextSpan text;
    if (!json_read_string(object, key, text)) {
        warn_wrong_kind(object, key, reader);
        return false;
    }
    const int32_t named = text_index(texts.texts, texts.count, text);
    if (named >= 0) {
        value = uint32_t(named);
        return true;
    }
    if (texts.unknownIsFirst) {
        value = 0;
        warn_at(reader.category, *reader.place, "\"%s\": \"%s\" names no %s: read as \"%s\".", key,
                ShownText(text).text, texts.kind, texts.texts[0]);
    } else {
        warn_at(reader.category, *reader.place, "\"%s\": \"%s\" names no %s: ignored.", key, ShownText(text).text,
                texts.kind);
    }
    // True even where the text was ignored: the member was a string and has been dealt with. The
    // caller then marks the field present, and value still holds what the caller put in.
    return true;
}

const char* enum_file_text(const EnumTexts& texts, uint32_t value) {
    // A value inside the table has its own text; the settings below apply only from count upwards.
    // On null, write_record_fields leaves out the key as well.
    if (value < texts.count) return texts.texts[value];
    switch (texts.unknownWrite) {
        case EUnknownWrite::Omit: return nullptr;
        case EUnknownWrite::First: return texts.texts[0];
        case EUnknownWrite::Report: break;
    }
    QEL_REPORT("%s: Unkown %s %d", texts.writeFunction, texts.writeKind, int32_t(value));
    return "unknown";
}

}  // namespace qel
