/*
 * Checks the JSON form of a scene in both directions: what the writer puts out, what the reader
 * takes back, which values are lost on the way and which messages say so. A typical test fills a
 * SceneAsset, writes it to text, parses the text into a new scene and compares the two record by
 * record; others start from hand-written JSON. Messages are collected by a CaptureLogger that must
 * exist before the call it observes, and take() hands over the lines gathered since the last one.
 * Texts inside records are string-table ids, so they are compared through intern_string or
 * lookup_string. The last tests cover limits: memory past the input, scratch capacity, nesting
 * depth, non-finite numbers and a thread without scratch memory.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "asset_system/scene/json_support.h"
#include "asset_system/scene/scene_json.h"
#include "core/math.h"
#include "core/scratch_scope.h"
#include "scene/scene_samples.h"
#include "scene/scene_test_env.h"
#include "support/capture_logger.h"

using namespace qel;
using namespace qel::test;

namespace {

// Fixture that puts the writer and the parser behind two std::string helpers, so a test can chain
// write and read. Tests that need a file name in the messages, an exact span or their own scratch
// state call the parse functions directly instead.
class SceneJson : public SceneTest {
protected:
    // Uses EXPECT_TRUE because an ASSERT cannot stand in a function that returns a value; after a
    // failed write the test goes on with whatever text is in `out`. Only for scenes that must be
    // writable: a refusal is tested by calling write_scene_asset_json itself.
    std::string write(const SceneAsset& scene, bool pretty = true) {
        String out(heap());
        EXPECT_TRUE(write_scene_asset_json(scene, out, pretty));
        // The length is passed so that the copy does not depend on a terminating NUL and keeps all
        // the bytes the writer produced.
        return std::string(out.c_str(), out.length());
    }
    // Returns the parser's result instead of asserting it, since many tests expect false. The
    // scratch check runs on failed parses too, so an error path that forgets to give its memory
    // back is caught by whichever test takes it. No source name is passed, which is why the
    // expected messages of these tests begin with "JSON text".
    bool read(const std::string& text, SceneAsset& scene) {
        bool ok = parse_scene_asset_json(span_of(text), scene);
        EXPECT_EQ(scratch_offset(), scratch_start()) << "the parse left scratch memory behind";
        return ok;
    }
};

// Counts of the six arrays, in record order.
std::vector<uint32_t> counts(const SceneAsset& s) {
    // The order is instances, lights, cameras, environment maps, animations, light fields. The
    // expected lists in the tests rely on it: {4, 1, 7, 1, 1, 1} means four instances, one light
    // and seven cameras.
    return {s.instanceArray.size(), s.lightArray.size(),     s.cameraArray.size(),
            s.envMapArray.size(),   s.animationArray.size(), s.lightFieldArray.size()};
}

// Byte-compares two arrays of plain records element by element.
template <typename T>
void expect_same_records(const Vector<T>& got, const Vector<T>& want, const char* what) {
    // The sizes must agree before the loop indexes `want`. A failed ASSERT leaves only this
    // helper; the calling test carries on with its next check. Comparing bytes also tells -0.0
    // from 0.0, which == on floats would not.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (uint32_t i = 0; i < got.size(); ++i) EXPECT_EQ(bytes_of(got[i]), bytes_of(want[i])) << what << " " << i;
}

// An animation owns a vector of frames, so its own bytes would hold that vector's bookkeeping and
// differ between equal copies. The plain fields are therefore compared one by one, and only the
// frames, which are plain records, go through the byte comparison.
void expect_same_animations(const SceneAsset& got, const SceneAsset& want) {
    ASSERT_EQ(got.animationArray.size(), want.animationArray.size());
    for (uint32_t i = 0; i < got.animationArray.size(); ++i) {
        const AnimationAsset& a = got.animationArray[i];
        const AnimationAsset& b = want.animationArray[i];
        EXPECT_EQ(a.uuid, b.uuid);
        EXPECT_EQ(a.targetUUID, b.targetUUID);
        EXPECT_EQ(a.type, b.type);
        expect_same_records(a.frameArray, b.frameArray, "frame");
    }
}

// Compares a read scene with the one expected. Text fields are compared as string-table ids, which
// works because interning the same text again gives the same id. A field added to SceneAsset or to
// AnimationAsset must be added to these helpers by hand; a field added to one of the plain records
// is covered by the byte comparison.
void expect_same_scene(const SceneAsset& got, const SceneAsset& want) {
    EXPECT_EQ(got.version, want.version);
    EXPECT_EQ(got.rootFolder, want.rootFolder);
    expect_same_records(got.instanceArray, want.instanceArray, "instance");
    expect_same_records(got.lightArray, want.lightArray, "light");
    expect_same_records(got.cameraArray, want.cameraArray, "camera");
    expect_same_records(got.envMapArray, want.envMapArray, "environment map");
    expect_same_animations(got, want);
    expect_same_records(got.lightFieldArray, want.lightFieldArray, "light field");
}

// What a written scene reads back as: version 1 and instances enabled; everything else exactly as
// written (a unit rotation is not normalised again).
void apply_read_back_rules(SceneAsset& s) {
    // Applied to a copy of the source scene to form the expected result. The two rules cover what
    // the format does not carry: the writer states version 1 whatever the scene held, and
    // `enabled` has no key, so a disabled instance comes back enabled.
    s.version = 1;
    for (InstanceAsset& i : s.instanceArray) i.enabled = true;
}

}  // namespace

// Pins the pretty text to a stored file, so a change of key order, indentation or number format in
// the writer shows up here and needs the file changed with it. The compact form has no stored
// file: its opening is checked and the rest is compared by reading both forms back.
TEST_F(SceneJson, golden_file_is_written_byte_for_byte) {
    SceneAsset scene(heap());
    fill_golden_scene(scene);
    std::string text = write(scene);
    EXPECT_EQ(text, read_test_file("golden_scene.json"));
    EXPECT_NE(text.back(), '\n');

    // The compact form carries the same document without any whitespace between tokens.
    std::string compact = write(scene, /*pretty=*/false);
    // A raw line break cannot come from a string value, because the writer escapes it as \n;
    // finding one would mean whitespace between tokens.
    EXPECT_EQ(compact.find('\n'), std::string::npos);
    // rfind with start position 0 can only match at the very beginning, so this is a "starts with"
    // test. It also fixes the order of the first keys: version, root path, then the instances.
    EXPECT_EQ(compact.rfind("{\"version\":1,\"asset_root_path\":\"assets/robots\",\"instance_array\":[{", 0), 0u);
    SceneAsset fromCompact(heap());
    ASSERT_TRUE(read(compact, fromCompact));
    SceneAsset fromPretty(heap());
    ASSERT_TRUE(read(text, fromPretty));
    // Both scenes come from the parser, so no read-back rules are needed here: the losses of the
    // format affect both alike.
    expect_same_scene(fromCompact, fromPretty);
}

// Reads the golden scene back and then spot-checks single fields. The general comparison could be
// fooled if source and expected value were wrong in the same way; the literal values below could
// not.
TEST_F(SceneJson, read_after_write_gives_every_field_back) {
    SceneAsset scene(heap());
    fill_golden_scene(scene);
    scene.version = 7;  // the writer always states version 1
    CaptureLogger log;
    SceneAsset back(heap());
    ASSERT_TRUE(read(write(scene), back));
    EXPECT_TRUE(log.empty());

    // Copied before the rules are applied, so the source keeps its disabled instance and the check
    // further down can show both sides of the loss.
    SceneAsset want(scene);
    apply_read_back_rules(want);
    expect_same_scene(back, want);
    // The listed exception present in the golden scene: `enabled` is not stored.
    EXPECT_FALSE(scene.instanceArray[1].enabled);
    EXPECT_TRUE(back.instanceArray[1].enabled);
    // f32 values come back exactly, 0.1 included.
    EXPECT_EQ(back.cameraArray[1].nearPlane, 0.1f);
    // The ids 10 and 0 are both ordinary values. Zero has to come back as zero and not as kNoUuid,
    // the value that stands for a missing id.
    EXPECT_EQ(back.cameraArray[0].uuid, 10u);
    EXPECT_EQ(back.cameraArray[1].uuid, 0u);
    EXPECT_EQ(back.instanceArray[4].uuid, kNoUuid);
    // One name with a quote, a backslash, a line break, a tab and two-byte UTF-8 letters: the
    // writer has to escape the first four, and the reader has to undo exactly that.
    EXPECT_STREQ(lookup_string(back.instanceArray[1].name), "cloth \"B\"\\side\n\tété");
}

