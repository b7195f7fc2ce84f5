// The thin layer over rapidjson that every JSON format of the engine shares: the allocator adaptor
// that places a document in the thread's scratch allocator, the parse step with its messages,
// member readers with their exact type rules, and a streaming writer with member writers.
//
// Include rapidjson only through this header: it pins the version (the number forms of the files
// depend on it) and makes rapidjson's internal checks report in the assertion category instead
// of aborting.
//
// Reading: documents are parsed from a span with an explicit length (a NUL inside the span ends
// the input), values and strings come from a JsonAllocator and are dropped all at once; the parse
// stack lives on the C heap. Nesting is bounded by kJsonMaxDepth, checked while parsing, so no
// reader recurses (or builds a tree) deeper than that whatever the input. Writing: the member writers stream straight into a text buffer on the
// C heap, in call order, so no document is built and no scratch memory is used.
#pragma once

#include <cstdint>

#include "asset_system/scene/text_span.h"
#include "core/allocator.h"
#include "core/log.h"
#include "core/math_types.h"
#include "core/memory_globals.h"
#include "core/scratch_scope.h"
#include "core/string.h"
#include "core/string_cache.h"

#ifdef RAPIDJSON_VERSION_STRING
#error "rapidjson was included before asset_system/scene/json_support.h"
#endif
#define RAPIDJSON_ASSERT(x) QEL_ASSERT(x)
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

static_assert(RAPIDJSON_MAJOR_VERSION == 1 && RAPIDJSON_MINOR_VERSION == 1 && RAPIDJSON_PATCH_VERSION == 0,
              "the JSON formats are pinned to rapidjson 1.1.0");

namespace qel {

class LinearAllocator;

// The allocator rapidjson gets for document values. Blocks are never freed one by one
// (kNeedFree is false): they go back when the scratch scope around the work closes.
//
// When the delegate is a scratch LinearAllocator, requests it has no room for are served from
// chunks of an overflow allocator instead (rapidjson does not test allocation results, so a large
// document must never see null); those chunks are freed when the adaptor is destroyed.
class JsonAllocator {
public:
    static const bool kNeedFree = false;

    JsonAllocator() = default;
    // Blocks from `scratch` while it has room, then from chunks of `overflow`.
    JsonAllocator(LinearAllocator* scratch, Allocator* overflow);
    ~JsonAllocator();
    JsonAllocator(const JsonAllocator&) = delete;
    JsonAllocator& operator=(const JsonAllocator&) = delete;

    // Size 0 gives null; otherwise 8-aligned bytes. A null delegate is reported.
    void* Malloc(size_t size);
    // A new block with the first min(oldSize, newSize) bytes of `old`; the old block stays.
    void* Realloc(void* old, size_t oldSize, size_t newSize);
    static void Free(void*) {}

    // Bytes taken from the overflow allocator so far.
    uint64_t overflow_bytes() const { return mOverflowBytes; }

    Allocator* mDelegate = nullptr;

private:
    void* overflow_allocate(size_t size);

