/*
 * Parses JSON text into a document with bounded nesting, reads typed members out of it, and writes
 * JSON text back. Document memory comes from a scratch allocator first and then from overflow
 * chunks that live as long as the JsonAllocator. The readers go through json_member and change
 * their output only when the member has the expected form, so callers can put defaults there
 * beforehand. On the writing side each value is counted at its nesting level, so that a number
 * JSON cannot hold can be located; finish then refuses the whole text.
 */
#include "asset_system/scene/json_support.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/buffer_allocators.h"
#include "core/math.h"

namespace qel {

// ---- JsonAllocator --------------------------------------------------------------------------

namespace {

// Overflow chunks hold this many bytes unless a single request needs more.
constexpr uint64_t kOverflowChunkBytes = 4ull << 20;

// Rounds up to a multiple of 8: 1 to 8 give 8, and 13 gives 16.
uint64_t align8(uint64_t n) { return (n + 7u) & ~uint64_t(7); }

}  // namespace

// Header in front of each overflow block; the links let the destructor find every chunk again.
struct JsonAllocator::Chunk {
    Chunk* next;
    uint64_t pad;  // keeps the payload 16-aligned
};

// The scratch allocator is also the delegate, so Malloc has one to call even before anything
// overflows.
JsonAllocator::JsonAllocator(LinearAllocator* scratch, Allocator* overflow)
    : mDelegate(scratch), mScratch(scratch), mOverflow(overflow) {}

// Frees the overflow chunks only, and with them the values stored there, so a document must not be
// used after its allocator is gone. Blocks taken from scratch are not handed back here.
JsonAllocator::~JsonAllocator() {
    while (mChunks != nullptr) {
        // Read before the chunk is freed, since the link lives inside it.
        Chunk* next = mChunks->next;
        mOverflow->deallocate(mChunks);
        mChunks = next;
    }
}

void* JsonAllocator::Malloc(size_t size) {
    QEL_ASSERT(mDelegate != nullptr);
    if (size == 0 || mDelegate == nullptr) return nullptr;
    if (mScratch == nullptr) return mDelegate->allocate(size, 8);
    // Ask the scratch allocator only when the request surely fits (alignment gap included), so
    // that running out of scratch is not reported as a failure: it is the expected path for
    // large documents.
    if (uint64_t(mScratch->offset()) + uint64_t(size) + 8u < mScratch->capacity()) {
        void* block = mScratch->allocate(size, 8);
        if (block != nullptr) return block;
    }
    return overflow_allocate(size);
}

// Cuts small requests one after another from a shared chunk and gives large ones a chunk of their
// own. Gives null without an overflow allocator or when that allocator fails.
void* JsonAllocator::overflow_allocate(size_t size) {
    if (mOverflow == nullptr) return nullptr;
    // Rounding each request keeps the cursor on an 8-byte boundary for the next one.
    uint64_t needed = align8(size);
    if (mCursor == nullptr || uint64_t(mEnd - mCursor) < needed) {
        // Requests above 1 MiB that do not fit the current chunk get exactly their size; smaller
        // ones start a new 4 MiB chunk. What is left of the old chunk is then abandoned, but that
        // is less than 1 MiB, because a request of at most that size did not fit.
        uint64_t payload = needed > kOverflowChunkBytes / 4 ? needed : kOverflowChunkBytes;
        Chunk* chunk = static_cast<Chunk*>(mOverflow->allocate(sizeof(Chunk) + payload, 16));
        if (chunk == nullptr) {
            QEL_REPORT("JsonAllocator: out of memory (%llu bytes).", static_cast<unsigned long long>(payload));
            return nullptr;
        }
        // Linked in before use, so the destructor frees it whichever way the function returns.
        chunk->next = mChunks;
        mChunks = chunk;
        // Counts whole chunks with their headers, not the bytes handed out.
        mOverflowBytes += sizeof(Chunk) + payload;
        char* start = reinterpret_cast<char*>(chunk + 1);
        if (payload != kOverflowChunkBytes) return start;  // a request of its own: keep the current chunk
        mCursor = start;
        mEnd = start + payload;
    }
    void* block = mCursor;
    mCursor += needed;
    return block;
}

// Takes a new block even when shrinking and never releases the old one. If no block can be had,
// the result is null and the old contents are still intact.
void* JsonAllocator::Realloc(void* old, size_t oldSize, size_t newSize) {
    if (newSize == 0) return nullptr;
    void* block = Malloc(newSize);
    if (block != nullptr && old != nullptr && oldSize != 0) {
        // Copies the smaller of the two sizes: growing from 16 to 64 bytes copies 16 and leaves
        // the rest unset.
        std::memcpy(block, old, oldSize < newSize ? oldSize : newSize);
    }
    return block;
}

// ---- Reading --------------------------------------------------------------------------------

const char* json_parse_error_text(uint32_t code) {
    return rapidjson::GetParseError_En(static_cast<rapidjson::ParseErrorCode>(code));
}

namespace {

// Hands every parse event to the document, counting the open arrays and objects: the one that
// would open level kJsonMaxDepth + 1 stops the parse before the reader recurses into it or the
// document builds it, so neither the parse nor the tree grows deeper than the bound.
class DepthBoundHandler {
public:
    explicit DepthBoundHandler(JsonDocument& document) : mDocument(document) {}