TEST_F(SceneJson, written_scenes_read_back_equal) {
    // Each scene is written, read back and compared record by record, bit for bit; the text of the
    // read scene is the text that was written.
    struct Case {
        // Given to SCOPED_TRACE, so that a failure inside the shared comparison helpers says which
        // scene was being checked.
        const char* name;
        // A plain function pointer, which the lambdas in the table convert to only because they
        // capture nothing.
        void (*fill)(SceneAsset& scene);
    };
    const Case cases[] = {
        {"every_record_variant", [](SceneAsset& s) { fill_golden_scene(s); }},
        {"every_light_kind",
         [](SceneAsset& s) {
             // The index gives each light its own kind, unit and id: light 0 has kind 0 and unit
             // 1, light 3 has kind 3 and unit 4. A reader that mixed up two of them, or took the
             // unit for the kind, would fail the comparison.
             s.lightArray.resize(4);
             for (uint32_t k = 0; k < 4; ++k) {
                 s.lightArray[k].type = ELightType(k);
                 s.lightArray[k].unit = ELightUnit(k + 1);
                 s.lightArray[k].uuid = k;
             }
         }},
        {"every_enumeration_text",
         [](SceneAsset& s) {
             // Every text the writer writes for a value of a table: none may be reported on reading.
             s.instanceArray.resize(uint32_t(std::size(kPrimitiveTypeTexts)) + 2);
             // The text tables are indexed by enumeration value, so the loop index doubles as the
             // value. Going through the tables themselves means that a text added to one is
             // covered here without a change.
             for (uint32_t i = 0; i < std::size(kPrimitiveTypeTexts); ++i) {
                 InstanceAsset& instance = s.instanceArray[i];
                 instance.type = EInstanceType::Primitive;
                 instance.data.primitive.type = EPrimitiveType(i);
                 MaterialAsset& m = instance.matOverride;
                 // The property bits say which override fields are in force. They have to be set
                 // for the opacity type and the normal mode below to be written at all.
                 m.set_properties(EMaterialProperty::Opacity | EMaterialProperty::NormalMode);
                 // The opacity and normal-mode tables need not be as long as the primitive table;
                 // the remainder keeps the value inside its own table, since one past the end
                 // would be written as "unknown" and reported.
                 m.opacity = EMaterialOpacity(i % std::size(kOpacityTexts));
                 m.normalMode = ENormalMode(i % std::size(kNormalModeTexts));
             }
             // The two slots reserved beyond the primitives, at index size and size + 1, hold
             // instance kinds that have no primitive type.
             s.instanceArray[std::size(kPrimitiveTypeTexts)].type = EInstanceType::DynamicMesh;
             s.instanceArray[std::size(kPrimitiveTypeTexts) + 1].type = EInstanceType::Mesh;
             s.cameraArray.resize(uint32_t(std::size(kAntiAliasingTexts)));
             for (uint32_t i = 0; i < std::size(kAntiAliasingTexts); ++i) s.cameraArray[i].antiAliasing = EAntiAliasing(i);
             s.envMapArray.resize(uint32_t(std::size(kEnvMapLayoutTexts)));
             for (uint32_t i = 0; i < std::size(kEnvMapLayoutTexts); ++i) {
                 s.envMapArray[i].layout = EEnvMapLayout(i);
                 // Wraps for the same reason as the material texts: the layout table sets the
                 // number of records, and the parallax value must stay within its own table.
                 s.envMapArray[i].parallax = EEnvMapParallax(i % std::size(kEnvMapParallaxTexts));
             }
             s.animationArray.resize(1);
             // A new animation has no type and is written without the key, so the type has to be
             // set for its text to appear.
             s.animationArray[0].type = EAnimationType::Transform;
             s.lightFieldArray.resize(uint32_t(std::size(kLightFieldTypeTexts)));
             for (uint32_t i = 0; i < std::size(kLightFieldTypeTexts); ++i) {
                 s.lightFieldArray[i].type = ELightFieldType(i);
                 // A light field read without a "uri" key draws a warning, and these scenes must
                 // read back with an empty log.
                 s.lightFieldArray[i].uri = intern_string("f.ply");
             }
         }},
        {"texts_with_nul",
         [](SceneAsset& s) {
             // The explicit lengths count the embedded NUL: "root\0dir" is 4 + 1 + 3 = 8 bytes.
             // Without them a text would end at its first NUL and the case would test nothing. The
             // NUL stands in the middle, at the front and at the very end of the texts below,
             // since each place can be lost by a different mistake.
             s.rootFolder = intern_string("root\0dir", 8);
             s.instanceArray.resize(1);
             s.instanceArray[0].type = EInstanceType::Mesh;
             s.instanceArray[0].name = intern_string("a\0b", 3);
             s.instanceArray[0].data.mesh.uri = intern_string("m\0.obj", 6);
             s.cameraArray.resize(1);
             s.cameraArray[0].cameraProfileURI = intern_string("\0profile", 8);
             s.lightFieldArray.resize(1);
             s.lightFieldArray[0].uri = intern_string("f.ply\0", 6);
         }},
        {"rotations_and_awkward_floats",
         [](SceneAsset& s) {
             // Unit rotations from a fixed sequence, and floats a short text form must keep.
             uint32_t state = 12345;
             // A small generator with a fixed seed, so each run tests the same values. The
             // unsigned arithmetic wraps by definition. Dropping the low 8 bits leaves a 24-bit
             // integer, which a float holds exactly; divided by 2^24 it lies in [0, 1), and the
             // last step maps that to [-1, 1).
             auto next = [&state] {
                 state = state * 1664525u + 1013904223u;
                 return float(state >> 8) / float(1u << 24) * 2.0f - 1.0f;
             };
             // Values that a careless number format would change: 0.1 and 1/3 have no exact binary
             // form, -0.0 can lose its sign, 1e-40 is subnormal, the next two are the largest
             // finite float and the smallest normal magnitude, and 16777217 (2^24 + 1) already
             // rounds to 16777216 as a float.
             const float awkward[] = {0.1f, 1.0f / 3.0f, -0.0f, 1e-40f, 3.4028235e38f, -1.17549435e-38f, 16777217.0f};
             s.instanceArray.resize(200);
             s.cameraArray.resize(50);
             for (uint32_t i = 0; i < 200; ++i) {
                 InstanceAsset& instance = s.instanceArray[i];
                 instance.type = EInstanceType::Primitive;
                 // Brace initialisation evaluates its arguments from left to right, so the
                 // sequence is the same with any compiler; a call with parentheses would not
                 // promise that. The rotation is made a unit one first because the bitwise
                 // comparison needs a value that the reader takes over unchanged.
                 instance.rotation = quaternion_normalize(quaternion{next(), next(), next(), next()});
                 instance.position = float3{awkward[i % 7], next() * 1000.0f, next() * 1e-6f};
                 // The offset of 3 puts a different awkward value into the scale than into the
                 // position: instance 0 gets 0.1 in position.x and 1e-40 in scale.y. With 200
                 // instances and 7 values, each value passes through both fields many times.
                 instance.scale = float3{next(), awkward[(i + 3) % 7], 1.0f};
                 // There are only 50 cameras for the 200 instances; the guard keeps the index
                 // inside the smaller array.
                 if (i < 50) {
                     s.cameraArray[i].rotation = quaternion_normalize(quaternion{next(), next(), next(), next()});
                     s.cameraArray[i].nearPlane = awkward[i % 7];
                 }
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SceneAsset scene(heap());
        c.fill(scene);
        CaptureLogger log;
        // Text and log are checked as a pair: the log was opened before the write, so the
        // emptiness check below covers messages of the writer as well as those of the reader.
        const std::string text = write(scene);
        SceneAsset back(heap());
        ASSERT_TRUE(read(text, back));
        EXPECT_TRUE(log.empty());
        SceneAsset want(scene);
        apply_read_back_rules(want);
        expect_same_scene(back, want);
        // The second write shows that the text is stable: whatever the format drops is gone after
        // the first pass, and saving a loaded scene does not change the file any further.
        EXPECT_EQ(write(back), text);
    }
}

// Fills a scene with values the text tables do not know and follows each through the writer's
// messages, the reader's messages and the records that are left. Three outcomes exist: the whole
// record is dropped, the field falls back to a default, or the key is simply left out and nothing
// is said.
TEST_F(SceneJson, values_outside_the_tables_are_the_only_losses) {
    SceneAsset scene(heap());
    scene.instanceArray.resize(6);
    scene.instanceArray[0].type = EInstanceType(9);  // dropped
    scene.instanceArray[1].type = EInstanceType::Primitive;
    scene.instanceArray[1].data.primitive.type = EPrimitiveType(7);  // dropped
    // A reference into the array, valid only because instanceArray is not resized again after this
    // point.
    InstanceAsset& kept = scene.instanceArray[2];
    kept.type = EInstanceType::Mesh;
    kept.data.mesh.uri = 0x1234;  // not in the string table: written "", read back as 0
    kept.name = 0x5678;
    kept.matOverride.set_properties(EMaterialProperty::Features | EMaterialProperty::Opacity |
                                    EMaterialProperty::NormalMode);
    kept.matOverride.features = EMaterialFeatures::Anisotropy;  // lost without its Anisotropy bit
    kept.matOverride.opacity = EMaterialOpacity(3);             // "unknown": bit kept, value Opaque
    kept.matOverride.normalMode = ENormalMode(5);               // "unknown": Flip
    scene.instanceArray[3].type = EInstanceType::SubScene;
    scene.instanceArray[3].data.subscene.uri = intern_string("sub.json");
    scene.instanceArray[4].type = EInstanceType::Primitive;
    scene.instanceArray[4].data.primitive.type = EPrimitiveType::Capsule;
    // Sets only the URI: a new instance is already a mesh, so this record is kept.
    scene.instanceArray[5].data.mesh.uri = intern_string("m.obj");
    scene.lightArray.resize(3);  // [0] keeps type 4: written without a type, dropped
    scene.lightArray[1].type = ELightType::Area;
    scene.lightArray[1].data.area.shape = EAreaShape::Disc;  // not stored: Rectangle
    scene.lightArray[2].type = ELightType::Point;
    scene.lightArray[2].unit = ELightUnit(9);  // "unknown": stays Lux
    scene.cameraArray.resize(1);
    scene.cameraArray[0].antiAliasing = EAntiAliasing(7);  // "unknown": Off
    scene.envMapArray.resize(1);
    scene.envMapArray[0].layout = EEnvMapLayout(9);  // no "layout" key: LongLat
    scene.envMapArray[0].parallax = EEnvMapParallax(4);  // "none"
    scene.animationArray.resize(1);  // type 1: no "type" key, stays 1
    scene.lightFieldArray.resize(1);
    scene.lightFieldArray[0].type = ELightFieldType(5);  // no "type" key: GaussianField
    scene.lightFieldArray[0].uri = intern_string("f.ply");

    CaptureLogger log;
    std::string text = write(scene);
    // Only values written as "unknown" are reported. The light without a kind, the environment map
    // values, the animation type and the light-field type produce no line, because for them the
    // writer leaves the key out or writes "none". The order also shows that cameras are written
    // before lights.
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              assert_line("instance_type_to_string: Unkown instance type 9"),
                              assert_line("primitive_type_to_string: Unkown primitive type 7"),
                              assert_line("opacity_type_to_string: Unkown opacity type 3"),
                              assert_line("normal_mode_to_string: Unkown normal mode 5"),
                              assert_line("anti_aliasing_type_to_string: Unkown anti aliasing type 7"),
                              assert_line("light_units_type_to_string: Unkown light units type 9"),
                          }));
    SceneAsset back(heap());
    ASSERT_TRUE(read(text, back));
    // The reader says each loss again, with its place: the dropped records and the texts written
    // "unknown" (the writer reported them first).
    const std::string w = "[WARNING][SceneParser] JSON text: ";
    // The place in each line is the index in the file, not in the resulting array:
    // instance_array[2] ends up as element 0 once the two records before it are dropped.
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              w + "instance_array[0]: skipped: \"instance_type\": \"unknown\" names no instance type.",
                              w + "instance_array[1]: skipped: \"primitive_type\": \"unknown\" names no primitive type.",
                              w + "instance_array[2].material_override: \"opacity_type\": \"unknown\" names no opacity "
                                  "type: ignored.",
                              w + "instance_array[2].material_override: \"normal_mode\": \"unknown\" names no normal "
                                  "mode: read as \"flip\".",
                              w + "camera_array[0]: \"anti_aliasing\": \"unknown\" names no anti-aliasing type: read as "
                                  "\"none\".",
                              w + "light_array[0]: skipped: the key \"type\" is missing.",
                              w + "light_array[2]: \"unit\": \"unknown\" names no light unit: ignored.",
                          }));

    // The expected scene is built by hand from what should survive and does not use
    // apply_read_back_rules, because here more is lost than those two rules cover.
    SceneAsset want(heap());
    want.version = 1;
    want.instanceArray.resize(4);
    // The first two of the six instances are dropped, so expected element i is source element i +
    // 2: elements 0 to 3 are sources 2 to 5.
    for (uint32_t i = 0; i < 4; ++i) want.instanceArray[i] = scene.instanceArray[i + 2];
    // The two ids that are in no string table were written as empty texts, and an empty text reads
    // back as id 0.
    want.instanceArray[0].data.mesh.uri = 0;
    want.instanceArray[0].name = 0;
    // Starts over from a default material, then sets just two bits. Both keys were present in the
    // file, so their bits return although their texts named no value; the features went with the
    // missing Anisotropy bit.
    want.instanceArray[0].matOverride = MaterialAsset();
    want.instanceArray[0].matOverride.set_properties(EMaterialProperty::Opacity | EMaterialProperty::NormalMode);
    want.lightArray.resize(2);
    // Source light 0 had no valid kind and is gone, so the expected lights 0 and 1 are sources 1
    // and 2.
    want.lightArray[0] = scene.lightArray[1];
    want.lightArray[0].data.area.shape = EAreaShape::Rectangle;
    want.lightArray[1] = scene.lightArray[2];
    want.lightArray[1].unit = ELightUnit::Lux;
    // For the camera, the environment map, the animation and the type of the light field, each
    // unusable value falls back to the default, so new records are the right expectation.
    want.cameraArray.resize(1);
    want.envMapArray.resize(1);
    want.animationArray.resize(1);
    want.lightFieldArray.resize(1);
    want.lightFieldArray[0].uri = scene.lightFieldArray[0].uri;
    expect_same_scene(back, want);
    // A light of no kind is not made directional.
    EXPECT_EQ(text.find("\"type\": \"directional\""), std::string::npos);
}

