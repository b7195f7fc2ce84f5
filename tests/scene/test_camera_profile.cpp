/*
 * Tests reading and writing of camera profiles as JSON. Records are written to text, read back and
 * compared as raw bytes, while hand-written texts cover missing members, values of the wrong kind,
 * broken syntax and excessive nesting. The tests keep apart two sorts of bad input: a value of the
 * wrong kind costs only its own field and a warning, whereas a text that does not parse leaves the
 * whole profile as it was and returns false. Reading goes into an existing profile, so most tests
 * choose its starting values to show which fields were touched. A capturing logger checks the
 * exact messages, including that there are none where none are due.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "asset_system/scene/camera_profile.h"
#include "asset_system/scene/json_support.h"
#include "scene/scene_test_env.h"
#include "support/capture_logger.h"

using namespace qel;
using namespace qel::test;

namespace {

// Wraps the writer and the parser so that the tests deal in std::string and get the common checks
// on every call.
class CameraProfile : public SceneTest {
protected:
    std::string write(const CameraProfileAsset& profile, bool pretty = true) {
        String out(heap());
        // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
        // function that returns a string.
        EXPECT_TRUE(write_camera_profile_json(profile, out, pretty));
        return std::string(out.c_str(), out.length());
    }
    bool read(const std::string& text, CameraProfileAsset& profile) {
        bool ok = parse_camera_profile_json(span_of(text), profile);
        // Whether the parse succeeds or fails, the scratch allocator must be back where it
        // started; otherwise each read would use up some of it.
        EXPECT_EQ(scratch_offset(), scratch_start());
        return ok;
    }
};

// Every field of a profile set away from its default (the distortion table id excepted: files
// never carry it).
CameraProfileAsset unusual_profile() {
    CameraProfileAsset p;
    p.lens.optical.focalLength = 35.0f;
    p.lens.distortion.k1 = 0.1f;
    p.lens.distortion.k2 = -0.05f;
    p.lens.distortion.k3 = 0.001f;
    p.lens.chromaticAberration.lateralRScale = 1.001f;
    p.lens.chromaticAberration.lateralBScale = 0.999f;
    p.lens.vignette.strength = 0.4f;
    p.lens.vignette.k1 = 0.2f;
    p.lens.vignette.k2 = 0.3f;
    p.lens.vignette.tint = float3{0.9f, 0.8f, 0.7f};
    p.lens.aperture.apertureFStops = 2.8f;
    p.sensor.sensorHeight = 15.6f;
    p.sensor.sensorResolutionY = 1080;
    p.sensor.exposure.iso = 800.0f;
    p.sensor.exposure.minISO = 100.0f;
    p.sensor.exposure.maxISO = 6400.0f;
    p.sensor.exposure.shutterSpeed = 1.0f / 250.0f;
    p.sensor.exposure.exposureCompensation = -0.7f;
    p.sensor.noise.baseISO = 200.0f;
    p.sensor.noise.strength = 0.5f;
    // The LUT tone mapper is what makes the writer give "lut_uri"; with another mapper the path
    // set below would not reach the text.
    p.colorManagement.toneMapper = EToneMapper::LUT;
    p.colorManagement.lutURI = intern_string("luts/grade.cube");
    return p;
}

}  // namespace

TEST_F(CameraProfile, defaults_and_the_focal_length) {
    CameraProfileAsset p;
    // 24 / (2 tan(pi / 6)) = 20.784609690826528 within an ulp of f32, computed once for everyone.
    EXPECT_NEAR(default_focal_length(), 20.784611f, 2e-6f);
    EXPECT_EQ(p.lens.optical.focalLength, default_focal_length());
    EXPECT_EQ(LensOpticalData().focalLength, default_focal_length());
    EXPECT_EQ(p.sensor.sensorHeight, 24.0f);
    EXPECT_EQ(p.sensor.sensorResolutionY, 1440u);
    EXPECT_EQ(p.sensor.exposure.iso, 32000.0f);
    // This is 1/24 of a second as the nearest float.
    EXPECT_EQ(p.sensor.exposure.shutterSpeed, 0.041666668f);
    EXPECT_EQ(p.lens.aperture.apertureFStops, 4.0f);
    EXPECT_EQ(bytes_of(p.lens.vignette.tint), bytes_of(float3{1.0f, 1.0f, 1.0f}));
    EXPECT_EQ(p.colorManagement.toneMapper, EToneMapper::Off);
    EXPECT_EQ(p.colorManagement.lutURI, 0u);
    EXPECT_EQ(p.lens.distortion.lutTexture, 0u);
    // With the default sensor the focal length gives a vertical field of view of 60 degrees.
    EXPECT_NEAR(2.0 * std::atan(24.0 / (2.0 * p.lens.optical.focalLength)), 3.14159265358979 / 3.0, 1e-6);
}

TEST_F(CameraProfile, empty_object_reads_as_the_defaults_and_defaults_round_trip) {
    CameraProfileAsset fromEmpty;
    ASSERT_TRUE(read("{}", fromEmpty));
    // Comparing raw bytes covers the whole record, so a field added later is checked without a
    // change here.
    EXPECT_EQ(bytes_of(fromEmpty), bytes_of(CameraProfileAsset()));

    std::string text = write(CameraProfileAsset());
    // The pretty text must match the data file byte for byte, so a change to a default, a key, the
    // order or the indentation shows up here.
    EXPECT_EQ(text, read_test_file("camera_profile_default.json"));
    // The default tone mapper is Off, and the writer gives the path only for LUT.
    EXPECT_EQ(text.find("lut_uri"), std::string::npos);
    // Read over a profile that differs in every field: the file brings every default back.
    CameraProfileAsset p = unusual_profile();
    ASSERT_TRUE(read(text, p));
    CameraProfileAsset want;
    want.colorManagement.lutURI = p.colorManagement.lutURI;  // changes only through a "lut" tone mapper
    EXPECT_EQ(bytes_of(p), bytes_of(want));
}

TEST_F(CameraProfile, every_field_round_trips) {
    // Unreported: every text the writer writes names a value.
    CaptureLogger log;
    CameraProfileAsset p = unusual_profile();
    // The loop counts from 0 up to LUT and so relies on LUT being the last enumerator, with no
    // gaps before it. A mapper added after LUT would not be covered.
    for (uint32_t mapper = 0; mapper <= uint32_t(EToneMapper::LUT); ++mapper) {
        p.colorManagement.toneMapper = EToneMapper(mapper);
        for (bool pretty : {true, false}) {
            CameraProfileAsset back;
            back.colorManagement.lutURI = p.colorManagement.lutURI;  // written only with the LUT tone mapper
            ASSERT_TRUE(read(write(p, pretty), back));
            EXPECT_EQ(bytes_of(back), bytes_of(p)) << pretty << " " << mapper;
        }
    }
    EXPECT_TRUE(log.empty());
    // The loop ended on LUT, so the compact text closes with the path.
    std::string compact = write(p, false);
    // Searching backwards from position 0 can only match at the start, so this asks whether the
    // text begins this way. The float 0.1f is written with the digits of its double value, hence
    // 0.10000000149011612.
    EXPECT_EQ(compact.rfind("{\"version\":1,\"lens\":{\"focal_length\":35.0,\"distortion\":{\"k1\":0.10000000149011612,", 0),
              0u);
    EXPECT_NE(compact.find("\"color_management\":{\"tone_mapper\":\"lut\",\"lut_uri\":\"luts/grade.cube\"}}"),
              std::string::npos);
}

TEST_F(CameraProfile, tone_mapper_and_lookup_table_combinations) {
    struct Case {
        const char* colorManagement;
        EToneMapper mapper;
        const char* lut;   // text of lutURI afterwards, null when it is 0
        const char* said;  // the one warning after "JSON text: ", null for none
    };
    const char* noUri = "color_management: The camera profile specified a LUT as a tonemapper without an URI.";
    // Each case starts from Neutral and "old.cube". A known text sets the mapper; an unknown one,
    // or one in the wrong case, gives Off and a warning; a missing or wrong-kind value leaves
    // Neutral. The path is taken only together with "lut", so "neutral" with "x.cube" keeps
    // "old.cube". "lut" without a text for the path falls back to Off and keeps the old path,
    // while an empty text is accepted and gives id 0.
    const Case cases[] = {
        {R"({"tone_mapper":"none"})", EToneMapper::Off, "old.cube", nullptr},
        {R"({"tone_mapper":"reinhard"})", EToneMapper::Reinhard, "old.cube", nullptr},
        {R"({"tone_mapper":"Reinhard"})", EToneMapper::Off, "old.cube",
         R"(color_management: "tone_mapper": "Reinhard" names no tone mapper: read as "none".)"},
        {R"({"tone_mapper":"neutral","lut_uri":"x.cube"})", EToneMapper::Neutral, "old.cube", nullptr},
        {R"({"tone_mapper":"aces_1_3"})", EToneMapper::ACES_1_3, "old.cube", nullptr},
        {R"({"tone_mapper":"filmic"})", EToneMapper::Off, "old.cube",
         R"(color_management: "tone_mapper": "filmic" names no tone mapper: read as "none".)"},
        {R"({"tone_mapper":"lut","lut_uri":"grade.cube"})", EToneMapper::LUT, "grade.cube", nullptr},
        {R"({"tone_mapper":"lut","lut_uri":""})", EToneMapper::LUT, nullptr, nullptr},
        {R"({"tone_mapper":"lut"})", EToneMapper::Off, "old.cube", noUri},
        {R"({"tone_mapper":"lut","lut_uri":5})", EToneMapper::Off, "old.cube", noUri},
        // Values of another kind are said, as in scenes, and ignored.
        {R"({"tone_mapper":4,"lut_uri":"grade.cube"})", EToneMapper::Neutral, "old.cube",
         R"(color_management: "tone_mapper": 4 is of the wrong kind: ignored.)"},
        {R"({"lut_uri":"grade.cube"})", EToneMapper::Neutral, "old.cube", nullptr},
        {R"("lut")", EToneMapper::Neutral, "old.cube", R"("color_management": "lut" is of the wrong kind: ignored.)"},
    };
    CaptureLogger log;
    for (const Case& c : cases) {
        CameraProfileAsset p;
        // Neutral and a set path differ from both the defaults and the fallback, so a field that
        // was kept can be told from one that was reset.
        p.colorManagement.toneMapper = EToneMapper::Neutral;
        p.colorManagement.lutURI = intern_string("old.cube");
        ASSERT_TRUE(read(std::string("{\"color_management\":") + c.colorManagement + "}", p)) << c.colorManagement;
        EXPECT_EQ(p.colorManagement.toneMapper, c.mapper) << c.colorManagement;
        EXPECT_EQ(p.colorManagement.lutURI, c.lut != nullptr ? intern_string(c.lut) : 0u) << c.colorManagement;
        // Taking the lines empties the log, so each case is compared with its own messages only.
        std::vector<std::string> lines = log.take();
        std::vector<std::string> want;
        if (c.said != nullptr) want.push_back(std::string("[WARNING][CameraProfileAssetParser:] JSON text: ") + c.said);
        EXPECT_EQ(lines, want) << c.colorManagement;
    }

    // The writer gives "lut_uri" only with the LUT tone mapper, the empty text for id 0.
    CameraProfileAsset p;
    p.colorManagement.lutURI = intern_string("grade.cube");
    p.colorManagement.toneMapper = EToneMapper::ACES_1_3;
    EXPECT_NE(write(p, false).find("{\"tone_mapper\":\"aces_1_3\"}"), std::string::npos);
    p.colorManagement.toneMapper = EToneMapper::LUT;
    p.colorManagement.lutURI = 0;
    EXPECT_NE(write(p, false).find("{\"tone_mapper\":\"lut\",\"lut_uri\":\"\"}"), std::string::npos);
    // A path holding a NUL is written whole and reads back whole.
    const std::string nul("a\0b.cube", 8);
    p.colorManagement.lutURI = intern_string(nul.data(), uint32_t(nul.size()));
    const std::string withNul = write(p, false);
    EXPECT_NE(withNul.find("{\"tone_mapper\":\"lut\",\"lut_uri\":\"a\\u0000b.cube\"}"), std::string::npos) << withNul;
    CameraProfileAsset back;
    ASSERT_TRUE(read(withNul, back));
    uint32_t length = 0;
    const char* text = lookup_string(back.colorManagement.lutURI, length);
    EXPECT_EQ(std::string(text, length), nul);
    // A mapper outside the enumeration is written as "unknown" and reported through a logged
    // assertion; the write itself still succeeds.
    p.colorManagement.toneMapper = EToneMapper(9);
    EXPECT_NE(write(p, false).find("{\"tone_mapper\":\"unknown\"}"), std::string::npos);
    // This also shows that the writes and the read since the table of cases logged nothing else.
    EXPECT_TRUE(log.only(assert_line("tone_map_type_to_string: Unkown tone mapper type 9")));

    struct Text {
        const char* text;
        EToneMapper mapper;
    };
    // Matching is on the whole text, so "lutx" is not taken for "lut"; unknown and empty texts
    // give Off.
    for (const Text& t : {Text{"lut", EToneMapper::LUT}, Text{"neutral", EToneMapper::Neutral},
                          Text{"none", EToneMapper::Off}, Text{"lutx", EToneMapper::Off}, Text{"", EToneMapper::Off}}) {
        EXPECT_EQ(tone_mapper_from_string(text_span(t.text)), t.mapper) << t.text;
    }
    // The span's length counts: a longer buffer holding "lut" as its first bytes is not "lut".
    EXPECT_EQ(tone_mapper_from_string(TextSpan{"lut_uri", 3}), EToneMapper::LUT);
    EXPECT_EQ(tone_mapper_from_string(TextSpan{"lut", 2}), EToneMapper::Off);
}

TEST_F(CameraProfile, values_of_another_form_leave_fields_unchanged) {
    CameraProfileAsset p;
    CaptureLogger log;
    // Good and bad values are mixed within the same objects, to show that a bad one does not stop
    // its neighbours from being read. Whole numbers are accepted for float fields, as with 8 and
    // 36, but 1440.0 is refused for the integer resolution, and a tint needs three elements.
    ASSERT_TRUE(read(R"({
        "version": "whatever",
        "lens": {"focal_length": "50", "distortion": [0.1], "vignette": {"tint": [1, 2], "strength": 0.5, "k1": "0.1"},
                 "chromatic_aberration": {"lateral_r_scale": null}, "aperture": {"f_stops": 8}},
        "sensor": {"height": 36, "resolution_y": 1440.0, "exposure": 5, "noise": {"base_iso": -100, "strength": "2"}},
        "color_management": []
    })", p));
    // Each is said once, as in scenes, with the object that holds it: "k1" and "strength" are keys of
    // two objects each. "version" is not read.
    const std::string w = "[WARNING][CameraProfileAssetParser:] JSON text: ";
    // The messages come in the order in which the reader asks for the fields, not in the order of
    // the text: "k1" is reported before "tint" although the text has them the other way round.
    // Reordering the reads in the parser changes this list.
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              w + "lens: \"focal_length\": \"50\" is of the wrong kind: ignored.",
                              w + "lens: \"distortion\": [0.1] is of the wrong kind: ignored.",
                              w + "lens.chromatic_aberration: \"lateral_r_scale\": null is of the wrong kind: ignored.",
                              w + "lens.vignette: \"k1\": \"0.1\" is of the wrong kind: ignored.",
                              w + "lens.vignette: \"tint\": [1,2] is of the wrong kind: ignored.",
                              w + "sensor: \"resolution_y\": 1440.0 is of the wrong kind: ignored.",
                              w + "sensor: \"exposure\": 5 is of the wrong kind: ignored.",
                              w + "sensor.noise: \"strength\": \"2\" is of the wrong kind: ignored.",
                              w + "\"color_management\": [] is of the wrong kind: ignored.",
                          }));
    CameraProfileAsset want;
    want.lens.vignette.strength = 0.5f;
    want.lens.aperture.apertureFStops = 8.0f;
    want.sensor.sensorHeight = 36.0f;
    // A negative value is stored as it stands, since the reader checks the kind of a number and
    // not its range.
    want.sensor.noise.baseISO = -100.0f;
    EXPECT_EQ(bytes_of(p), bytes_of(want));

    CameraProfileAsset q;
    // A wrong "lens" after a good "sensor" costs only the lens fields; the call still succeeds.
    ASSERT_TRUE(read(R"({"sensor": {"resolution_y": 1080}, "lens": 5})", q));
    EXPECT_EQ(q.sensor.sensorResolutionY, 1080u);
    EXPECT_TRUE(log.only(w + "\"lens\": 5 is of the wrong kind: ignored."));
}

TEST_F(CameraProfile, failed_reads_report_and_change_nothing) {
    struct Case {
        std::string text;
        const char* error;
    };
    // The unclosed text must give the depth message and not a missing bracket, which shows that
    // the bound is reached before the end of the text.
    const Case cases[] = {
        {"", "The document is empty."},
        {"{\"lens\":{}", "Missing a comma or '}' after an object member."},
        {"[{}]", "The document root must be an object."},
        {"null", "The document root must be an object."},
        {"{} x", "The document root must not be followed by other values."},
        // 200,000 levels (about 400 KB) used to exhaust the stack; the bound stops the parse first.
        {nested_json("lens", kJsonMaxDepth + 1), kJsonTooDeepMessage},
        {nested_json("lens", 200000), kJsonTooDeepMessage},
        {nested_json("lens", 200000, /* closed= */ false), kJsonTooDeepMessage},
    };
    CaptureLogger log;
    for (const Case& c : cases) {
        // Starting from unusual values makes any partial write visible, even one that would only
        // restore a default.
        CameraProfileAsset p = unusual_profile();
        EXPECT_FALSE(read(c.text, p)) << c.text;
        EXPECT_EQ(bytes_of(p), bytes_of(unusual_profile())) << c.text;
        EXPECT_TRUE(log.only(std::string("[WARNING][CameraProfileAsset] Error while parsing the json data: ") + c.error))
            << c.text;
    }
    // Every truncation of a valid file, each in an allocation of its exact size.
    std::string full = write(unusual_profile());
    // The text ends with the root's closing brace, so no shorter prefix is a complete document and
    // each one must fail. The parser is called directly because a std::string would put a
    // terminator behind the text and hide a read past the end. For n = 0 the data pointer may be
    // null.
    for (size_t n = 0; n < full.size(); ++n) {
        std::vector<char> prefix(full.begin(), full.begin() + n);
        CameraProfileAsset p;
        EXPECT_FALSE(parse_camera_profile_json(TextSpan{prefix.data(), n}, p)) << n;
        EXPECT_EQ(bytes_of(p), bytes_of(CameraProfileAsset())) << n;
    }
    // One message for each truncation: as many lines as the text has characters.
    EXPECT_EQ(log.take().size(), full.size());
}

