/*
 * Tests the layer between the JSON library and the scene formats: typed member readers, number and
 * text writers, the allocator adaptor, error texts, the nesting bound and the path that locates a
 * refused number. Readers are called on parsed documents with preset outputs, because their
 * contract has two halves: the returned flag, and an output left alone when the member is not
 * taken. Writers are checked against exact text and by reading their output back. Values are
 * compared as raw bytes, so that signs of zero and last bits count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "asset_system/scene/json_support.h"
#include "scene/scene_test_env.h"
#include "support/capture_logger.h"

using namespace qel;
using namespace qel::test;

namespace {

// Owns the memory of a parsed document, so that a test can hold references to its values until its
// end.
class JsonSupport : public SceneTest {
protected:
    // The order matters: the document uses the adaptor, and the adaptor uses the arena, so each
    // goes before what it depends on. All three go before the base teardown, since the arena was
    // taken from heap().
    void TearDown() override {
        mDocument.reset();
        mAllocator.reset();
        mArena.reset();
        SceneTest::TearDown();
    }

    // Parses `text` into a document whose values live in an arena of the test.
    const JsonValue& parse(const std::string& text) {
        // The arena, adaptor and document are built on the first call and reused afterwards. The
        // returned reference is to the same document each time, so a later parse replaces the
        // values seen through an earlier one.
        if (!mArena) {
            mArena.emplace(heap(), 1u << 20);
            mAllocator.emplace(&*mArena, &heap());
            mDocument.emplace(&*mAllocator);
        }
        // A copy is kept in the fixture because callers pass temporaries, and the text then lives
        // as long as the document.
        mText = text;
        EXPECT_TRUE(json_parse_text(*mDocument, span_of(mText), ELogLevel::Error, "Test")) << text;
        return *mDocument;
    }

    std::optional<LinearAllocator> mArena;
    std::optional<JsonAllocator> mAllocator;
    std::optional<JsonDocument> mDocument;
    std::string mText;
};

template <typename V>
std::vector<unsigned char> raw(const V& v) {
    return bytes_of(v);
}

// Gives the compact text of one object whose members are added by the callback. The parameter is a
// plain function pointer, so only lambdas without captures fit.
std::string written(void (*fill)(JsonWriter&)) {
    JsonWriter w(false);
    w.start_object();
    fill(w);
    w.end_object();
    String out(*memory_globals::default_allocator());
    EXPECT_TRUE(w.finish(out, "Test"));
    return std::string(out.c_str(), out.length());
}

}  // namespace

TEST_F(JsonSupport, member_readers_take_only_their_forms) {
    const JsonValue& doc = parse(R"({
        "pos2": [1, 2], "pos3": [1, 2.5, -3e2], "pos4": [1, 2, 3, 4], "words": ["a", 1, 2],
        "spp": 4, "sppf": 4.0, "sppneg": -4, "sppbig": 4294967296, "sppmax": 4294967295,
        "id": 18446744073709551615, "idneg": -1, "idf": 5.0,
        "near": 1, "flag": false, "text": "hi", "null": null,
        "rot2": [0, 0, 0, 2], "rot0": [0, 0, 0, 0], "rotbad": [0, 0, "0", 1],
        "res": [640, 480], "resf": [1.5, 2], "resneg": [-1, 2], "res3": [1, 2, 3]
    })");
    // The output is preset to 9 so that the refused reads below can be seen to have left it alone.
    float3 f3{9.0f, 9.0f, 9.0f};
    // The vector readers want the exact number of elements: two and four are both refused for a
    // float3.
    EXPECT_FALSE(json_read_float3(doc, "pos2", f3));
    EXPECT_FALSE(json_read_float3(doc, "pos4", f3));
    EXPECT_FALSE(json_read_float3(doc, "words", f3));
    EXPECT_FALSE(json_read_float3(doc, "missing", f3));
    EXPECT_EQ(raw(f3), raw(float3{9.0f, 9.0f, 9.0f}));
    EXPECT_TRUE(json_read_float3(doc, "pos3", f3));
    EXPECT_EQ(raw(f3), raw(float3{1.0f, 2.5f, -300.0f}));
    float2 f2;
    EXPECT_TRUE(json_read_float2(doc, "pos2", f2));
    EXPECT_EQ(raw(f2), raw(float2{1.0f, 2.0f}));
    float4 f4;
    EXPECT_TRUE(json_read_float4(doc, "pos4", f4));
    EXPECT_EQ(raw(f4), raw(float4{1.0f, 2.0f, 3.0f, 4.0f}));

    struct U32Case {
        const char* name;
        bool taken;
    };
    // A u32 has to be written as a whole number in range: 4294967295 is the largest, 4294967296 is
    // one too many, and 4.0 is refused for its fraction even though its value is whole.
    for (const U32Case& c : {U32Case{"spp", true}, U32Case{"sppf", false}, U32Case{"sppneg", false},
                             U32Case{"sppbig", false}, U32Case{"sppmax", true}, U32Case{"text", false},
                             U32Case{"null", false}}) {
        uint32_t v = 7;
        EXPECT_EQ(json_read_u32(doc, c.name, v), c.taken) << c.name;
        if (!c.taken) {
            EXPECT_EQ(v, 7u) << c.name;
        }
    }
    uint64_t id = 7;
    EXPECT_FALSE(json_read_u64(doc, "idneg", id));
    EXPECT_FALSE(json_read_u64(doc, "idf", id));
    EXPECT_EQ(id, 7u);
    // The largest u64 must come through exactly; a detour through double would round it to 2 to
    // the power of 64.
    EXPECT_TRUE(json_read_u64(doc, "id", id));
    EXPECT_EQ(id, 0xFFFFFFFFFFFFFFFFull);

    float near = 0.0f;
    // A whole number is accepted where a float is wanted, but a boolean is not.
    EXPECT_TRUE(json_read_float(doc, "near", near));
    EXPECT_EQ(near, 1.0f);
    EXPECT_FALSE(json_read_float(doc, "flag", near));
    bool flag = true;
    EXPECT_FALSE(json_read_bool(doc, "spp", flag));
    EXPECT_TRUE(json_read_bool(doc, "flag", flag));
    EXPECT_FALSE(flag);
    TextSpan text;
    EXPECT_FALSE(json_read_string(doc, "null", text));
    EXPECT_TRUE(json_read_string(doc, "text", text));
    EXPECT_TRUE(text_equals(text, "hi"));

    quaternion q;
    // Rotations are normalised on reading: (0, 0, 0, 2) has length 2 and becomes (0, 0, 0, 1). A
    // rotation of all zeros has no direction to normalise to; it is still taken and stays zero.
    EXPECT_TRUE(json_read_quaternion(doc, "rot2", q));
    EXPECT_EQ(raw(q), raw(quaternion{0.0f, 0.0f, 0.0f, 1.0f}));
    EXPECT_TRUE(json_read_quaternion(doc, "rot0", q));
    EXPECT_EQ(raw(q), raw(quaternion{0.0f, 0.0f, 0.0f, 0.0f}));
    EXPECT_FALSE(json_read_quaternion(doc, "rotbad", q));

    uint2 res{1, 1};
    // Refused in turn for a fraction, a negative element, and a wrong number of elements.
    for (const char* name : {"resf", "resneg", "res3", "pos3"}) EXPECT_FALSE(json_read_uint2(doc, name, res)) << name;
    EXPECT_EQ(raw(res), raw(uint2{1, 1}));
    EXPECT_TRUE(json_read_uint2(doc, "res", res));
    EXPECT_EQ(raw(res), raw(uint2{640, 480}));

    float first[2];
    // Unlike the fixed vector readers, the counted ones take the first elements of a longer array,
    // here two of three; an array shorter than the count is still refused.
    EXPECT_TRUE(json_read_floats(doc, "pos3", first, 2));
    EXPECT_EQ(first[1], 2.5f);
    EXPECT_FALSE(json_read_floats(doc, "pos2", first, 3));
    uint32_t ints[3];
    EXPECT_TRUE(json_read_uints(doc, "res3", ints, 3));
    EXPECT_EQ(ints[2], 3u);
    // One element is asked for, and that one is 1.5, so the integer reader refuses it.
    EXPECT_FALSE(json_read_uints(doc, "resf", ints, 1));

    // Readers on a value that is not an object find nothing.
    EXPECT_FALSE(json_read_u32(doc["pos3"], "spp", ints[0]));
}

TEST_F(JsonSupport, colour_readers_fill_in_ones) {
    const JsonValue& doc = parse(R"({
        "one": [0.5], "four": [0.2, 0.3, 0.4, 0.5], "empty": [], "words": ["r", "g", "b"], "num": 3,
        "alpha": 0.25, "alphatext": "x"
    })");
    struct Case {
        const char* name;
        bool taken;
        float3 want;
    };
    // An array with fewer than three elements is taken but read as all ones, so the 0.5 of "one"
    // is dropped and not kept as red. A longer array gives its first three numbers. Elements that
    // are not numbers, and values that are not arrays, are refused and leave the 7s.
    const Case cases[] = {
        {"one", true, {1.0f, 1.0f, 1.0f}},  {"four", true, {0.2f, 0.3f, 0.4f}},  {"empty", true, {1.0f, 1.0f, 1.0f}},
        {"words", false, {7.0f, 7.0f, 7.0f}}, {"num", false, {7.0f, 7.0f, 7.0f}}, {"none", false, {7.0f, 7.0f, 7.0f}},
    };
    for (const Case& c : cases) {
        float3 v{7.0f, 7.0f, 7.0f};
        EXPECT_EQ(json_read_float3_or_ones(doc, c.name, v), c.taken) << c.name;
        EXPECT_EQ(raw(v), raw(c.want)) << c.name;
    }
    struct ColorCase {
        const char* rgb;
        const char* alpha;
        bool taken;
        float4 want;
    };
    // Colour and alpha come from two members, and one usable member is enough: the other part is
    // filled with ones. Thus "words" with alpha 0.25 gives (1, 1, 1, 0.25). Only when neither can
    // be used is the result false and the output unchanged.
    const ColorCase colors[] = {
        {"none", "alpha", true, {1.0f, 1.0f, 1.0f, 0.25f}},  {"four", "none", true, {0.2f, 0.3f, 0.4f, 1.0f}},
        {"four", "alpha", true, {0.2f, 0.3f, 0.4f, 0.25f}},  {"num", "alphatext", false, {7.0f, 7.0f, 7.0f, 7.0f}},
        {"words", "alpha", true, {1.0f, 1.0f, 1.0f, 0.25f}},
    };
    for (const ColorCase& c : colors) {
        float4 v{7.0f, 7.0f, 7.0f, 7.0f};
        EXPECT_EQ(json_read_color_alpha(doc, c.rgb, c.alpha, v), c.taken) << c.rgb << " " << c.alpha;
        EXPECT_EQ(raw(v), raw(c.want)) << c.rgb << " " << c.alpha;
    }
}

TEST_F(JsonSupport, writers_use_the_number_forms_of_the_format) {
    // Floats are widened to double and written with enough digits to identify that double. Whole
    // values keep ".0", which marks them as floats, and negative zero keeps its sign. The last two
    // are the largest and the smallest positive float.
    EXPECT_EQ(written([](JsonWriter& w) {
                  json_add_float(w, "a", 0.1f);
                  json_add_float(w, "b", 1.0f);
                  json_add_float(w, "c", 24.0f);
                  json_add_float(w, "d", 0.0f);
                  json_add_float(w, "e", -0.0f);
                  json_add_float(w, "f", 1.0f / 24.0f);
                  json_add_float(w, "g", std::numeric_limits<float>::max());
                  json_add_float(w, "h", std::numeric_limits<float>::denorm_min());
              }),
              R"({"a":0.10000000149011612,"b":1.0,"c":24.0,"d":0.0,"e":-0.0,"f":0.0416666679084301,)"
              R"("g":3.4028234663852887e38,"h":1.401298464324817e-45})");
    EXPECT_EQ(written([](JsonWriter& w) {
                  json_add_u32(w, "u", 4294967295u);
                  json_add_u64(w, "id", 18446744073709551615ull);
                  json_add_bool(w, "t", true);
                  json_add_string(w, "s", "tab\t\"q\"\x01");
                  json_add_float2(w, "v2", float2{1.5f, -2.0f});
                  json_add_uint2(w, "r", uint2{640, 480});
                  json_add_float4(w, "q", quaternion{});
              }),
              R"({"u":4294967295,"id":18446744073709551615,"t":true,"s":"tab\t\"q\"\u0001",)"
              R"("v2":[1.5,-2.0],"r":[640,480],"q":[0.0,0.0,0.0,1.0]})");

    // Every f32 written comes back as the same f32.
    for (float v : {0.1f, 0.3f, 2.9f, 1.0f / 3.0f, 123456.79f, 1e-38f, 3.4e38f, -7.25e-12f}) {
        JsonWriter w(false);
        w.start_object();
        json_add_float(w, "v", v);
        w.end_object();
        String out(heap());
        ASSERT_TRUE(w.finish(out, "Test"));
        const JsonValue& doc = parse(out.c_str());
        float back = 0.0f;
        ASSERT_TRUE(json_read_float(doc, "v", back));
        EXPECT_EQ(raw(back), raw(v)) << out.c_str();
    }
}

TEST_F(JsonSupport, allocator_adaptor) {
    CaptureLogger log;
    // An adaptor without an underlying allocator logs an assertion and returns null.
    JsonAllocator unset;
    EXPECT_EQ(unset.Malloc(16), nullptr);
    EXPECT_TRUE(log.only(assert_line("Assertion failed: mDelegate != nullptr")));

    // The size is chosen so that the first request of 100 bytes fits and the later one of 1000
    // does not.
    LinearAllocator scratch(heap(), 256);
    {
        // The adaptor lives in an inner scope, so its destruction happens before the final check
        // of the log and while the scratch still exists.
        JsonAllocator a(&scratch, &heap());
        EXPECT_EQ(a.Malloc(0), nullptr);
        char* small = static_cast<char*>(a.Malloc(100));
        ASSERT_NE(small, nullptr);
        // Values of the JSON library hold 8-byte members, so each block has to start at a multiple
        // of 8.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(small) % 8, 0u);
        EXPECT_GT(scratch.offset(), 0u);
        std::memcpy(small, "0123456789", 10);
        // Bigger than the scratch has left: served by the overflow allocator, unreported.
        char* grown = static_cast<char*>(a.Realloc(small, 10, 1000));
        ASSERT_NE(grown, nullptr);
        EXPECT_EQ(std::string(grown, 10), "0123456789");
        // More than the 1000 bytes asked for, since the count also takes in what the adaptor adds
        // to a request.
        EXPECT_GT(a.overflow_bytes(), 1000u);
        char* shrunk = static_cast<char*>(a.Realloc(grown, 1000, 4));
        EXPECT_EQ(std::string(shrunk, 4), "0123");
        // Shrinking to nothing returns null, in line with Malloc(0) above.
        EXPECT_EQ(a.Realloc(shrunk, 4, 0), nullptr);
        char* big = static_cast<char*>(a.Malloc(8u << 20));  // a request above the chunk size
        ASSERT_NE(big, nullptr);
        // Touching the last byte shows that the full 8 MiB are there.
        big[(8u << 20) - 1] = 1;
        JsonAllocator::Free(big);
    }
    // Neither the move to the overflow allocator nor the destruction of the adaptor may report
    // anything.
    EXPECT_TRUE(log.empty());
}

TEST_F(JsonSupport, parse_errors_use_rapidjson_texts) {
    // The position in the list is the numeric error code of RapidJSON, so the order must follow
    // its enumeration.
    const char* texts[] = {"No error.",
                           "The document is empty.",
                           "The document root must not be followed by other values.",
                           "Invalid value.",
                           "Missing a name for object member.",
                           "Missing a colon after a name of object member.",
                           "Missing a comma or '}' after an object member.",
                           "Missing a comma or ']' after an array element.",
                           "Incorrect hex digit after \\u escape in string.",
                           "The surrogate pair in string is invalid.",
                           "Invalid escape character in string.",
                           "Missing a closing quotation mark in string.",
                           "Invalid encoding in string.",
                           "Number too big to be stored in double.",
                           "Miss fraction part in number.",
                           "Miss exponent in number.",
                           "Terminate parsing due to Handler error.",
                           "Unspecific syntax error.",
                           "Unknown error.",
                           "Unknown error."};
    for (uint32_t code = 0; code < sizeof texts / sizeof texts[0]; ++code) {
        // Code 18 is the first one past the known codes, and the last entry is tried with 1000 in
        // place of 19, so that a number far outside the range is covered too.
        EXPECT_STREQ(json_parse_error_text(code == 19 ? 1000 : code), texts[code]) << code;
    }
}

TEST_F(JsonSupport, nesting_beyond_the_bound_is_refused_before_it_is_built) {
    const std::string tooDeep = std::string("[ERROR][Test] Error while parsing the json data: ") + kJsonTooDeepMessage;
    // The message states the bound as text, so changing the constant without the message fails
    // here. The spaces around the number stop it from matching inside a longer one.
    EXPECT_NE(std::string(kJsonTooDeepMessage).find(" " + std::to_string(kJsonMaxDepth) + " "), std::string::npos);
    // Objects and arrays count alike, wherever the deep value sits.
    std::string objects;
    for (uint32_t i = 0; i < kJsonMaxDepth; ++i) objects += "{\"o\":";
    objects += "1";
    objects.append(kJsonMaxDepth, '}');
    const std::string mixed = "{\"a\":1,\"b\":[" + objects + "]}";  // one level deeper than `objects`
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {nested_json("a", kJsonMaxDepth), true},  // just at the bound
        {objects, true},
        {nested_json("a", kJsonMaxDepth + 1), false},
        {mixed, false},
        {nested_json("a", 200000), false},
        {nested_json("a", 200000, /* closed= */ false), false},
        {std::string(200000, '['), false},  // refused before the root is known not to be an object
    };
    CaptureLogger log;
    LinearAllocator arena(heap(), 1u << 20);
    for (const Case& c : cases) {
        // A fresh adaptor and document for each case keep one refusal from affecting the next;
        // only the arena is shared.
        JsonAllocator allocator(&arena, &heap());
        JsonDocument document(&allocator);
        EXPECT_EQ(json_parse_text(document, span_of(c.text), ELogLevel::Error, "Test"), c.accepted) << c.text.size();
        if (c.accepted) {
            // The log holds nothing at this point, so an accepted text was also parsed without a
            // warning.
            EXPECT_TRUE(log.empty());
            EXPECT_TRUE(document.IsObject());
        } else {
            EXPECT_TRUE(log.only(tooDeep)) << c.text.size();
            EXPECT_TRUE(document.IsNull()) << "a refused document keeps no value";
        }
        // The refused parse leaves nothing half-built: the same document parses the next text.
        EXPECT_TRUE(json_parse_text(document, text_span("{\"x\":[[1]]}"), ELogLevel::Error, "Test"));
        ASSERT_NE(json_member(document, "x"), nullptr);
        // Rewinds the arena so that each case has the whole 1 MiB to begin with.
        arena.reset(0);
    }
}