// Pins the exact wording, severity and category of the reader's messages together with the return
// value. Malformed JSON, a root that is no object and a wrong version return false; a mistake
// inside a field or an element returns true and costs only that part.
TEST_F(SceneJson, reader_messages_and_categories_are_exact) {
    struct Case {
        const char* json;
        bool result;
        // The complete log of the parse, in order. An empty list demands silence, so an additional
        // message fails the case just as a missing one does.
        std::vector<std::string> lines;
    };
    // The same reader logs under several categories, and which one depends on the kind of mistake,
    // not on the array it is found in. Keeping the prefixes apart makes the table show which
    // category each message uses.
    const std::string parse = "[ERROR][SceneAsset] Error while parsing the json data: ";
    const std::string importer = "[WARNING][SceneAssetImporter] ";
    const std::string parser = "[WARNING][SceneAssetParser:] ";
    const std::string sceneParser = "[WARNING][SceneParser] ";
    const Case cases[] = {
        {"", false, {parse + "The document is empty."}},
        {"  \n\t ", false, {parse + "The document is empty."}},
        {"{}{}", false, {parse + "The document root must not be followed by other values."}},
        {"{\"a\":}", false, {parse + "Invalid value."}},
        {"{\"a\" 1}", false, {parse + "Missing a colon after a name of object member."}},
        {"{\"a\":1 \"b\":2}", false, {parse + "Missing a comma or '}' after an object member."}},
        {"{\"a\":[1 2]}", false, {parse + "Missing a comma or ']' after an array element."}},
        {"{\"a\":\"\\x\"}", false, {parse + "Invalid escape character in string."}},
        {"{\"a\":\"abc", false, {parse + "Missing a closing quotation mark in string."}},
        {"{\"a\":1e999}", false, {parse + "Number too big to be stored in double."}},
        {"{\"a\":1.}", false, {parse + "Miss fraction part in number."}},
        {"{// comment\n}", false, {parse + "Missing a name for object member."}},
        {"{\"a\":NaN}", false, {parse + "Invalid value."}},
        {"[]", false, {parse + "The document root must be an object."}},
        {"\"scene\"", false, {parse + "The document root must be an object."}},
        {"{\"instance_array\":{}}", true, {importer + "JSON text: instance_array field was not an array."}},
        {"{\"camera_array\":5}", true, {importer + "JSON text: camera_array field was not an array."}},
        {"{\"light_array\":\"x\"}", true, {importer + "JSON text: light_array field was not an array."}},
        {"{\"environment_map_array\":true}", true,
         {importer + "JSON text: environment_map_array field was not an array."}},
        {"{\"animation_array\":{}}", true, {importer + "JSON text: animation_array field was not an array."}},
        {"{\"light_field_array\":1}", true, {importer + "JSON text: light_field_array field was not an array."}},
        {"{\"animation_array\":[{\"frame_array\":{}}]}", true,
         {importer + "JSON text: animation_array[0]: frame_array field was not an array."}},
        {"{\"instance_array\":[{\"instance_type\":\"mesh\"}]}", true,
         {sceneParser + "JSON text: instance_array[0]: skipped: Mesh instance provided without an URI."}},
        {"{\"instance_array\":[{\"instance_type\":\"subscene\",\"uri\":3}]}", true,
         {sceneParser + "JSON text: instance_array[0]: skipped: SubScene instance provided without an URI."}},
        {"{\"light_field_array\":[{\"uuid\":1}]}", true,
         {parser + "JSON text: light_field_array[0]: Light field provided without an URI."}},
        // A uri of another kind is one mistake: said once, as such.
        {"{\"light_field_array\":[{\"uri\":5},{\"uri\":null}]}", true,
         {sceneParser + "JSON text: light_field_array[0]: \"uri\": 5 is of the wrong kind: ignored.",
          sceneParser + "JSON text: light_field_array[1]: \"uri\": null is of the wrong kind: ignored."}},
        {"{\"instance_array\":[{\"instance_type\":\"Mesh\",\"uri\":\"a\"}]}", true,
         {sceneParser + "JSON text: instance_array[0]: skipped: \"instance_type\": \"Mesh\" names no instance type."}},
        {"{\"environment_map_array\":[{\"parallax\":\"sphere\"}]}", true,
         {sceneParser + "JSON text: environment_map_array[0]: \"parallax\": \"sphere\" names no parallax mode: read as "
                        "\"none\"."}},
        {"{\"environment_map_array\":[{\"layout\":\"cube\"}]}", true,
         {sceneParser + "JSON text: environment_map_array[0]: \"layout\": \"cube\" names no environment map layout: "
                        "ignored."}},
        {"{\"animation_array\":[{\"type\":\"scale\"}]}", true,
         {sceneParser + "JSON text: animation_array[0]: \"type\": \"scale\" names no animation type: ignored."}},
        {"{\"light_field_array\":[{\"type\":\"voxels\",\"uri\":\"a\"}]}", true,
         {sceneParser + "JSON text: light_field_array[0]: \"type\": \"voxels\" names no light field type: ignored."}},
        {"{\"version\":2}", false,
         {sceneParser + "JSON text: \"version\": 2 is not 1, the version this reader reads: nothing read."}},
        // Silent cases.
        {"{\"instance_array\":null,\"camera_array\":null}", true, {}},
    };
    CaptureLogger log;
    for (const Case& c : cases) {
        // A new scene for each case, so arrays appended to by one document cannot influence the
        // next.
        SceneAsset scene(heap());
        EXPECT_EQ(read(c.json, scene), c.result) << c.json;
        EXPECT_EQ(log.take(), c.lines) << c.json;
    }
}

// Typos drop data as the format says, but each skipped element and each unknown key is said once
// with the file, the array and index, and the text or key; the rest of the file still loads.
TEST_F(SceneJson, typos_are_said_with_the_file_the_element_and_the_key) {
    // Mixes misspelt keys with misspelt values to show the difference: an unknown key costs only
    // itself, while a misspelt or missing primitive type costs the whole instance, because there
    // is no shape to fall back to.
    const std::string text = R"({"version": 1, "instance_arrays": [],
        "instance_array": [
            {"instance_type": "primitive", "primitive_type": "shpere", "name": "ball"},
            {"instance_type": "primitive", "primitve_type": "sphere"},
            {"instance_type": "primitive", "primitive_type": "box", "positon": [1, 2, 3],
             "material_override": {"albedo_colour": [1, 0, 0]}}],
        "camera_array": [{"near_plane": 0.5, "far_plan": 9}],
        "animation_array": [{"frame_array": [{"tiem": 1}]}]})";
    CaptureLogger log;
    SceneAsset scene(heap());
    // Calls the parser directly to pass a source name. It takes the place of "JSON text" at the
    // front of each message.
    ASSERT_TRUE(parse_scene_asset_json(TextSpan{text.data(), text.size()}, scene, "typos.json"));
    const std::string w = "[WARNING][SceneParser] typos.json: ";
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              w + "unknown key \"instance_arrays\" ignored.",
                              w + "instance_array[0]: skipped: \"primitive_type\": \"shpere\" names no primitive type.",
                              w + "instance_array[1]: skipped: the key \"primitive_type\" is missing.",
                              w + "instance_array[2]: unknown key \"positon\" ignored.",
                              w + "instance_array[2].material_override: unknown key \"albedo_colour\" ignored.",
                              w + "camera_array[0]: unknown key \"far_plan\" ignored.",
                              w + "animation_array[0].frame_array[0]: unknown key \"tiem\" ignored.",
                          }));
    // Two of the three instances are skipped, so the box, which is element 2 in the file, is
    // element 0 of the scene.
    ASSERT_EQ(scene.instanceArray.size(), 1u);
    EXPECT_EQ(scene.instanceArray[0].data.primitive.type, EPrimitiveType::Box);
    // "positon" is not taken as "position": the values 1, 2, 3 are nowhere used and the default
    // position stays.
    EXPECT_EQ(bytes_of(scene.instanceArray[0].position), bytes_of(InstanceAsset().position));
    ASSERT_EQ(scene.cameraArray.size(), 1u);
    EXPECT_EQ(scene.cameraArray[0].nearPlane, 0.5f);
}