TEST_F(CameraProfile, a_document_just_at_the_nesting_bound_is_read) {
    CaptureLogger log;
    CameraProfileAsset p = unusual_profile();
    // "lens" holds nested arrays, not an object: it is said, cut to a line, and skipped; the profile
    // stays as it was.
    EXPECT_TRUE(read(nested_json("lens", kJsonMaxDepth), p));
    EXPECT_EQ(bytes_of(p), bytes_of(unusual_profile()));
    EXPECT_TRUE(log.only("[WARNING][CameraProfileAssetParser:] JSON text: \"lens\": " + std::string(80, '[') +
                         "... is of the wrong kind: ignored."));
}

TEST_F(CameraProfile, non_finite_numbers_refuse_the_write) {
    CaptureLogger log;
    CameraProfileAsset p;
    // JSON has no form for infinity, so the writer has to refuse the record.
    p.sensor.exposure.shutterSpeed = std::numeric_limits<float>::infinity();
    // The output starts with content to show that a refused write leaves it empty and not with old
    // or half-written text.
    String out(heap(), "previous");
    EXPECT_FALSE(write_camera_profile_json(p, out, false));
    EXPECT_EQ(out.length(), 0u);
    EXPECT_TRUE(log.only("[ERROR][CameraProfileAsset] Error while writing the json data: \"shutter_speed\" is not a "
                         "finite number."));
}