    bool too_deep() const { return mTooDeep; }

    bool Null() { return mDocument.Null(); }
    bool Bool(bool b) { return mDocument.Bool(b); }
    bool Int(int i) { return mDocument.Int(i); }
    bool Uint(unsigned i) { return mDocument.Uint(i); }
    bool Int64(int64_t i) { return mDocument.Int64(i); }
    bool Uint64(uint64_t i) { return mDocument.Uint64(i); }
    bool Double(double d) { return mDocument.Double(d); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) { return mDocument.RawNumber(s, n, copy); }
    bool String(const char* s, rapidjson::SizeType n, bool copy) { return mDocument.String(s, n, copy); }
    bool Key(const char* s, rapidjson::SizeType n, bool copy) { return mDocument.Key(s, n, copy); }
    // open() goes first: when it refuses, the document does not see the event and builds nothing
    // for that level.
    bool StartObject() { return open() && mDocument.StartObject(); }
    bool EndObject(rapidjson::SizeType members) {
        // The reader sends an end event only after a start event that was accepted, so the count
        // cannot fall below zero.
        --mDepth;
        return mDocument.EndObject(members);
    }
    bool StartArray() { return open() && mDocument.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) {
        --mDepth;
        return mDocument.EndArray(elements);
    }

private:
    // False (the parse stops) for the level past the bound.
    bool open() {
        // Tested before the count rises, so exactly kJsonMaxDepth levels may be open at once. The
        // flag is needed because the reader reports the stop only as a general termination.
        if (mDepth == kJsonMaxDepth) {
            mTooDeep = true;
            return false;
        }
        ++mDepth;
        return true;
    }