// A misspelt enumeration text in any record: one warning naming the file, the element, the key and
// the text, and the record the format designs. An instance or a light whose kind names nothing is
// no record; every other field falls back (to its first value, or to the value it held).
TEST_F(SceneJson, a_misspelt_word_in_any_record_is_said_once_with_its_place) {
    struct Case {
        const char* document;  // the typo sits in element 1 of its array
        const char* said;      // after "[WARNING][SceneParser] words.json: "
        void (*want)(SceneAsset& scene);  // the records read, on a new scene
    };
    // Element 0 of each array, read without a report.
    static const auto point = [](SceneAsset& s) {
        s.lightArray.resize(s.lightArray.size() + 1);
        s.lightArray[s.lightArray.size() - 1].type = ELightType::Point;
    };
    // Static, so that the lambdas in the table can call it without capturing it. With a capture
    // they would no longer convert to the function pointer in Case::want.
    static const auto box = [](SceneAsset& s) {
        s.instanceArray.resize(s.instanceArray.size() + 1);
        InstanceAsset& i = s.instanceArray[s.instanceArray.size() - 1];
        i.type = EInstanceType::Primitive;
        i.data.primitive.type = EPrimitiveType::Box;
    };
    // Sets the count to 2 instead of appending, because in its case both elements stay: a misspelt
    // type does not drop a light field.
    static const auto uri = [](SceneAsset& s) {
        s.lightFieldArray.resize(2);
        for (LightFieldAsset& f : s.lightFieldArray) f.uri = intern_string("f.ply");
    };
    const Case cases[] = {
        {R"({"light_array": [{"type": "point"}, {"type": "pointt", "intensity": 5}]})",
         R"(light_array[1]: skipped: "type": "pointt" names no light type.)", [](SceneAsset& s) { point(s); }},
        {R"({"light_array": [{"type": "point"}, {"type": "point", "unit": "candella"}]})",
         R"(light_array[1]: "unit": "candella" names no light unit: ignored.)",
         [](SceneAsset& s) {
             point(s);
             point(s);  // in lux, the record default
         }},
        {R"({"instance_array": [{"instance_type": "primitive", "primitive_type": "box"},
                                {"instance_type": "primitve", "primitive_type": "box"}]})",
         R"(instance_array[1]: skipped: "instance_type": "primitve" names no instance type.)",
         [](SceneAsset& s) { box(s); }},
        {R"({"instance_array": [{"instance_type": "primitive", "primitive_type": "box"},
                                {"instance_type": "primitive", "primitive_type": "shpere"}]})",
         R"(instance_array[1]: skipped: "primitive_type": "shpere" names no primitive type.)",
         [](SceneAsset& s) { box(s); }},
        {R"({"instance_array": [{"instance_type": "primitive", "primitive_type": "box"},
             {"instance_type": "primitive", "primitive_type": "box", "material_override": {"opacity_type": "transparant"}}]})",
         R"(instance_array[1].material_override: "opacity_type": "transparant" names no opacity type: ignored.)",
         [](SceneAsset& s) {
             box(s);
             box(s);
             // The key was present, so its property bit is set even though the text named no
             // value; the value itself stays at the default.
             s.instanceArray[1].matOverride.set_properties(EMaterialProperty::Opacity);  // opaque
         }},
        {R"({"instance_array": [{"instance_type": "primitive", "primitive_type": "box"},
             {"instance_type": "primitive", "primitive_type": "box", "material_override": {"normal_mode": "mirorr"}}]})",
         R"(instance_array[1].material_override: "normal_mode": "mirorr" names no normal mode: read as "flip".)",
         [](SceneAsset& s) {
             // Two boxes: the misspelt normal mode costs the second instance only that one value,
             // not the record.
             box(s);
             box(s);
             s.instanceArray[1].matOverride.set_properties(EMaterialProperty::NormalMode);
         }},
        {R"({"camera_array": [{}, {"anti_aliasing": "fxa"}]})",
         R"(camera_array[1]: "anti_aliasing": "fxa" names no anti-aliasing type: read as "none".)",
         [](SceneAsset& s) { s.cameraArray.resize(2); }},
        {R"({"camera_array": [{}, {"anti_aliasing": "FXAA"}]})",
         R"(camera_array[1]: "anti_aliasing": "FXAA" names no anti-aliasing type: read as "none".)",
         [](SceneAsset& s) { s.cameraArray.resize(2); }},
        {R"({"environment_map_array": [{}, {"layout": "longlat_typo"}]})",
         R"(environment_map_array[1]: "layout": "longlat_typo" names no environment map layout: ignored.)",
         [](SceneAsset& s) { s.envMapArray.resize(2); }},
        {R"({"environment_map_array": [{}, {"parallax": "boxx", "parallax_box_extent": [1, 2, 3]}]})",
         R"(environment_map_array[1]: "parallax": "boxx" names no parallax mode: read as "none".)",
         [](SceneAsset& s) { s.envMapArray.resize(2); }},  // no box read
        {R"({"animation_array": [{}, {"type": "transfrom"}]})",
         R"(animation_array[1]: "type": "transfrom" names no animation type: ignored.)",
         [](SceneAsset& s) { s.animationArray.resize(2); }},
        {R"({"light_field_array": [{"uri": "f.ply"}, {"type": "sparse-grid", "uri": "f.ply"}]})",
         R"(light_field_array[1]: "type": "sparse-grid" names no light field type: ignored.)",
         [](SceneAsset& s) { uri(s); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        CaptureLogger log;
        SceneAsset scene(heap());
        ASSERT_TRUE(parse_scene_asset_json(text_span(c.document), scene, "words.json"));
        // Compares the whole list with a single line, so a second message about the same typo
        // would fail here.
        EXPECT_EQ(log.take(), std::vector<std::string>{std::string("[WARNING][SceneParser] words.json: ") + c.said});
        // A new scene is the right start: the documents state no version, so both sides keep the
        // unset version and differ only in the records that `want` adds.
        SceneAsset want(heap());
        c.want(want);
        expect_same_scene(scene, want);
    }

    // A text that names no value leaves a field as it was: read over existing records, the
    // animation and light-field types stay.
    SceneAsset scene(heap());
    // Animations and light fields are read over the records already present, so these two types
    // can show whether an unknown text resets a field or leaves it. The values set differ from the
    // defaults; with defaults the two outcomes would look the same.
    scene.animationArray.resize(1);
    scene.animationArray[0].type = EAnimationType::Transform;
    scene.lightFieldArray.resize(1);
    scene.lightFieldArray[0].type = ELightFieldType::SparseGrid;
    CaptureLogger log;
    ASSERT_TRUE(read(R"({"animation_array": [{"type": "rotate"}], "light_field_array": [{"type": "grid", "uri": "a"}]})",
                     scene));
    // One warning for each of the two documents' bad types, which proves that the keys were looked
    // at and not merely skipped.
    EXPECT_EQ(log.take().size(), 2u);
    EXPECT_EQ(scene.animationArray[0].type, EAnimationType::Transform);
    EXPECT_EQ(scene.lightFieldArray[0].type, ELightFieldType::SparseGrid);
}

// A key or text of the file is shown as JSON writes it: control characters escaped, so that a
// file cannot break a report into lines of its own making; cut after 80 bytes.
TEST_F(SceneJson, texts_of_the_file_are_shown_escaped_and_cut) {
    // 100 bytes, so the shown key must stop after 80 and end in "...".
    const std::string longKey(100, 'k');
    const std::string text = R"({"instance_array": [
        {"instance_type": "primitive", "primitive_type": "box", "x\n[ERROR][Forged] line\u001b[2J": 1},
        {"instance_type": "primitive", "primitive_type": "sphere\r\n"},
        {"instance_type": "primitive", "primitive_type": "box", ")" + longKey + R"(": 1}],
        "environment_map_array": [{"parallax": "sphere\n[ERROR][Forged]"}]})";
    CaptureLogger log;
    SceneAsset scene(heap());
    ASSERT_TRUE(parse_scene_asset_json(TextSpan{text.data(), text.size()}, scene, "shown.json"));
    const std::string w = "[WARNING][SceneParser] shown.json: ";
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              w + "instance_array[0]: unknown key \"x\\n[ERROR][Forged] line\\u001B[2J\" ignored.",
                              w + "instance_array[1]: skipped: \"primitive_type\": \"sphere\\r\\n\" names no primitive "
                                  "type.",
                              w + "instance_array[2]: unknown key \"" + longKey.substr(0, 80) + "...\" ignored.",
                              w + "environment_map_array[0]: \"parallax\": \"sphere\\n[ERROR][Forged]\" names no "
                                  "parallax mode: read as \"none\".",
                          }));
}

// The version works as a gate for the whole document. Each case also carries a root path and a
// camera, so a refusal that had already read something would show in the scene.
TEST_F(SceneJson, version_decides_before_anything_is_read) {
    struct Case {
        const char* version;  // JSON text of the value, or null for no "version" key
        bool result;
        uint32_t versionAfter;
    };
    // Only the integer 1 is accepted: 1.0, the text "1", true and [1] are all refused although
    // they look alike. A null counts as a missing key, and then the document is read and the scene
    // keeps the version it had.
    const Case cases[] = {
        {"1", true, 1},         {nullptr, true, kSceneVersionUnset}, {"null", true, kSceneVersionUnset},
        {"2", false, 7},        {"1.0", false, 7},                   {"0", false, 7},
        {"-1", false, 7},       {"\"1\"", false, 7},                 {"true", false, 7},
        {"[1]", false, 7},
    };
    for (const Case& c : cases) {
        std::string json = "{";
        if (c.version != nullptr) json += std::string("\"version\":") + c.version + ",";
        json += "\"asset_root_path\":\"root\",\"camera_array\":[{}]}";
        SceneAsset scene(heap());
        // A marker that is neither 1 nor the unset value. If a refused read touched the version at
        // all, the comparison with 7 would fail.
        if (!c.result) scene.version = 7;
        EXPECT_EQ(read(json, scene), c.result) << json;
        EXPECT_EQ(scene.version, c.result ? c.versionAfter : 7u) << json;
        EXPECT_EQ(scene.cameraArray.size(), c.result ? 1u : 0u) << json;
        // In the refused cases the root folder must still be id 0, which shows that nothing was
        // taken from the document.
        EXPECT_EQ(scene.rootFolder, c.result ? intern_string("root") : 0u) << json;
    }
    // An empty object reads and changes nothing, version included.
    SceneAsset scene(heap());
    EXPECT_TRUE(read("{}", scene));
    EXPECT_EQ(scene.version, kSceneVersionUnset);
    // Six zeros, one for each array that counts() lists.
    EXPECT_EQ(counts(scene), std::vector<uint32_t>(6, 0));
}