// The path names the place of the number the writer refused: member names joined by dots, and
// array positions in brackets counted from 0.
TEST_F(JsonSupport, a_refused_number_is_placed_by_its_path) {
    struct Case {
        const char* name;
        void (*fill)(JsonWriter&);
        const char* path;
    };
    // Being constexpr and used only by value, the constant can be read inside the lambdas without
    // a capture, which they need in order to convert to the plain function pointer.
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"member of the root", [](JsonWriter& w) { json_add_float(w, "a", nan); }, "a"},
        {"after other members",
         [](JsonWriter& w) {
             json_add_u32(w, "n", 1);
             // The first two elements are fine; the third is refused, so the path ends in index 2.
             json_add_float3(w, "v", float3{0.0f, 1.0f, nan});
         },
         "v[2]"},
        {"inside objects and arrays",
         [](JsonWriter& w) {
             w.key("list");
             w.start_array();
             w.start_object();
             // A good "x" in the first object makes sure that the path names the second object and
             // not the first member of that name.
             json_add_float(w, "x", 1.0f);
             w.end_object();
             w.start_object();
             w.key("inner");
             w.start_object();
             json_add_string(w, "s", "text");
             json_add_float(w, "x", -std::numeric_limits<float>::infinity());
             w.end_object();
             w.end_object();
             w.end_array();
         },
         "list[1].inner.x"},
        {"deeper than the levels kept",
         [](JsonWriter& w) {
             w.key("deep");
             // Nine arrays go deeper than the path records: it shows the member name and seven
             // indices, then ends in an ellipsis. The writer must still keep its count right while
             // the extra levels are closed.
             for (int i = 0; i < 9; ++i) w.start_array();
             w.value_float(nan, "deep");
             for (int i = 0; i < 9; ++i) w.end_array();
         },
         "deep[0][0][0][0][0][0][0]..."},
        {"only the first",
         [](JsonWriter& w) {
             // A second bad number must not overwrite the path of the first.
             json_add_float(w, "first", nan);
             json_add_float(w, "second", nan);
         },
         "first"},
    };
    CaptureLogger log;
    for (const Case& c : cases) {
        JsonWriter w(true);
        w.start_object();
        c.fill(w);
        w.end_object();
        // The path can be read as soon as the members are written; finish is not called here.
        EXPECT_STREQ(w.refused_path(), c.path) << c.name;
        log.take();
    }

    // A name too long for the path is cut, never written past the end.
    const std::string longName(300, 'k');
    JsonWriter w(false);
    w.start_object();
    json_add_float(w, longName.c_str(), nan);
    w.end_object();
    // One place of the capacity is left for the terminator, so kPathCapacity - 1 letters remain of
    // the 300.
    EXPECT_EQ(std::string(w.refused_path()), longName.substr(0, JsonWriter::kPathCapacity - 1));

    JsonWriter fine(false);
    fine.start_object();
    json_add_float(fine, "a", 1.0f);
    fine.end_object();
    // Without a refused number the path is an empty text and not null, so it can be printed
    // without a check.
    EXPECT_STREQ(fine.refused_path(), "");
}