    LinearAllocator* mScratch = nullptr;  // the delegate, when it is a scratch allocator
    Allocator* mOverflow = nullptr;
    struct Chunk;
    Chunk* mChunks = nullptr;  // newest first
    char* mCursor = nullptr;
    char* mEnd = nullptr;
    uint64_t mOverflowBytes = 0;
};

using JsonValue = rapidjson::GenericValue<rapidjson::UTF8<>, JsonAllocator>;
using JsonDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, JsonAllocator, rapidjson::CrtAllocator>;

// ---- Reading --------------------------------------------------------------------------------

// The deepest nesting of arrays and objects any JSON reader of the engine accepts (the root
// object is level 1). Real files stay within a dozen levels; the bound keeps a hostile file from
// exhausting the stack of a recursive parser or of whatever walks or destroys the tree. Every
// JSON reader uses this one value.
inline constexpr uint32_t kJsonMaxDepth = 512;
// The parse error of a document nested deeper than kJsonMaxDepth.
inline constexpr const char* kJsonTooDeepMessage = "The document is nested deeper than 512 levels.";

// The message of a document whose root is not an object.
inline constexpr const char* kJsonRootNotObjectMessage = "The document root must be an object.";

// Why a parse failed: rapidjson's English text (or kJsonTooDeepMessage) and the byte offset.
struct JsonParseFailure {
    const char* message = nullptr;
    size_t offset = 0;
};
// Parses `text` as json_parse_text does, without logging and without checking the root's kind;
// false with `failure` filled on a syntax error or too deep a nesting.
bool json_parse_span(JsonDocument& document, TextSpan text, JsonParseFailure& failure);

// Parses `text` (standard JSON; a leading byte-order mark is skipped) into `document`. A syntax
// error, nesting deeper than kJsonMaxDepth (refused before any deeper value is built), or a root
// that is not an object, is logged as "Error while parsing the json data: %s" at `level` under
// `category` (after "<file>: " when `file` names the text) and gives false.
bool json_parse_text(JsonDocument& document, TextSpan text, ELogLevel level, const char* category,
                     const char* file = nullptr);

// Parses `text` as json_parse_text does into a document whose values come from `scratch` (the
// default allocator's chunks beyond its capacity) and hands the root to `read`: false when the
// text does not parse, else what `read` returns. The document lives until `read` returns.
template <typename Read>
bool json_read_document(TextSpan text, LinearAllocator& scratch, ELogLevel level, const char* category,
                        const char* file, Read&& read) {
    JsonAllocator allocator(&scratch, memory_globals::default_allocator());
    JsonDocument document(&allocator);
    if (!json_parse_text(document, text, level, category, file)) return false;
    return read(static_cast<const JsonValue&>(document));
}

// `parse(scratch)` with the calling thread's scratch allocator; false on a thread without one
// (reported by the scope).
template <typename Parse>
bool with_thread_scratch(Parse&& parse) {
    ScratchScope scope;
    if (scope.allocator() == nullptr) return false;
    return parse(*scope.allocator());
}

// rapidjson's English text of a parse error code ("Unknown error." for codes it does not know).
const char* json_parse_error_text(uint32_t code);

// The member `name` (exact, case-sensitive) of `object`; null when absent or `object` is not an
// object.
const JsonValue* json_member(const JsonValue& object, const char* name);
// The member `name` when it is an object, else null.
const JsonValue* json_object_member(const JsonValue& object, const char* name);
// The text of a string value (it stays valid as long as the document).
inline TextSpan json_text(const JsonValue& value) { return TextSpan{value.GetString(), value.GetStringLength()}; }

// Interns a text read from a document: 0 for the empty text.
StringId json_intern(TextSpan text);

// Member readers: when the member is absent or does not have the required form they return
// false and leave the output untouched. Elements of number arrays must all be numbers (any form,
// converted to f32); elements of integer arrays must be integers from 0 to 4294967295.
bool json_read_bool(const JsonValue& object, const char* name, bool& out);
bool json_read_float(const JsonValue& object, const char* name, float& out);  // any number form
bool json_read_u32(const JsonValue& object, const char* name, uint32_t& out);  // integer 0 .. 2^32-1
bool json_read_u64(const JsonValue& object, const char* name, uint64_t& out);  // integer 0 .. 2^64-1
bool json_read_string(const JsonValue& object, const char* name, TextSpan& out);
bool json_read_float2(const JsonValue& object, const char* name, float2& out);  // exactly 2 numbers
bool json_read_float3(const JsonValue& object, const char* name, float3& out);  // exactly 3 numbers
bool json_read_float4(const JsonValue& object, const char* name, float4& out);  // exactly 4 numbers
// Exactly 4 numbers (x, y, z, w), divided by their length when it is above 0 and not already 1
// (within 1e-6 on the squared length, where the numbers are kept as written).
bool json_read_quaternion(const JsonValue& object, const char* name, quaternion& out);
bool json_read_uint2(const JsonValue& object, const char* name, uint2& out);  // exactly 2 integers
// An array of at least n elements; the first n are taken.
bool json_read_floats(const JsonValue& object, const char* name, float* out, uint32_t n);
bool json_read_uints(const JsonValue& object, const char* name, uint32_t* out, uint32_t n);
// An array of any length: the first three numbers when it has more than two elements, otherwise
// (1, 1, 1).
bool json_read_float3_or_ones(const JsonValue& object, const char* name, float3& out);
// rgb as json_read_float3_or_ones ((1, 1, 1) when that member is not an array), alpha from a
// number member (1 otherwise); false when neither member is usable.
bool json_read_color_alpha(const JsonValue& object, const char* rgbName, const char* alphaName, float4& out);

// ---- Writing --------------------------------------------------------------------------------

// Streams one JSON document into a text buffer on the C heap: compact, or indented by four
// spaces with every member and array element on its own line. Numbers are written as rapidjson
// writes doubles (the shortest form that reads back to the same value: 0.1f gives
// 0.10000000149011612, 1.0 stays 1.0). A number JSON cannot hold marks the document as refused,
// and the writer remembers where it sat (the member names and array indices leading to it).
class JsonWriter {
public:
    // Room for the path of a refused number, terminating NUL included.
    static constexpr uint32_t kPathCapacity = 128;