// Puts many small rules into one document: empty texts, missing and unknown kinds, partial
// materials and absent URIs. The messages are checked first, by file index, and then the records
// that remain, by array index.
TEST_F(SceneJson, element_rules) {
    SceneAsset scene(heap());
    CaptureLogger log;
    ASSERT_TRUE(read(R"({
        "asset_root_path": "",
        "instance_array": [
            {"instance_type": "mesh", "uri": "", "name": ""},
            {"instance_type": "primitive", "primitive_type": "cone"},
            {"instance_type": "primitive"},
            {"instance_type": "dynamic_mesh", "num_vertices": 3, "num_triangles": 1},
            {"instance_type": "primitive", "primitive_type": "sphere",
             "material_override": {"opacity": 0.5, "normal_mode": "flip", "opacity_type": "glass"}},
            {"instance_type": "subscene", "uri": "a.json",
             "material_override": {"normal_mode": "weird", "emission": [0.5], "anisotropy": 0.25}}
        ],
        "camera_array": [
            {"camera_profile": "", "anti_aliasing": "MSAA_4X"},
            {"anti_aliasing": "smaa", "camera_profile": "p.json", "near_plane": 1}
        ],
        "light_array": [{"type": "sun", "intensity": 2}, {"intensity": 5}, {"type": "spot", "unit": "Lumen"}],
        "environment_map_array": [{"parallax": "box"}, {"parallax": "none", "texture": ""}],
        "light_field_array": [{"uri": ""}, {}]
    })", scene));
    const std::string w = "[WARNING][SceneParser] JSON text: ";
    // The empty texts for uri, name, camera_profile and texture draw no message, and neither does
    // the absent layout: only texts that name nothing and keys that are required are reported.
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              w + "instance_array[1]: skipped: \"primitive_type\": \"cone\" names no primitive type.",
                              w + "instance_array[2]: skipped: the key \"primitive_type\" is missing.",
                              w + "instance_array[4].material_override: \"opacity_type\": \"glass\" names no opacity "
                                  "type: ignored.",
                              w + "instance_array[5].material_override: \"normal_mode\": \"weird\" names no normal "
                                  "mode: read as \"flip\".",
                              w + "camera_array[0]: \"anti_aliasing\": \"MSAA_4X\" names no anti-aliasing type: read as "
                                  "\"none\".",
                              w + "light_array[0]: skipped: \"type\": \"sun\" names no light type.",
                              w + "light_array[1]: skipped: the key \"type\" is missing.",
                              w + "light_array[2]: \"unit\": \"Lumen\" names no light unit: ignored.",
                              "[WARNING][SceneAssetParser:] JSON text: light_field_array[1]: Light field provided "
                              "without an URI.",
                          }));
    EXPECT_EQ(scene.rootFolder, 0u);

    // File elements 1 and 2 are skipped, so elements 0, 3, 4 and 5 become array elements 0, 1, 2
    // and 3. The checks below use the array index.
    ASSERT_EQ(scene.instanceArray.size(), 4u);
    EXPECT_EQ(scene.instanceArray[0].type, EInstanceType::Mesh);
    // An empty URI is a valid text with id 0 and keeps the mesh; a mesh without the "uri" key
    // would be skipped.
    EXPECT_EQ(scene.instanceArray[0].data.mesh.uri, 0u);
    const InstanceAsset& dyn = scene.instanceArray[1];
    EXPECT_EQ(dyn.data.dynamicMesh.numVertices, 3u);
    EXPECT_EQ(dyn.data.dynamicMesh.numTriangles, 1u);
    EXPECT_FALSE(dyn.data.dynamicMesh.dynamicConnectivity);
    // "opacity" alone is the alpha of the albedo colour. It sets the AlbedoColor bit and fills the
    // missing red, green and blue with 1, which gives {1, 1, 1, 0.5}. The separate Opacity bit
    // comes from the "opacity_type" key, although "glass" is not a known text.
    const MaterialAsset& alphaOnly = scene.instanceArray[2].matOverride;
    EXPECT_EQ(alphaOnly.properties, uint32_t(EMaterialProperty::AlbedoColor | EMaterialProperty::NormalMode |
                                             EMaterialProperty::Opacity));
    EXPECT_EQ(bytes_of(alphaOnly.albedoColor), bytes_of(float4{1.0f, 1.0f, 1.0f, 0.5f}));
    EXPECT_EQ(alphaOnly.normalMode, ENormalMode::Flip);
    EXPECT_EQ(alphaOnly.opacity, EMaterialOpacity::Opaque);
    const MaterialAsset& aniso = scene.instanceArray[3].matOverride;
    EXPECT_EQ(aniso.normalMode, ENormalMode::Flip);
    EXPECT_EQ(bytes_of(aniso.emission), bytes_of(float3{1.0f, 1.0f, 1.0f}));
    // The "anisotropy" key also switches on the Anisotropy feature, and with it the Features bit.
    // Without the feature flag the value would stand in the material with nothing to say that it
    // is used.
    EXPECT_EQ(aniso.features, EMaterialFeatures::Anisotropy);
    EXPECT_EQ(aniso.properties, uint32_t(EMaterialProperty::NormalMode | EMaterialProperty::Emission |
                                        EMaterialProperty::Anisotropy | EMaterialProperty::Features));

    ASSERT_EQ(scene.cameraArray.size(), 2u);
    EXPECT_EQ(scene.cameraArray[0].cameraProfileURI, 0u);
    // "MSAA_4X" is unknown and falls back to Off, while the lower-case "smaa" of the next camera
    // is accepted.
    EXPECT_EQ(scene.cameraArray[0].antiAliasing, EAntiAliasing::Off);
    EXPECT_EQ(scene.cameraArray[1].antiAliasing, EAntiAliasing::SMAA);
    // The integer 1 is accepted for a float field. The reverse does not hold: 4.0 is refused for
    // an integer field.
    EXPECT_EQ(scene.cameraArray[1].nearPlane, 1.0f);
    EXPECT_STREQ(lookup_string(scene.cameraArray[1].cameraProfileURI), "p.json");

    ASSERT_EQ(scene.lightArray.size(), 1u);  // a light of no kind is no light
    // This is element 2 of the file; the two lights before it had no usable kind. Its unit text
    // "Lumen" was not recognised, so the unit stays at the default.
    EXPECT_EQ(scene.lightArray[0].type, ELightType::Spot);
    EXPECT_EQ(scene.lightArray[0].unit, ELightUnit::Lux);

    ASSERT_EQ(scene.envMapArray.size(), 2u);
    EXPECT_EQ(scene.envMapArray[0].parallax, EEnvMapParallax::Box);
    // Box parallax without an extent or position is kept as it is, with the default box data.
    EXPECT_EQ(bytes_of(scene.envMapArray[0].parallaxBox), bytes_of(ParallaxBoxData{}));
    EXPECT_EQ(scene.envMapArray[1].parallax, EEnvMapParallax::Off);
    EXPECT_EQ(scene.envMapArray[1].texture, 0u);

    ASSERT_EQ(scene.lightFieldArray.size(), 2u);  // the one without "uri" stays
    EXPECT_EQ(scene.lightFieldArray[0].uri, 0u);
}