    JsonDocument& mDocument;
    uint32_t mDepth = 0;
    bool mTooDeep = false;
};

}  // namespace

bool json_parse_span(JsonDocument& document, TextSpan text, JsonParseFailure& failure) {
    // The span's length bounds the input: a file buffer has no terminator. The encoded stream
    // skips a leading byte-order mark, as the document's own Parse does.
    rapidjson::MemoryStream bytes(text.text, text.text != nullptr ? size_t(text.length) : 0);
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> input(bytes);
    rapidjson::ParseResult result;
    bool tooDeep = false;
    // Runs inside Populate, which takes the value built from the events only when this returns
    // true. The outcome is kept in the outer variables, since Populate does not pass it on.
    auto parse = [&](JsonDocument& target) {
        DepthBoundHandler handler(target);
        // The reader's own working stack comes from the C heap and so takes no scratch space from
        // the document.
        rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator> reader;
        result = reader.Parse<rapidjson::kParseDefaultFlags>(input, handler);
        tooDeep = handler.too_deep();
        return !result.IsError();
    };
    // Populate keeps the document as it was unless the whole text parsed.
    document.Populate(parse);
    failure.offset = result.Offset();
    // Must be tested before the general error: a parse stopped by the depth bound is an error as
    // well and would get the less useful message.
    if (tooDeep) {
        failure.message = kJsonTooDeepMessage;
    } else if (result.IsError()) {
        failure.message = json_parse_error_text(uint32_t(result.Code()));
    } else {
        failure.message = nullptr;
        // The reader also gives an offset on success, so it is cleared to leave nothing that looks
        // like an error position.
        failure.offset = 0;
        return true;
    }
    return false;
}

// Accepts only a text whose root is an object and logs one message otherwise. Valid text with
// another root, such as "[1]", gives false although the document already holds the parsed array.
bool json_parse_text(JsonDocument& document, TextSpan text, ELogLevel level, const char* category,
                     const char* file) {
    JsonParseFailure failure;
    const char* error = nullptr;
    if (!json_parse_span(document, text, failure)) {
        error = failure.message;
    } else if (!document.IsObject()) {
        error = kJsonRootNotObjectMessage;
    }
    if (error == nullptr) return true;
    QEL_LOG(level, category, "%s%sError while parsing the json data: %s", file != nullptr ? file : "",
            file != nullptr ? ": " : "", error);
    return false;
}

const JsonValue* json_member(const JsonValue& object, const char* name) {
    // FindMember may only be called on an object, so other kinds are treated as having no members.
    // This lets lookups be chained without a kind check in between.
    if (!object.IsObject()) return nullptr;
    auto it = object.FindMember(name);
    return it != object.MemberEnd() ? &it->value : nullptr;
}

// Null stands for both a missing member and one of another kind; a caller that needs the
// difference has to ask json_member.
const JsonValue* json_object_member(const JsonValue& object, const char* name) {
    const JsonValue* value = json_member(object, name);
    return value != nullptr && value->IsObject() ? value : nullptr;
}

StringId json_intern(TextSpan text) {
    // Empty text becomes id 0 without going to the string cache.
    if (text.length == 0) return 0;
    return intern_string(text.text, uint32_t(text.length));
}

namespace {

// The array member `name` when it has exactly `n` (at least `n` when `atLeast`) elements that all
// pass `accept` among the first n; null otherwise.
template <typename Accept>
const JsonValue* array_member(const JsonValue& object, const char* name, uint32_t n, bool atLeast, Accept accept) {
    const JsonValue* array = json_member(object, name);
    if (array == nullptr || !array->IsArray()) return nullptr;
    uint32_t size = array->Size();
    // For n = 3, [1, 2] fails in both modes, while [1, 2, 3, "x"] passes with atLeast, because the
    // elements after the first three are not looked at.
    if (atLeast ? size < n : size != n) return nullptr;
    for (uint32_t i = 0; i < n; ++i) {
        if (!accept((*array)[i])) return nullptr;
    }
    return array;
}

// How far from 1 the squared length of a normalised quaternion of floats can be (a few ulps).
constexpr float kUnitLengthTolerance = 1e-6f;

bool is_number(const JsonValue& v) { return v.IsNumber(); }
bool is_u32(const JsonValue& v) { return v.IsUint(); }

// Copies the first n numbers of an accepted array into consecutive floats.
bool read_numbers(const JsonValue& object, const char* name, float* out, uint32_t n, bool atLeast) {
    // All n elements are accepted before the first is stored, so a bad element cannot leave the
    // output half changed.
    const JsonValue* array = array_member(object, name, n, atLeast, is_number);
    if (array == nullptr) return false;
    for (uint32_t i = 0; i < n; ++i) out[i] = float((*array)[i].GetDouble());
    return true;
}

// The unsigned counterpart of read_numbers, with the same rule that failure leaves the output
// alone.
bool read_uints(const JsonValue& object, const char* name, uint32_t* out, uint32_t n, bool atLeast) {
    const JsonValue* array = array_member(object, name, n, atLeast, is_u32);
    if (array == nullptr) return false;
    for (uint32_t i = 0; i < n; ++i) out[i] = (*array)[i].GetUint();
    return true;
}

}  // namespace

bool json_read_bool(const JsonValue& object, const char* name, bool& out) {
    const JsonValue* v = json_member(object, name);
    if (v == nullptr || !v->IsBool()) return false;
    out = v->GetBool();
    return true;
}

bool json_read_float(const JsonValue& object, const char* name, float& out) {
    const JsonValue* v = json_member(object, name);
    if (v == nullptr || !v->IsNumber()) return false;
    // GetDouble serves integers as well, so 2 and 2.0 read alike.
    out = float(v->GetDouble());
    return true;
}

bool json_read_u32(const JsonValue& object, const char* name, uint32_t& out) {
    const JsonValue* v = json_member(object, name);
    if (v == nullptr || !v->IsUint()) return false;
    out = v->GetUint();
    return true;
}

bool json_read_u64(const JsonValue& object, const char* name, uint64_t& out) {
    const JsonValue* v = json_member(object, name);
    if (v == nullptr || !v->IsUint64()) return false;
    out = v->GetUint64();
    return true;
}

bool json_read_string(const JsonValue& object, const char* name, TextSpan& out) {
    const JsonValue* v = json_member(object, name);
    if (v == nullptr || !v->IsString()) return false;
    // The span refers to the document's text and is not a copy: intern it or copy it before the
    // document goes away.
    out = json_text(*v);
    return true;
}

bool json_read_float2(const JsonValue& object, const char* name, float2& out) {
    float v[2];
    if (!read_numbers(object, name, v, 2, false)) return false;
    out = float2{v[0], v[1]};
    return true;
}

bool json_read_float3(const JsonValue& object, const char* name, float3& out) {
    float v[3];
    if (!read_numbers(object, name, v, 3, false)) return false;
    out = float3{v[0], v[1], v[2]};
    return true;
}

bool json_read_float4(const JsonValue& object, const char* name, float4& out) {
    float v[4];
    if (!read_numbers(object, name, v, 4, false)) return false;
    out = float4{v[0], v[1], v[2], v[3]};
    return true;
}

bool json_read_quaternion(const JsonValue& object, const char* name, quaternion& out) {
    float v[4];
    if (!read_numbers(object, name, v, 4, false)) return false;
    const quaternion q{v[0], v[1], v[2], v[3]};
    // A quaternion already of unit length (to the rounding a normalisation leaves) is kept as
    // written: normalising it again would move it by an ulp on every read of a written file.
    const float lengthSquared = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    // [0.6, 0, 0, 0.8] has a squared length of about 1 and is kept, while [0, 0, 0, 2] has 4 and
    // is normalised.
    out = lengthSquared >= 1.0f - kUnitLengthTolerance && lengthSquared <= 1.0f + kUnitLengthTolerance
              ? q
              : quaternion_normalize(q);
    return true;
}

bool json_read_uint2(const JsonValue& object, const char* name, uint2& out) {
    uint32_t v[2];
    if (!read_uints(object, name, v, 2, false)) return false;
    out = uint2{v[0], v[1]};
    return true;
}

// Extra elements are allowed here, unlike in the fixed-size vector readers above.
bool json_read_floats(const JsonValue& object, const char* name, float* out, uint32_t n) {
    return read_numbers(object, name, out, n, true);
}

bool json_read_uints(const JsonValue& object, const char* name, uint32_t* out, uint32_t n) {
    return read_uints(object, name, out, n, true);
}

bool json_read_float3_or_ones(const JsonValue& object, const char* name, float3& out) {
    const JsonValue* array = json_member(object, name);
    if (array == nullptr || !array->IsArray()) return false;
    // Arrays of up to two elements give ones whatever they hold, so [] and [0.5] read as (1, 1,
    // 1). From three elements on, the first three must be numbers or the read fails.
    if (array->Size() <= 2) {
        out = float3{1.0f, 1.0f, 1.0f};
        return true;
    }
    float v[3];
    if (!read_numbers(object, name, v, 3, true)) return false;
    out = float3{v[0], v[1], v[2]};
    return true;
}

bool json_read_color_alpha(const JsonValue& object, const char* rgbName, const char* alphaName, float4& out) {
    float3 rgb{1.0f, 1.0f, 1.0f};
    float alpha = 1.0f;
    bool haveRgb = json_read_float3_or_ones(object, rgbName, rgb);
    bool haveAlpha = json_read_float(object, alphaName, alpha);
    // One of the two is enough and the other stays 1: an alpha of 0.5 alone gives (1, 1, 1, 0.5).
    // With neither, the output is not touched.
    if (!haveRgb && !haveAlpha) return false;
    out = float4{rgb, alpha};
    return true;
}

// ---- Writing --------------------------------------------------------------------------------

JsonWriter::JsonWriter(bool pretty) : mCompactWriter(mBuffer), mPrettyWriter(mBuffer), mPretty(pretty) {}

// Must run once before each value, nested arrays and objects included, since the element count
// supplies the index in a refused number's path. Values in objects are not counted, as their key
// locates them.
void JsonWriter::begin_value() {
    if (mDepth != 0 && mDepth <= kTrackedDepth && mLevels[mDepth - 1].array) ++mLevels[mDepth - 1].elements;
}

void JsonWriter::push_level(bool array) {
    // Levels past kTrackedDepth are counted but not stored, so the matching ends still bring the
    // depth back correctly.
    if (mDepth < kTrackedDepth) mLevels[mDepth] = Level{nullptr, 0, array};
    ++mDepth;
}

void JsonWriter::start_object() {
    // Counts the new object in its parent, so it has to come before push_level makes the object
    // itself the current level.
    begin_value();
    push_level(/* array= */ false);
    with_writer([](auto& w) { w.StartObject(); });
}
void JsonWriter::end_object() {
    if (mDepth != 0) --mDepth;
    with_writer([](auto& w) { w.EndObject(); });
}
void JsonWriter::start_array() {
    begin_value();
    push_level(/* array= */ true);
    with_writer([](auto& w) { w.StartArray(); });
}
void JsonWriter::end_array() {
    if (mDepth != 0) --mDepth;
    with_writer([](auto& w) { w.EndArray(); });
}
void JsonWriter::key(const char* name) {
    // Only the pointer is kept, so the name must stay valid while its level may still be reported.
    if (mDepth != 0 && mDepth <= kTrackedDepth) mLevels[mDepth - 1].key = name;
    with_writer([name](auto& w) { w.Key(name, rapidjson::SizeType(std::strlen(name))); });
}
void JsonWriter::value_bool(bool value) {
    begin_value();
    with_writer([value](auto& w) { w.Bool(value); });
}
void JsonWriter::value_u32(uint32_t value) {
    begin_value();
    with_writer([value](auto& w) { w.Uint(value); });
}
void JsonWriter::value_u64(uint64_t value) {
    begin_value();
    with_writer([value](auto& w) { w.Uint64(value); });
}
void JsonWriter::value_string(const char* text) { value_string(text, uint32_t(std::strlen(text))); }

// Takes the length from the caller, so text with a NUL inside is written whole; the overload above
// stops at the first NUL.
void JsonWriter::value_string(const char* text, uint32_t length) {
    begin_value();
    with_writer([text, length](auto& w) { w.String(text, rapidjson::SizeType(length)); });
}

void JsonWriter::value_float(float value, const char* name) {
    // Also needed for a number about to be refused: the path takes the index from the count, and
    // without this step it would name the element before.
    begin_value();
    if (!std::isfinite(value)) {
        // rapidjson would stop halfway through the value; keep the text well-formed and refuse
        // the whole document at finish().
        if (mRefusedName == nullptr) {
            // Only the first refused number is remembered. The pointer is read again in finish(),
            // so the name must live until then.
            mRefusedName = name;
            record_refused_path();
        }
        // The null fills the place of the value, so that a key is not left without one and later
        // calls still nest correctly.
        with_writer([](auto& w) { w.Null(); });
        return;
    }
    // Each float is exact as a double, so the written text narrows back to the same float on
    // reading, though it may look long: 0.1f becomes 0.10000000149011612.
    double widened = value;
    with_writer([widened](auto& w) { w.Double(widened); });
}

// Joins the open levels into a path. A non-finite third element of "tint" inside "vignette" gives
// "vignette.tint[2]".
void JsonWriter::record_refused_path() {
    // Each step is cut to the room left; the last byte always stays for the NUL.
    uint32_t length = 0;
    auto append = [&](const char* text) {
        while (*text != '\0' && length + 1 < kPathCapacity) mRefusedPath[length++] = *text++;
    };
    const uint32_t kept = mDepth < kTrackedDepth ? mDepth : kTrackedDepth;
    for (uint32_t i = 0; i < kept; ++i) {
        const Level& level = mLevels[i];
        if (level.array) {
            char index[16];
            // The count already includes the refused value, so it is at least 1 here and the
            // subtraction gives an index from 0.
            std::snprintf(index, sizeof index, "[%u]", level.elements - 1);
            append(index);
        } else {
            // The separator goes before keys only, so an object inside an array reads as
            // "items[2].name".
            if (i != 0) append(".");
            append(level.key != nullptr ? level.key : "");
        }
    }
    // Marks that deeper levels exist whose keys and indexes were not stored.
    if (mDepth > kTrackedDepth) append("...");
    mRefusedPath[length] = '\0';
}

bool JsonWriter::finish(String& out, const char* category) {
    // Cleared first, so each refusal below leaves the output empty.
    out.assign("");
    if (mRefusedName != nullptr) {
        QEL_LOG_ERROR(category, "Error while writing the json data: \"%s\" is not a finite number.", mRefusedName);
        return false;
    }
    uint64_t length = mBuffer.GetSize();
    // String lengths are 32 bits wide; without this check the cast below would cut a longer text
    // short.
    if (length >= 0xFFFFFFFFull) {
        QEL_LOG_ERROR(category, "Error while writing the json data: the text is too long (%llu bytes).",
                      static_cast<unsigned long long>(length));
        return false;
    }
    if (length == 0) return true;
    out.resize(uint32_t(length));
    // The length shows whether resize got its memory; copying without this test could write past
    // the buffer.
    if (out.length() != length) {
        out.assign("");
        return false;  // out of memory, reported by the string
    }
    std::memcpy(out.data(), mBuffer.GetString(), length);
    return true;
}

void json_add_bool(JsonWriter& writer, const char* name, bool value) {
    writer.key(name);
    writer.value_bool(value);
}

// The name is passed twice: once as the key and once so that a refused value can be named in the
// error.
void json_add_float(JsonWriter& writer, const char* name, float value) {
    writer.key(name);
    writer.value_float(value, name);
}

void json_add_u32(JsonWriter& writer, const char* name, uint32_t value) {
    writer.key(name);
    writer.value_u32(value);
}

void json_add_u64(JsonWriter& writer, const char* name, uint64_t value) {
    writer.key(name);
    writer.value_u64(value);
}

void json_add_string(JsonWriter& writer, const char* name, const char* text) {
    writer.key(name);
    // A null text is written as an empty string, because strlen must not be given null.
    writer.value_string(text != nullptr ? text : "");
}

namespace {

// Works for each type that can be indexed from 0 to n - 1, so the vectors and the quaternion share
// it. Each element is given the array's name, since elements have no key of their own.
template <typename V>
void add_float_array(JsonWriter& writer, const char* name, const V& values, uint32_t n) {
    writer.key(name);
    writer.start_array();
    for (uint32_t i = 0; i < n; ++i) writer.value_float(values[i], name);
    writer.end_array();
}

}  // namespace

void json_add_float2(JsonWriter& writer, const char* name, const float2& value) {
    add_float_array(writer, name, value, 2);
}

void json_add_float3(JsonWriter& writer, const char* name, const float3& value) {
    add_float_array(writer, name, value, 3);
}

void json_add_float4(JsonWriter& writer, const char* name, const float4& value) {
    add_float_array(writer, name, value, 4);
}

// Written as a plain array of four numbers, the form json_read_quaternion expects.
void json_add_float4(JsonWriter& writer, const char* name, const quaternion& value) {
    add_float_array(writer, name, value, 4);
}

// Writes integers, not floats, because json_read_uint2 refuses numbers with a fraction part.
void json_add_uint2(JsonWriter& writer, const char* name, const uint2& value) {
    writer.key(name);
    writer.start_array();
    writer.value_u32(value.x);
    writer.value_u32(value.y);
    writer.end_array();
}

}  // namespace qel
