/*
 * Checks compiled shader libraries against contracts that list, for each pipeline, its shader
 * indices, the resource names bound to it and, for some, a workgroup size. The checkers return the
 * number of faults and log a line for each, so the tests compare both the count and the captured
 * text. The test library is held against the table here and the shipped one against the engine's
 * own table, first intact and then with faults put in on purpose. The last tests need no library:
 * they feed text to the manifest parser and a fixture's words to the conventions checker.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "gpu/shader_contract.h"
#include "support/capture_logger.h"
#include "support/test_shaders.h"
#include "tools/shader_conventions.h"
#include "tools/shader_manifest.h"

using namespace qel;
using namespace qel::shader_tools;
using qel::test::assert_line;
using qel::test::CaptureLogger;

namespace {

// What the backend's tests bind on each test pipeline: the same names the tests pass.
const char* const kBindingsNames[] = {"_TestCB", "_InputBuffer", "_OutputBuffer", "_BindlessTextures",
                                      "_PointSampler", "_FixedTextures"};
const char* const kTriangleNames[] = {"_Vertices", "_DrawCB"};
const char* const kRayQueryNames[] = {"_RayCB", "_Scene", "_HitDistances"};
const char* const kTraceNames[] = {"_Scene", "_Output"};
const char* const kFillNames[] = {"_Pixels"};
const char* const kTransformNames[] = {"_Words"};
const char* const kRecordNames[] = {"_RecordsIn", "_RecordsOut", "_FieldWords"};
const char* const kGrownSetsNames[] = {"_OutputBuffer", "_TablesA", "_TablesB"};
const char* const kRowsNames[] = {"_Visits"};
const char* const kBareRaysNames[] = {"_BareRaysCB",    "_RTAS",         "_CameraBuffer", "_VertexBuffer", "_MeshletBuffer",
                                      "_InstanceBuffer", "_EntityBuffer", "_RayCountsRW",  "_SinkRW"};

// Each row gives a name, the shader indices and their count, the bound names and their count, and
// in some rows a workgroup size. The counts are written by hand and must follow the arrays: one
// too high reads past the names, and one too low makes a declared name look unbound.
const ShaderContract kTestContracts[] = {
    {"bindings test", {test::kBindingsCompute}, 1, kBindingsNames, 6},
    {"triangle test", {test::kTriangleVertex, test::kTriangleFragment}, 2, kTriangleNames, 2},
    {"ray query test", {test::kRayQueryCompute}, 1, kRayQueryNames, 3},
    {"ray query instance test", {test::kRayQueryInstanceCompute}, 1, kRayQueryNames, 3},
    {"trace test", {test::kTraceRayGen, test::kTraceMiss, test::kTraceClosestHit}, 3, kTraceNames, 2},
    {"transform test", {test::kTransformCompute}, 1, kTransformNames, 1},
    {"record round trip 0", {test::kFirstRecordRoundTrip + 0}, 1, kRecordNames, 3, {1, 1, 1}},
    {"record round trip 1", {test::kFirstRecordRoundTrip + 1}, 1, kRecordNames, 3, {1, 1, 1}},
    {"record round trip 2", {test::kFirstRecordRoundTrip + 2}, 1, kRecordNames, 3, {1, 1, 1}},
    {"record round trip 3", {test::kFirstRecordRoundTrip + 3}, 1, kRecordNames, 3, {1, 1, 1}},
    {"record round trip 4", {test::kFirstRecordRoundTrip + 4}, 1, kRecordNames, 3, {1, 1, 1}},
    {"record round trip 5", {test::kFirstRecordRoundTrip + 5}, 1, kRecordNames, 3, {1, 1, 1}},
    {"record round trip 6", {test::kFirstRecordRoundTrip + 6}, 1, kRecordNames, 3, {1, 1, 1}},
    {"record round trip 7", {test::kFirstRecordRoundTrip + 7}, 1, kRecordNames, 3, {1, 1, 1}},
    {"record round trip 8", {test::kFirstRecordRoundTrip + 8}, 1, kRecordNames, 3, {1, 1, 1}},
    {"grown sets test", {test::kGrownSetsCompute}, 1, kGrownSetsNames, 3, {1, 1, 1}},
    {"bare rays, fast", {test::kBareRaysFastCompute}, 1, kBareRaysNames, 9},
    {"bare rays, reference", {test::kBareRaysRefCompute}, 1, kBareRaysNames, 9},
    {"rows test", {test::kRowsCompute}, 1, kRowsNames, 1},
    {"fill test", {test::kFillCompute}, 1, kFillNames, 1},  // last: the coverage test leaves it out
};

// The base fixture supplies library() with the test shaders and the allocator. This class adds the
// shipped library, which a test loads only if it asks for it.
class ShaderContractTest : public test::TestShaderLibraryFixture {
protected:
    // The shipped library, loaded once per test.
    ShaderLibrary& engine_library() {
        // A second call in the same test would replace the library and leave the first reference
        // dangling, so callers keep the reference they got. The path has to be set before load(),
        // which looks for the file there.
        mEngine = std::make_unique<ShaderLibrary>(allocator());
        mEngine->set_resources_path(QEL_ASSETS_DIR);
        mEngine->load();
        return *mEngine;
    }
    void TearDown() override {
        // The library was built on the fixture's allocator, so it is destroyed before the base
        // class tears down.
        mEngine.reset();
        test::TestShaderLibraryFixture::TearDown();
    }
    std::unique_ptr<ShaderLibrary> mEngine;
};

// Reads the whole file as 32-bit words in the host's byte order. Bytes after the last whole word
// are dropped, so 10 bytes give 2 words. A file that can't be opened gives an empty vector and no
// error, which the caller has to check for.
std::vector<uint32_t> read_words(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

}  // namespace

// The two checks look in opposite directions: the first goes from each contract to its shaders,
// the second from the library's shaders back to the contracts. A new test shader without a row in
// the table therefore fails the second one.
TEST_F(ShaderContractTest, test_library_keeps_its_contracts) {
    CaptureLogger log;
    EXPECT_EQ(check_shader_contracts(library(), kTestContracts, std::size(kTestContracts)), 0u);
    EXPECT_EQ(check_shader_coverage(library(), kTestContracts, std::size(kTestContracts)), 0u);
    EXPECT_TRUE(log.empty());
}

TEST_F(ShaderContractTest, engine_library_keeps_its_contracts) {
    CaptureLogger log;
    ShaderLibrary& engine = engine_library();
    uint32_t count = 0;
    const ShaderContract* contracts = engine_shader_contracts(count);
    EXPECT_EQ(check_shader_contracts(engine, contracts, count), 0u);
    EXPECT_EQ(check_shader_coverage(engine, contracts, count), 0u);
    EXPECT_TRUE(log.empty());
    // Key 0 marks an empty slot, so an index outside the engine's set must not hold a shader in
    // the shipped library.
    for (uint32_t index = 0; index < kShaderCount; ++index) {
        if (!is_engine_shader_index(index)) {
            EXPECT_EQ(engine.index_table()[index], 0u) << index;
        }
    }
    // The renderer's 106 programs: 0, 8-97, 101-109, 112-117. Each is in a contract of its
    // kind (checked above), so each holds a program of the right stage.
    uint32_t renderer = 0;
    for (uint32_t index = 0; index < kShaderCount; ++index) {
        const bool used = index == 0 || (index >= 8 && index <= 97) || (index >= 101 && index <= 109) ||
                          (index >= 112 && index <= 117);
        if (!used) continue;
        ++renderer;
        EXPECT_NE(engine.index_table()[index], 0u) << index;
        EXPECT_TRUE(is_engine_shader_index(index)) << index;
    }
    // The ranges add up as 1 + 90 + 9 + 6 = 106. Counting them again here means that a change to
    // the ranges above fails unless this total is changed with them.
    EXPECT_EQ(renderer, 106u);
}

TEST_F(ShaderContractTest, engine_contract_faults_are_reported) {
    CaptureLogger log;
    ShaderLibrary& engine = engine_library();
    uint32_t count = 0;
    const ShaderContract* contracts = engine_shader_contracts(count);
    ASSERT_GT(count, 0u);
    // This copies the structs but not the name arrays, whose pointers still lead to the engine's
    // own lists. A list must be copied too before a name in it is changed.
    std::vector<ShaderContract> copy(contracts, contracts + count);

    // The signal program's list with the tile list spelt as elsewhere, not as the pass binds it.
    std::vector<const char*> names;
    ShaderContract* signal = nullptr;
    for (ShaderContract& c : copy) {
        if (std::strcmp(c.mPipeline, "fast path tracer: signal") == 0) signal = &c;
    }
    ASSERT_NE(signal, nullptr);
    // The contract will point into this vector's storage, so it must outlive the check and must
    // not grow once mBound is set.
    names.assign(signal->mBound, signal->mBound + signal->mBoundCount);
    for (const char*& name : names) {
        // One changed name makes two faults: the new name is bound but not declared, and the old
        // one is declared but no longer bound.
        if (std::strcmp(name, "_TileBuffeRW") == 0) name = "_TileBufferRW";
    }
    signal->mBound = names.data();
    // A workgroup the dispatches would get wrong, and a compute index in a graphics pair.
    copy[0].mWorkgroup[0] = 16;
    const char* const wrongNames[] = {"_ClassificationBufferRW", "_IndDrawBuffRW", "_ColorTexture"};
    // The names are ones these two shaders do declare, so the stage of index 28 is the only fault
    // expected from this contract.
    const ShaderContract wrongStage = {"wrong stage", {28, 116}, 2, wrongNames, 3, {}};
    // Adding an element can move the vector's storage, after which the signal pointer is no longer
    // valid. The changes made through it therefore come first.
    copy.push_back(wrongStage);

    // Empties the log, so that the comparison below sees only what the check reports.
    log.take();
    EXPECT_EQ(check_shader_contracts(engine, copy.data(), uint32_t(copy.size())), 4u);
    // Reports follow the order of the contracts, and within one contract the undeclared names come
    // before the unbound ones. The first line names copy[0], so it also depends on which contract
    // the engine lists first.
    EXPECT_EQ(log.take(),
              (std::vector<std::string>{
                  assert_line("Shader contract render resources: FGD table: workgroup 8 x 8 x 1, the dispatches assume "
                              "16 x 8 x 1."),
                  assert_line("Shader contract fast path tracer: signal: binds '_TileBufferRW', which no shader "
                              "declares."),
                  assert_line("Shader contract fast path tracer: signal: declares '_TileBuffeRW', which the engine "
                              "never binds."),
                  assert_line("Shader contract wrong stage: the shader at index 28 has the wrong stage."),
              }));
}

TEST_F(ShaderContractTest, broken_contracts_are_reported) {
    const char* const misspelt[] = {"_TestCB", "_InputBuffer", "_OutputBufer", "_BindlessTextures", "_PointSampler",
                                    "_FixedTextures"};
    const char* const triangleMissingOne[] = {"_Vertices"};
    const ShaderContract broken[] = {
        {"misspelt", {test::kBindingsCompute}, 1, misspelt, 6},
        {"short", {test::kTriangleVertex, test::kTriangleFragment}, 2, triangleMissingOne, 1},
        {"empty index", {test::kRowsCompute + 1}, 1, kFillNames, 1},  // past the test library's last
    };
    CaptureLogger log;
    // The misspelt name gives 2 faults, the missing one 1, and the empty index 2, since with no
    // shader there its bound name has no declaration either: 5 in all.
    EXPECT_EQ(check_shader_contracts(library(), broken, std::size(broken)), 5u);
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              assert_line("Shader contract misspelt: binds '_OutputBufer', which no shader declares."),
                              assert_line("Shader contract misspelt: declares '_OutputBuffer', which the engine never binds."),
                              assert_line("Shader contract short: declares '_DrawCB', which the engine never binds."),
                              assert_line("Shader contract empty index: no shader at index 23."),
                              assert_line("Shader contract empty index: binds '_Pixels', which no shader declares."),
                          }));
    // A library index that no contract covers: the fill shader's, whose contract comes last.
    EXPECT_EQ(check_shader_coverage(library(), kTestContracts, std::size(kTestContracts) - 1), 1u);
    EXPECT_TRUE(log.only(assert_line("Shader contract: index 7 holds a shader that no contract covers.")));
}

TEST(ShaderManifest, lines_and_errors) {
    std::vector<ManifestEntry> entries;
    std::string error;
    // The entry is indented and has a comment at its end: leading spaces are skipped, and the text
    // from # on must not turn into defines.
    ASSERT_TRUE(parse_shader_manifest("# comment\n\n  12 frag a/b.frag main A=1 B # tail\n117 rchit c.rchit main\n",
                                      entries, error));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].mIndex, 12u);
    EXPECT_EQ(entries[0].mStage, EShaderStage::Fragment);
    EXPECT_EQ(entries[0].mSource, "a/b.frag");
    EXPECT_EQ(entries[0].mDefines, (std::vector<std::string>{"A=1", "B"}));
    // The comment and the blank line before the entry still count, so its number matches what an
    // editor shows.
    EXPECT_EQ(entries[0].mLine, 3u);
    EXPECT_EQ(entries[1].mStage, EShaderStage::ClosestHit);

    struct Case {
        std::string text;
        std::string error;
    };
    // Built from the constant, so that the case just past the last valid index stays right when
    // the number of shaders changes.
    const std::string count = std::to_string(kShaderCount);
    const Case cases[] = {
        {"1 comp a.comp\n", "line 1: expected <index> <stage> <source> <entry point> [<define> ...]"},
        {count + " comp a.comp main\n", "line 1: index '" + count + "' is not a number below " + count},
        {"-1 comp a.comp main\n", "line 1: index '-1' is not a number below " + count},
        {"99999999999 comp a.comp main\n", "line 1: index '99999999999' is not a number below " + count},
        {"1 geom a.geom main\n", "line 1: unknown stage 'geom'"},
        {"1 comp a.comp main\n\n1 comp b.comp main\n", "line 3: index 1 is named twice"},
    };
    for (const Case& c : cases) {
        // The cases share one vector, so entries left by an earlier case are cleared first.
        entries.clear();
        EXPECT_FALSE(parse_shader_manifest(c.text, entries, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

TEST(ShaderConventions, every_broken_rule_is_named) {
    const std::vector<uint32_t> words = read_words(QEL_SHADER_FIXTURE_DIR "/faults.spv");
    // A missing fixture reads as no words at all, and stopping here keeps that apart from a
    // failure of the rules.
    ASSERT_FALSE(words.empty());
    // The whole list is compared, so the order of the problems matters as well as their text. The
    // name 'Block' has exactly five characters, so nothing is left of it for a bound name.
    const std::vector<std::string> problems = check_shader_conventions(words, EShaderStage::Compute, "main");
    EXPECT_EQ(problems, (std::vector<std::string>{
                            "'_Combined' is a combined image sampler; declare the texture and the sampler apart",
                            "push constants 'pc' take 80 bytes, more than 64",
                            "uniform block 'Block' is too short: its bound name is the block type name after five characters",
                            "'_TooMany' holds 600 descriptors, more than 512",
                        }));
    // The wrong stage or entry point.
    EXPECT_EQ(check_shader_conventions(words, EShaderStage::Fragment, "main").front(),
              "no entry point 'main' for this stage");
    // Only the first problem is compared, which leaves the checker free to list others after it.
    EXPECT_EQ(check_shader_conventions(words, EShaderStage::Compute, "other").front(),
              "no entry point 'other' for this stage");
    // Three words are fewer than the five of a SPIR-V header, so the input must give one problem
    // and not be read as a module.
    EXPECT_EQ(check_shader_conventions({1, 2, 3}, EShaderStage::Compute, "main").size(), 1u);
}