TEST_F(SceneJson, mistyped_values_are_skipped_as_missing_and_reported) {
    // A member of another kind than its field takes keeps the default, with a warning naming the
    // element, the key and the value.
    auto wrong = [](const char* place, const char* key, const std::string& value) {
        // Builds the expected warning. A key in the root has no place, so an empty `place` also
        // drops the separator: wrong("", "asset_root_path", "5") gives `JSON text:
        // "asset_root_path": 5 is of the wrong kind: ignored.`
        return "[WARNING][SceneParser] JSON text: " + std::string(place) + (*place != 0 ? ": " : "") + "\"" + key +
               "\": " + value + " is of the wrong kind: ignored.";
    };
    // Longer than a message shows. The value is cut after 80 bytes, and its opening quotation mark
    // counts: one quote and 79 digits, then "...". The closing quote is cut off with the rest.
    const char* kDigits = "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789";
    struct Case {
        std::string json;
        std::vector<uint32_t> counts;  // instances, lights, cameras, env maps, animations, light fields
        std::vector<std::string> lines;
    };
    // An element that adds no record, or reads nothing over one, is said once with its place.
    auto at = [](const char* place, const char* what) {
        // The counterpart of wrong() for messages about an element as a whole instead of one of
        // its keys.
        return "[WARNING][SceneParser] JSON text: " + std::string(place) + ": " + what;
    };
    // Two wordings for two ways of loading. An appended array can leave a bad element out, so it
    // is skipped; animations and light fields are sized to the file first, so the record exists
    // anyway and merely gets nothing read into it.
    const char* skipped = "skipped: not an object.";
    const char* unread = "not an object: nothing read over the record.";
    const Case cases[] = {
        // Elements that are not objects add nothing to the appended arrays (the same report in more
        // than three elements of an array is counted after the third, and said once at the end)...
        {R"({"instance_array":[1,"mesh",null,[],true],"camera_array":[2,null],"light_array":["spot",[]],
            "environment_map_array":[[{}],"x"]})",
         {0, 0, 0, 0, 0, 0},
         {at("instance_array[0]", skipped), at("instance_array[1]", skipped), at("instance_array[2]", skipped),
          at("camera_array[0]", skipped), at("camera_array[1]", skipped), at("light_array[0]", skipped),
          at("light_array[1]", skipped), at("environment_map_array[0]", skipped),
          at("environment_map_array[1]", skipped),
          at("instance_array",
             "the same report 2 more times, the last at instance_array[4]: skipped: not an object.")}},
        // ...and read nothing over their record in the resized ones.
        {R"({"animation_array":[7,{"frame_array":[1,null,{}]}],"light_field_array":["a",3]})",
         {0, 0, 0, 0, 2, 2},
         {at("animation_array[0]", unread), at("animation_array[1].frame_array[0]", "not an object: a default frame."),
          at("animation_array[1].frame_array[1]", "not an object: a default frame."), at("light_field_array[0]", unread),
          at("light_field_array[1]", unread)}},
        {R"({"instance_array":[{"instance_type":5,"uri":"a"},{"instance_type":"primitive","primitive_type":4}]})",
         {0, 0, 0, 0, 0, 0},
         {at("instance_array[0]", "skipped: \"instance_type\" is not a text."),
          at("instance_array[1]", "skipped: \"primitive_type\" is not a text.")}},
        {R"({"light_array":[{"type":1}]})", {0, 0, 0, 0, 0, 0}, {at("light_array[0]", "skipped: \"type\" is not a text.")}},
        // The value is cut to a line.
        {std::string(R"({"camera_array":[{"spp":")") + kDigits + R"("}]})",
         {0, 0, 1, 0, 0, 0},
         {wrong("camera_array[0]", "spp", "\"" + std::string(kDigits, 79) + "...")}},
    };
    CaptureLogger log;
    for (const Case& c : cases) {
        SceneAsset scene(heap());
        EXPECT_TRUE(read(c.json, scene)) << c.json;
        EXPECT_EQ(counts(scene), c.counts) << c.json;
        EXPECT_EQ(log.take(), c.lines) << c.json;
        // The frames made for elements that are no objects must be untouched defaults, including
        // the one read from the empty object.
        for (const AnimationAsset& a : scene.animationArray) {
            for (const FrameAsset& f : a.frameArray) EXPECT_EQ(bytes_of(f), bytes_of(FrameAsset()));
        }
        for (const LightFieldAsset& f : scene.lightFieldArray) EXPECT_EQ(bytes_of(f), bytes_of(LightFieldAsset()));
    }

    // Values of another kind keep the record defaults.
    SceneAsset scene(heap());
    // Nearly each value here is close to acceptable but not quite: a numeric text for a number, a
    // vector with one component too many or too few, 1.5 or -1 for a count, and 4294967296, which
    // is 2^32 and thus one more than a u32 can hold.
    ASSERT_TRUE(read(R"({
        "asset_root_path": 5,
        "instance_array": [{"instance_type": "mesh", "uri": "m.obj", "name": 5, "uuid": "7",
                            "position": ["a", 1, 2], "rotation": [0, 0, 0], "scale": [1, 2, 3, 4],
                            "smooth": 1, "material_override": 5},
                           {"instance_type": "mesh", "uri": "m.obj",
                            "material_override": {"albedo_color": [1, "0", 0], "opacity": 0.5}},
                           {"instance_type": "mesh", "uri": "m.obj",
                            "material_override": {"albedo_color": [0.5, 0.5, 0.5], "opacity": "1"}},
                           {"instance_type": "mesh", "uri": "m.obj",
                            "material_override": {"albedo_color": "red", "opacity": null}}],
        "camera_array": [{"resolution": [1.5, 2]}, {"resolution": [-1, 2]}, {"resolution": [4294967296, 2]},
                         {"spp": 4.0}, {"spp": -4}, {"spp": 4294967296}, {"near_plane": "1"}],
        "light_array": [{"type": "point", "color": ["r", "g", "b"], "unit": 3, "range": null}],
        "environment_map_array": [{"parallax": 5, "layout": true, "tint": [1, 2]}],
        "animation_array": [{"type": 3, "uuid": -1, "frame_array": [{"time_stamp": "0", "rotation": [0, 0, 0, "1"]}]}],
        "light_field_array": [{"type": [], "uri": "f.ply", "scale": {}}]
    })", scene));
    // The lines follow the order in which the reader asks for its fields, not the order of the
    // file: "uuid" comes before "name" here although the document has them the other way round.
    // Reordering the reads in the parser changes this list.
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              wrong("", "asset_root_path", "5"),
                              wrong("instance_array[0]", "uuid", "\"7\""),
                              wrong("instance_array[0]", "name", "5"),
                              wrong("instance_array[0]", "position", "[\"a\",1,2]"),
                              wrong("instance_array[0]", "rotation", "[0,0,0]"),
                              wrong("instance_array[0]", "scale", "[1,2,3,4]"),
                              wrong("instance_array[0]", "smooth", "1"),
                              wrong("instance_array[0]", "material_override", "5"),
                              // The colour and its alpha are read and said each on its own.
                              wrong("instance_array[1].material_override", "albedo_color", "[1,\"0\",0]"),
                              wrong("instance_array[2].material_override", "opacity", "\"1\""),
                              wrong("instance_array[3].material_override", "albedo_color", "\"red\""),
                              wrong("instance_array[3].material_override", "opacity", "null"),
                              wrong("camera_array[0]", "resolution", "[1.5,2]"),
                              wrong("camera_array[1]", "resolution", "[-1,2]"),
                              wrong("camera_array[2]", "resolution", "[4294967296,2]"),
                              wrong("camera_array[3]", "spp", "4.0"),
                              wrong("camera_array[4]", "spp", "-4"),
                              wrong("camera_array[5]", "spp", "4294967296"),
                              wrong("camera_array[6]", "near_plane", "\"1\""),
                              wrong("light_array[0]", "range", "null"),
                              wrong("light_array[0]", "color", "[\"r\",\"g\",\"b\"]"),
                              wrong("light_array[0]", "unit", "3"),
                              wrong("environment_map_array[0]", "tint", "[1,2]"),
                              wrong("environment_map_array[0]", "parallax", "5"),
                              wrong("environment_map_array[0]", "layout", "true"),
                              wrong("animation_array[0]", "uuid", "-1"),
                              wrong("animation_array[0]", "type", "3"),
                              wrong("animation_array[0].frame_array[0]", "time_stamp", "\"0\""),
                              wrong("animation_array[0].frame_array[0]", "rotation", "[0,0,0,\"1\"]"),
                              wrong("light_field_array[0]", "type", "[]"),
                              wrong("light_field_array[0]", "scale", "{}"),
                          }));
    EXPECT_EQ(scene.rootFolder, 0u);
    // No record is lost: a value of the wrong kind costs its field only, and the arrays keep all
    // the elements of the file.
    ASSERT_EQ(counts(scene), (std::vector<uint32_t>{4, 1, 7, 1, 1, 1}));
    // A default instance with just the URI set. The byte comparison with it also shows that a new
    // instance is a mesh and that none of the refused values left a trace.
    InstanceAsset wantInstance;
    wantInstance.data.mesh.uri = intern_string("m.obj");
    EXPECT_EQ(bytes_of(scene.instanceArray[0]), bytes_of(wantInstance));
    // Colour and alpha are independent. Instance 1 has a bad colour and a good opacity, giving
    // white with alpha 0.5; instance 2 has a good colour and a bad opacity, giving 0.5 grey with
    // the default alpha 1.
    const float4 wantColors[] = {{1.0f, 1.0f, 1.0f, 0.5f}, {0.5f, 0.5f, 0.5f, 1.0f}};
    for (uint32_t i = 1; i < 3; ++i) {
        InstanceAsset want = wantInstance;
        want.matOverride.albedoColor = wantColors[i - 1];
        // One good value of the pair is enough to set the bit, in either combination.
        want.matOverride.set_properties(EMaterialProperty::AlbedoColor);
        EXPECT_EQ(bytes_of(scene.instanceArray[i]), bytes_of(want)) << i;
    }
    // Both values were bad, so not even the AlbedoColor bit is set. A bit without a value would
    // make the default white override the mesh's own colour.
    EXPECT_EQ(bytes_of(scene.instanceArray[3]), bytes_of(wantInstance));
    for (const CameraAsset& camera : scene.cameraArray) EXPECT_EQ(bytes_of(camera), bytes_of(CameraAsset()));
    LightAsset wantLight;
    wantLight.type = ELightType::Point;
    // Kind is the one field this light took; range, colour and unit all kept their defaults.
    // Inside a record a null is of the wrong kind and is reported, unlike a null in place of a
    // whole array.
    EXPECT_EQ(bytes_of(scene.lightArray[0]), bytes_of(wantLight));
    EXPECT_EQ(bytes_of(scene.envMapArray[0]), bytes_of(EnvironmentMapAsset()));
    EXPECT_EQ(scene.animationArray[0].uuid, kNoUuid);
    EXPECT_EQ(scene.animationArray[0].type, kNoAnimationType);
    // The frame is kept although both its values were refused, so the number of frames still
    // matches the file.
    ASSERT_EQ(scene.animationArray[0].frameArray.size(), 1u);
    EXPECT_EQ(bytes_of(scene.animationArray[0].frameArray[0]), bytes_of(FrameAsset()));
    LightFieldAsset wantField;
    wantField.uri = intern_string("f.ply");
    EXPECT_EQ(bytes_of(scene.lightFieldArray[0]), bytes_of(wantField));
}

// A generated file with one mistake in every element said it once per element: 100,000 instances
// wrote 200,001 lines. Each kind of report (the same array, object, key and text) is said in full
// three times per read, then once with how many more there were and where the last was; kinds
// beyond 32 are said in full 32 times in all, then counted on one line.
TEST_F(SceneJson, reports_of_one_kind_are_said_three_times_then_counted) {
    const std::string w = "[WARNING][SceneParser] JSON text: ";
    // Joins n generated elements with commas, without one at the end, since a trailing comma would
    // make the document invalid.
    auto elements = [](uint32_t n, const std::function<std::string(uint32_t)>& element) {
        std::string out;
        for (uint32_t i = 0; i < n; ++i) out += (i > 0 ? "," : "") + element(i);
        return out;
    };
    // The part of an instance that is correct, so that each test document contains exactly the
    // mistakes it adds itself.
    const std::string ball = R"("instance_type":"primitive","primitive_type":"sphere")";
    const std::string normal = "\"normal_mode\": \"flipp\" names no normal mode: read as \"flip\".";
    const std::string opacity = "\"opacity_type\": \"opaqe\" names no opacity type: ignored.";
    auto override_at = [&](uint32_t i, const std::string& said) {
        return w + "instance_array[" + std::to_string(i) + "].material_override: " + said;
    };
    struct Case {
        const char* name;
        std::string json;
        std::vector<std::string> lines;
    };
    std::vector<Case> cases;
    {
        // Two mistakes in each of ten elements.
        Case c{"systematic", "{\"instance_array\":[" + elements(10, [&](uint32_t) {
                   return "{" + ball + R"(,"material_override":{"normal_mode":"flipp","opacity_type":"opaqe"}})";
               }) + "]}", {}};
        // Three rounds in full, with two kinds in each. Opacity comes before the normal mode
        // because the reader asks for it first, although the document has them the other way
        // round. The two kinds are counted separately and do not use up each other's three lines.
        for (uint32_t i = 0; i < 3; ++i) {
            c.lines.push_back(override_at(i, opacity));
            c.lines.push_back(override_at(i, normal));
        }
        // Ten elements less the three said in full leave seven, and the last of them is index 9.
        // The summaries are logged at the end of the read, in the order in which the kinds first
        // appeared.
        c.lines.push_back(w + "instance_array: the same report 7 more times, the last at "
                              "instance_array[9].material_override: " + opacity);
        c.lines.push_back(w + "instance_array: the same report 7 more times, the last at "
                              "instance_array[9].material_override: " + normal);
        cases.push_back(c);
    }
    {
        // Another text is another kind; so is the same text in another array.
        Case c{"texts-and-arrays", "{\"camera_array\":[" + elements(5, [](uint32_t i) {
                   return std::string(R"({"anti_aliasing":")") + (i % 2 == 0 ? "fxa" : "smaaa") + "\"}";
               }) + "],\"environment_map_array\":[" + elements(4, [](uint32_t) { return R"({"parallax":"fxa"})"; }) +
               "]}", {}};
        // Even elements say "fxa" (0, 2 and 4: three times), odd ones "smaaa" (1 and 3: twice).
        // Neither passes three, so all five are said in full, which would fail if the count went
        // by key alone.
        auto aa = [&](uint32_t i) {
            const char* text = i % 2 == 0 ? "fxa" : "smaaa";
            return w + "camera_array[" + std::to_string(i) + "]: \"anti_aliasing\": \"" + text +
                   "\" names no anti-aliasing type: read as \"none\".";
        };
        // The same text "fxa" under another key in another array starts a new count: four elements
        // give three full lines and a summary of one.
        auto parallax = [&](uint32_t i) {
            return w + "environment_map_array[" + std::to_string(i) + "]: \"parallax\": \"fxa\" names no parallax "
                       "mode: read as \"none\".";
        };
        c.lines = {aa(0), aa(1), aa(2), aa(3), aa(4), parallax(0), parallax(1), parallax(2),
                   w + "environment_map_array: the same report 1 more time, the last at environment_map_array[3]: "
                       "\"parallax\": \"fxa\" names no parallax mode: read as \"none\"."};
        cases.push_back(c);
    }
    {
        // The frames of each animation are an array of their own.
        Case c{"frames", R"({"animation_array":[{"frame_array":[1,2,3,4,5]},{"frame_array":[1,2,3,4]}]})", {}};
        const std::string frame = "not an object: a default frame.";
        // The first animation has five bad frames and the second four, each counted on its own: 3
        // in full and 2 more, then 3 in full and 1 more. The full lines of both come before either
        // summary, since the summaries wait for the end of the read.
        for (uint32_t a = 0; a < 2; ++a) {
            const std::string array = "animation_array[" + std::to_string(a) + "].frame_array";
            for (uint32_t f = 0; f < 3; ++f) c.lines.push_back(w + array + "[" + std::to_string(f) + "]: " + frame);
        }
        c.lines.push_back(w + "animation_array[0].frame_array: the same report 2 more times, the last at "
                              "animation_array[0].frame_array[4]: " + frame);
        c.lines.push_back(w + "animation_array[1].frame_array: the same report 1 more time, the last at "
                              "animation_array[1].frame_array[3]: " + frame);
        cases.push_back(c);
    }
    {
        // Three are said as they are; a key repeated in the root is one kind too.
        Case c{"three-and-root", "{\"x\":1,\"x\":2,\"x\":3,\"x\":4,\"instance_array\":[" +
                                     elements(3, [&](uint32_t) { return "{" + ball + R"(,"sclae":1})"; }) + "]}", {}};
        // The repeated key "x" stands four times in the root, so one report is left over for the
        // summary. The misspelt "sclae" occurs exactly three times and gets no summary.
        for (uint32_t i = 0; i < 3; ++i) c.lines.push_back(w + "unknown key \"x\" ignored.");
        for (uint32_t i = 0; i < 3; ++i)
            c.lines.push_back(w + "instance_array[" + std::to_string(i) + "]: unknown key \"sclae\" ignored.");
        // A root key belongs to no array, so its summary has neither an array name in front nor a
        // place for the last occurrence.
        c.lines.push_back(w + "the same report 1 more time: unknown key \"x\" ignored.");
        cases.push_back(c);
    }
    {
        // 70 kinds: 32 tracked, 32 more said in full, 6 counted.
        Case c{"many-kinds", "{\"instance_array\":[" + elements(70, [&](uint32_t i) {
                   return "{" + ball + ",\"k" + std::to_string(i) + "\":1}";
               }) + "]}", {}};
        // Each element has a key of its own, so each is a new kind. Elements 0 to 63 are said in
        // full, and the remaining 70 - 64 = 6 appear only as a number, without places.
        for (uint32_t i = 0; i < 64; ++i) {
            c.lines.push_back(w + "instance_array[" + std::to_string(i) + "]: unknown key \"k" + std::to_string(i) +
                              "\" ignored.");
        }
        c.lines.push_back(w + "6 more reports of other kinds not shown.");
        cases.push_back(c);
    }
    CaptureLogger log;
    // The tallies belong to one read. If they carried over, the kinds of the earlier cases would
    // already fill part of the limit when the 70 kinds are read.
    for (const Case& c : cases) {
        SceneAsset scene(heap());
        EXPECT_TRUE(read(c.json, scene)) << c.name;
        EXPECT_EQ(log.take(), c.lines) << c.name;
    }
}