    explicit JsonWriter(bool pretty);

    void start_object();
    void end_object();
    void start_array();
    void end_array();
    // `name` is kept, unowned, for the report of a refused number: it must stay valid until
    // finish() (the engine's formats pass literals).
    void key(const char* name);
    void value_bool(bool value);
    void value_u32(uint32_t value);
    void value_u64(uint64_t value);
    void value_string(const char* text);
    // `length` bytes of text, NULs included (written escaped).
    void value_string(const char* text, uint32_t length);
    // `name` is the member the number belongs to, for the report of a non-finite value.
    void value_float(float value, const char* name);

    bool refused() const { return mRefusedName != nullptr; }
    // Where the first refused number sits, from the root: "instance_array[3].position[1]"; "" when
    // nothing was refused. Cut to kPathCapacity - 1 characters; beyond eight levels of nesting the
    // rest of the path is "...".
    const char* refused_path() const { return mRefusedPath; }

    // Replaces `out` with the text (NUL-terminated). A refused document (non-finite number) or a
    // text too long for a String is logged as an Error under `category`; `out` is then left
    // empty and the result is false.
    bool finish(String& out, const char* category);

private:
    template <typename F>
    void with_writer(F f) {
        if (mPretty) {
            f(mPrettyWriter);
        } else {
            f(mCompactWriter);
        }
    }

    // The open containers, outermost first, kept only to name the place of a refused number.
    struct Level {
        const char* key;    // in an object: the member being written
        uint32_t elements;  // in an array: the values begun so far
        bool array;
    };
    static constexpr uint32_t kTrackedDepth = 8;

    void begin_value();
    void push_level(bool array);
    void record_refused_path();

    rapidjson::StringBuffer mBuffer;
    rapidjson::Writer<rapidjson::StringBuffer> mCompactWriter;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> mPrettyWriter;
    bool mPretty;
    const char* mRefusedName = nullptr;
    Level mLevels[kTrackedDepth];
    uint32_t mDepth = 0;  // may exceed kTrackedDepth: the deeper levels are not kept
    char mRefusedPath[kPathCapacity] = {};
};

// Member writers: each appends one member at the end of the open object, so the order of the
// calls is the order of the keys.
void json_add_bool(JsonWriter& writer, const char* name, bool value);
void json_add_float(JsonWriter& writer, const char* name, float value);  // the f32 widened to double
void json_add_u32(JsonWriter& writer, const char* name, uint32_t value);
void json_add_u64(JsonWriter& writer, const char* name, uint64_t value);
void json_add_string(JsonWriter& writer, const char* name, const char* text);
void json_add_float2(JsonWriter& writer, const char* name, const float2& value);
void json_add_float3(JsonWriter& writer, const char* name, const float3& value);
void json_add_float4(JsonWriter& writer, const char* name, const float4& value);
void json_add_float4(JsonWriter& writer, const char* name, const quaternion& value);
void json_add_uint2(JsonWriter& writer, const char* name, const uint2& value);

}  // namespace qel