// Reading into a scene that already has content treats the arrays in two ways: instances, lights,
// cameras and environment maps are added at the end, while animations and light fields are resized
// to the file's count and read over what is there.
TEST_F(SceneJson, import_appends_four_arrays_and_overwrites_animations_and_light_fields) {
    SceneAsset scene(heap());
    scene.cameraArray.resize(1);
    scene.cameraArray[0].uuid = 100;
    // More animations and more frames than the file has, so the test sees the arrays shrink; the
    // marked values in animation 0 and its frame 1 show what is kept within the records that
    // remain.
    scene.animationArray.resize(3);
    scene.animationArray[0].uuid = 200;
    scene.animationArray[0].targetUUID = 201;
    scene.animationArray[0].frameArray.resize(4);
    scene.animationArray[0].frameArray[1].timeStamp = 9.0f;
    scene.animationArray[0].frameArray[1].transform.position = float3{5.0f, 5.0f, 5.0f};
    const std::string file = R"({
        "instance_array": [{"instance_type": "primitive", "primitive_type": "plane"}],
        "camera_array": [{"uuid": 1}, {"uuid": 2}],
        "light_array": [{"type": "point"}],
        "environment_map_array": [{"uuid": 3}],
        "animation_array": [{"uuid": 5, "frame_array": [{"time_stamp": 1}, {"position": [1, 2, 3]}]}],
        "light_field_array": [{"uri": "a.ply"}]
    })";
    ASSERT_TRUE(read(file, scene));
    // One existing camera and two from the file make 3; the three animations shrink to the file's
    // one.
    ASSERT_EQ(counts(scene), (std::vector<uint32_t>{1, 1, 3, 1, 1, 1}));
    // The existing camera stays in front, and the file's cameras follow in their order at indices
    // 1 and 2.
    EXPECT_EQ(scene.cameraArray[0].uuid, 100u);
    EXPECT_EQ(scene.cameraArray[2].uuid, 2u);
    // The first existing animation, overwritten by the file's keys only.
    const AnimationAsset& track = scene.animationArray[0];
    EXPECT_EQ(track.uuid, 5u);
    // The file gives this animation no target, so the old one stays. The same merging holds for
    // the frames below.
    EXPECT_EQ(track.targetUUID, 201u);
    ASSERT_EQ(track.frameArray.size(), 2u);
    EXPECT_EQ(track.frameArray[0].timeStamp, 1.0f);
    // The file's second frame states only a position: the time stamp 9 of the old frame remains,
    // while its position 5, 5, 5 is replaced.
    EXPECT_EQ(track.frameArray[1].timeStamp, 9.0f);
    EXPECT_EQ(bytes_of(track.frameArray[1].transform.position), bytes_of(float3{1.0f, 2.0f, 3.0f}));

    // The same file again: the four appended arrays double, the other two keep the file's count.
    ASSERT_TRUE(read(file, scene));
    // Instances, lights and environment maps go from 1 to 2 and cameras from 3 to 5, since only
    // the file's two cameras are added again.
    EXPECT_EQ(counts(scene), (std::vector<uint32_t>{2, 2, 5, 2, 1, 1}));
}

// Ids must pass through as unsigned 64-bit integers. A detour through double would lose the low
// bits of the largest values, and a signed type would fail from 2^63 on.
TEST_F(SceneJson, ids_span_the_full_u64_range) {
    struct Case {
        const char* value;
        uint64_t uuid;
    };
    // The accepted values are 0, 2^64 - 1 and 2^63, the first one beyond the signed range. One
    // more than the maximum, a negative number and anything written with a fraction or an exponent
    // are refused, even 5.0 and 1e3, whose values are whole.
    const Case cases[] = {
        {"0", 0},
        {"18446744073709551615", 0xFFFFFFFFFFFFFFFFull},
        {"9223372036854775808", 0x8000000000000000ull},
        {"18446744073709551616", kNoUuid - 1},  // beyond u64: not taken
        {"-1", kNoUuid - 1},
        {"5.0", kNoUuid - 1},
        {"1e3", kNoUuid - 1},
    };
    for (const Case& c : cases) {
        SceneAsset scene(heap());
        // The marker is kNoUuid - 1 and not kNoUuid, so a refused id that was reset to the default
        // would be noticed.
        scene.animationArray.resize(1);  // read over by the file's element: a refused id keeps this one
        scene.animationArray[0].targetUUID = kNoUuid - 1;
        std::string json = std::string(R"({"animation_array":[{"target_uuid":)") + c.value + "}]}";
        ASSERT_TRUE(read(json, scene)) << json;
        EXPECT_EQ(scene.animationArray[0].targetUUID, c.uuid) << json;
    }
    SceneAsset scene(heap());
    scene.lightFieldArray.resize(2);
    scene.lightFieldArray[0].uuid = 0;
    scene.lightFieldArray[1].uuid = 0xFFFFFFFFFFFFFFFFull;
    std::string text = write(scene, false);
    // The comma belongs to the search text: it makes sure that the number ends there and is not
    // merely the start of a longer one. The second search shows that the largest id is written
    // with all its digits.
    EXPECT_NE(text.find("\"uuid\":0,"), std::string::npos);
    EXPECT_NE(text.find("\"uuid\":18446744073709551615,"), std::string::npos);
}

TEST_F(SceneJson, escaped_strings_read_back_as_utf8) {
    SceneAsset scene(heap());
    ASSERT_TRUE(read(R"({"asset_root_path":"a\"b\\c\/d\n\u00e9\ud83d\ude00\t"})", scene));
    EXPECT_STREQ(lookup_string(scene.rootFolder), "a\"b\\c/d\n\xC3\xA9\xF0\x9F\x98\x80\t");
    // The writer escapes what JSON requires and writes other UTF-8 as it is.
    std::string text = write(scene, false);
    EXPECT_NE(text.find(R"("asset_root_path":"a\"b\\c/d\né😀\t")"), std::string::npos) << text;
    CaptureLogger log;
    // The first half of a surrogate pair without its second half names no character, so the whole
    // document is refused instead of putting broken UTF-8 into the string table.
    EXPECT_FALSE(read(R"({"a":"\ud83d"})", scene));
    EXPECT_EQ(log.take(), std::vector<std::string>{"[ERROR][SceneAsset] Error while parsing the json data: "
                                                   "The surrogate pair in string is invalid."});
}

// The parser gets a pointer and a length and must keep to them: no terminating NUL is needed, and
// nothing behind the end may be touched. Marks at the start, NULs inside, a protected page and
// exact-size allocations each check a part of that.
TEST_F(SceneJson, input_is_bounded_by_the_span) {
    CaptureLogger log;
    const std::string body = R"({"camera_array":[{"uuid":4}]})";
    // A byte-order mark is skipped.
    SceneAsset withBom(heap());
    EXPECT_TRUE(read("\xEF\xBB\xBF" + body, withBom));
    EXPECT_EQ(withBom.cameraArray.size(), 1u);
    // A NUL inside the span ends the input: trailing bytes after it are never looked at.
    SceneAsset withNul(heap());
    // The length 9 keeps the leading NUL in the string; without it the constructor would stop at
    // once and append nothing.
    EXPECT_TRUE(read(body + std::string("\0{garbage", 9), withNul));
    EXPECT_EQ(withNul.cameraArray.size(), 1u);
    std::string cut = body;
    // Index 10 falls inside the key "camera_array", so the input ends in the middle of a string
    // and cannot be a complete document.
    cut[10] = '\0';
    SceneAsset cutScene(heap());
    EXPECT_FALSE(read(cut, cutScene));
    // Of the three reads so far only the cut one may have logged anything.
    EXPECT_EQ(log.take().size(), 1u);

    // A text that ends exactly at the end of a readable page, followed by a page that cannot be
    // read: any read past the span faults.
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    // Two neighbouring pages, so that the second can be made unreadable while the first holds the
    // text.
    char* pages = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
    // One complete document and three that break off where a parser is tempted to look ahead:
    // before the last brace, within a number, which ends only when another character is seen, and
    // right after the opening brace.
    for (const std::string& text : {body, body.substr(0, body.size() - 1), std::string("{\"a\":12"), std::string("{")}) {
        // Placed so that the last byte of the text is the last byte of the readable page.
        char* start = pages + page - text.size();
        std::memcpy(start, text.data(), text.size());
        SceneAsset scene(heap());
        EXPECT_EQ(parse_scene_asset_json(TextSpan{start, text.size()}, scene), text == body);
    }
    munmap(pages, 2 * page);
    // Throws away the errors of the three broken texts, so that the count at the end covers the
    // truncations alone.
    log.take();

    // Every truncation of the golden file, each in an allocation of its exact size, fails and
    // leaves the scene untouched.
    SceneAsset golden(heap());
    fill_golden_scene(golden);
    std::string full = write(golden);
    // Runs from the empty text up to the document without its last character. The written text
    // ends with its closing brace and no line break, so each of these prefixes is incomplete and
    // must fail.
    for (size_t n = 0; n < full.size(); ++n) {
        // An allocation with no spare room, so that a memory checker sees a read of even one byte
        // too many.
        std::vector<char> prefix(full.begin(), full.begin() + n);
        SceneAsset scene(heap());
        EXPECT_FALSE(parse_scene_asset_json(TextSpan{prefix.data(), n}, scene)) << n;
        EXPECT_EQ(counts(scene), std::vector<uint32_t>(6, 0)) << n;
        EXPECT_EQ(scene.version, kSceneVersionUnset);
        EXPECT_EQ(scene.rootFolder, 0u);
    }
    // Exactly one error for each truncation: none fails in silence and none reports twice.
    EXPECT_EQ(log.take().size(), full.size());
}

// Scratch memory is a fast path and not a limit. The same large document is read once with a tiny
// allocator handed in, and once with the thread's own allocator almost used up.
TEST_F(SceneJson, documents_beyond_the_scratch_capacity_load_and_save) {
    SceneAsset scene(heap());
    fill_golden_scene(scene);
    // Repeat the golden records until the document is many times the scratch given below.
    SceneAsset big(heap());
    for (int i = 0; i < 40; ++i) {
        for (const InstanceAsset& instance : scene.instanceArray) big.instanceArray.push_back(instance);
    }
    big.animationArray = scene.animationArray;
    // Most of the text comes from these 2000 frames; those added by the resize hold default
    // values.
    big.animationArray[0].frameArray.resize(2000);
    std::string text = write(big, false);

    // A scratch allocator of 4 KiB: the document spills to the heap and is read all the same.
    CaptureLogger log;
    // Backed by the test heap. It goes to parse_scene_asset_document, which takes the allocator as
    // an argument, so the thread's own scratch memory is not what limits this parse.
    LinearAllocator tiny(heap(), 4096);
    SceneAsset back(heap());
    ASSERT_TRUE(parse_scene_asset_document(span_of(text), back, tiny));
    SceneAsset want(big);
    apply_read_back_rules(want);
    expect_same_scene(back, want);

    // The thread's own scratch allocator, already nearly full: reading and writing both work and
    // running out of scratch is not reported as a failure.
    {
        ScratchScope outer;
        LinearAllocator& scratch = *memory_globals::scratch_allocator();
        // Leaves 2048 bytes free. The amount depends on the current offset, so it has to be worked
        // out after the scope is opened.
        uint32_t fill = scratch.capacity() - scratch.offset() - 2048;
        // Alignment 1 adds no padding, so exactly the computed number of bytes is taken.
        ASSERT_NE(scratch.allocate(fill, 1), nullptr);
        uint32_t before = scratch.offset();
        SceneAsset again(heap());
        ASSERT_TRUE(parse_scene_asset_json(span_of(text), again));
        // Compared with the offset taken just above, because the block allocated here is still in
        // use; the parse has to return to that point, no further and no less.
        EXPECT_EQ(scratch.offset(), before);
        expect_same_scene(again, want);
        // Written as a plain comparison so that a failure does not print two very large texts.
        EXPECT_TRUE(write(again, false) == write(back, false));
    }
    // Covers both parses and the writes after the log was opened: moving on to the heap must not
    // be reported.
    EXPECT_TRUE(log.empty());
}

// JSON has no form for NaN or infinity, so the writer refuses the whole scene instead of putting
// out a text that its own reader would reject. Each case spoils one number in a different kind of
// record and checks the key in the log and the full path in the refusal.
TEST_F(SceneJson, non_finite_numbers_refuse_the_write) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        // Changes a single number of the golden scene. The record indices used in the table rely
        // on that scene having these records with these kinds, such as a spot light at index 2.
        void (*spoil)(SceneAsset&, float);
        float value;
        // The key as the file has it, which can differ from the field: an infinite albedoColor.w
        // is reported as "opacity". The path below adds the place, with a component index for
        // vectors, so position.y becomes position[1].
        const char* key;
        const char* path;
    };
    const Case cases[] = {
        {[](SceneAsset& s, float v) { s.instanceArray[0].position.y = v; }, nan, "position",
         "instance_array[0].position[1]"},
        {[](SceneAsset& s, float v) { s.instanceArray[2].matOverride.albedoColor.w = v; }, inf, "opacity",
         "instance_array[2].material_override.opacity"},
        {[](SceneAsset& s, float v) { s.cameraArray[0].farPlane = v; }, inf, "far_plane", "camera_array[0].far_plane"},
        {[](SceneAsset& s, float v) { s.lightArray[2].data.spot.outerAngle = v; }, -inf, "outer_cone_angle",
         "light_array[2].outer_cone_angle"},
        {[](SceneAsset& s, float v) { s.envMapArray[1].parallaxBox.extent.z = v; }, nan, "parallax_box_extent",
         "environment_map_array[1].parallax_box_extent[2]"},
        {[](SceneAsset& s, float v) { s.animationArray[0].frameArray[2].timeStamp = v; }, nan, "time_stamp",
         "animation_array[0].frame_array[2].time_stamp"},
        {[](SceneAsset& s, float v) { s.lightFieldArray[1].tint.x = v; }, -nan, "tint", "light_field_array[1].tint[0]"},
    };
    CaptureLogger log;
    for (const Case& c : cases) {
        // Both output forms have to refuse, and in the same words.
        for (bool pretty : {true, false}) {
            SceneAsset scene(heap());
            fill_golden_scene(scene);
            c.spoil(scene, c.value);
            // Starts with old content, so the length check shows that a refused write clears the
            // text. A caller that overlooked the result would otherwise save the previous one.
            String out(heap(), "previous text");
            SceneWriteRefusal refusal{};
            EXPECT_FALSE(write_scene_asset_json(scene, out, pretty, &refusal)) << c.key;
            EXPECT_EQ(out.length(), 0u) << c.key;
            EXPECT_STREQ(refusal.path, c.path);
            EXPECT_TRUE(log.only(std::string("[ERROR][SceneAsset] Error while writing the json data: \"") + c.key +
                                 "\" is not a finite number."))
                << c.key;
        }
    }
    // Only the first refused number is named; a scene that writes leaves no place behind.
    SceneAsset scene(heap());
    fill_golden_scene(scene);
    // The light field is spoilt first but written last. The path names the instance, so "first"
    // means the order of the document.
    scene.lightFieldArray[0].scale.z = nan;
    scene.instanceArray[1].scale.x = inf;
    String out(heap());
    SceneWriteRefusal refusal{};
    EXPECT_FALSE(write_scene_asset_json(scene, out, true, &refusal));
    EXPECT_STREQ(refusal.path, "instance_array[1].scale[0]");
    log.take();
    // Repairs both numbers and uses the same `refusal` again; it still holds the old path, which a
    // successful write has to clear.
    scene.lightFieldArray[0].scale.z = 1.0f;
    scene.instanceArray[1].scale.x = 1.0f;
    EXPECT_TRUE(write_scene_asset_json(scene, out, true, &refusal));
    EXPECT_STREQ(refusal.path, "");
}

// The depth limit is checked on both sides: one level too many is refused before anything in the
// scene changes, and the limit itself is still read.
TEST_F(SceneJson, a_document_nested_too_deep_is_refused_and_changes_nothing) {
    CaptureLogger log;
    SceneAsset scene(heap());
    fill_golden_scene(scene);
    // The text of the scene serves as a snapshot. Comparing it after each read shows that neither
    // records nor values have changed.
    const std::string before = write(scene);
    // 200,000 levels (about 400 KB) used to exhaust the stack; the bound stops the parse first.
    for (uint32_t depth : {kJsonMaxDepth + 1, 200000u}) {
        // The nesting sits inside a known array, so it is the parse that has to stop; the reader
        // of the records would never go that deep.
        EXPECT_FALSE(read(nested_json("instance_array", depth), scene)) << depth;
        EXPECT_TRUE(log.only(std::string("[ERROR][SceneAsset] Error while parsing the json data: ") +
                             kJsonTooDeepMessage))
            << depth;
        EXPECT_EQ(write(scene), before) << depth;
    }
    // Just at the bound the document is read: the nested arrays are elements that are not objects.
    EXPECT_TRUE(read(nested_json("instance_array", kJsonMaxDepth), scene));
    EXPECT_TRUE(log.only("[WARNING][SceneParser] JSON text: instance_array[0]: skipped: not an object."));
    // At the limit the read succeeds, but its one element is no object and adds nothing, so the
    // scene still writes the same text.
    EXPECT_EQ(write(scene), before);
}

// Scratch allocators belong to a thread and have to be registered. A parse on a thread that never
// did so must return false with a message, even for a document as small as an empty object.
TEST_F(SceneJson, a_thread_without_scratch_memory_is_refused) {
    CaptureLogger log;
    SceneAsset scene(heap());
    // Starts as true, so that the false below can only come from the parser's result.
    bool ok = true;
    // The join comes before `ok` and the log are looked at, so the two threads never use them at
    // the same time, and the captured locals outlive the thread.
    std::thread([&] { ok = parse_scene_asset_json(text_span("{}"), scene); }).join();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(log.only(assert_line("ScratchScope: the calling thread has no scratch allocator "
                                     "(memory_globals::register_thread was not called).")));
}
