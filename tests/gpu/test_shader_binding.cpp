/*
 * Checks how a shader binding is packed into 32 bits and how bindings are read out of compiled
 * shader code into a table keyed by name. The reflection tests fetch a shader from the fixture's
 * library, run reflect_shader_bindings on it and copy the table into an ordinary map, which is
 * compared whole, so an extra name fails as well as a missing one. One table can take several
 * stages in turn. Code that cannot be read must give false, an empty table and a single log line.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/memory_globals.h"
#include "gpu/shader_binding.h"
#include "gpu/shader_library.h"
#include "support/capture_logger.h"
#include "support/test_shaders.h"

using namespace qel;
using qel::test::CaptureLogger;

namespace {

struct Expected {
    EBindingType type;
    uint32_t set;
    uint32_t binding;
    bool array;
};

// The sorted map makes the comparison independent of the order in which the table yields its
// entries.
std::map<std::string, Expected> table_contents(const BindingTable& table) {
    std::map<std::string, Expected> out;
    for (const auto& e : table) {
        out[e.key.c_str()] = {e.value.type(), e.value.set(), e.value.binding(), e.value.is_array()};
    }
    return out;
}

// The comparison of two maps finds this through the namespace of Expected, so it has to stay
// beside that type. The same goes for PrintTo, which gtest looks up to show the values when a
// check fails.
bool operator==(const Expected& a, const Expected& b) {
    return a.type == b.type && a.set == b.set && a.binding == b.binding && a.array == b.array;
}
void PrintTo(const Expected& e, std::ostream* os) {
    *os << "{type " << int(e.type) << ", set " << e.set << ", binding " << e.binding << ", array " << e.array << "}";
}

class ShaderBindingTest : public test::TestShaderLibraryFixture {};

}  // namespace

TEST(ShaderBinding, packing_layout) {
    const ShaderBinding b = ShaderBinding::make(EBindingType::Sampler, 0x12, 0x34, true);
    // From the lowest byte up: type 04, set 12, binding 34, array flag 01. An empty binding has 06
    // in the type byte and all ones in the other three.
    EXPECT_EQ(b.mBits, 0x01341204u);
    EXPECT_EQ(ShaderBinding{}.mBits, 0xFFFFFF06u);
    EXPECT_TRUE(ShaderBinding{}.empty());
    EXPECT_FALSE(b.empty());
}

TEST_F(ShaderBindingTest, compute_resources_by_bound_name) {
    BindingTable table(allocator());
    ASSERT_TRUE(reflect_shader_bindings(library().get_shader(test::kBindingsCompute), table));
    const std::map<std::string, Expected> expected = {
        // The uniform block "Block_TestCB" binds without its five-character prefix.
        {"_TestCB", {EBindingType::ConstantBuffer, 0, 0, false}},
        {"_InputBuffer", {EBindingType::StorageBuffer, 0, 1, false}},
        {"_OutputBuffer", {EBindingType::StorageBuffer, 0, 2, false}},
        // A runtime array and a fixed array of 4 are both arrays.
        {"_BindlessTextures", {EBindingType::Texture, 1, 0, true}},
        {"_PointSampler", {EBindingType::Sampler, 1, 1, false}},
        {"_FixedTextures", {EBindingType::Texture, 1, 2, true}},
    };
    EXPECT_EQ(table_contents(table), expected);
}

TEST_F(ShaderBindingTest, stages_share_one_table) {
    BindingTable graphics(allocator());
    ASSERT_TRUE(reflect_shader_bindings(library().get_shader(test::kTriangleVertex), graphics));
    ASSERT_TRUE(reflect_shader_bindings(library().get_shader(test::kTriangleFragment), graphics));
    EXPECT_EQ(table_contents(graphics), (std::map<std::string, Expected>{
                                            {"_Vertices", {EBindingType::StorageBuffer, 0, 0, false}},
                                            {"_DrawCB", {EBindingType::ConstantBuffer, 0, 1, false}},
                                        }));

    // The ray-generation stage declares the scene and the storage image; a name met again in a
    // later stage keeps the later value.
    BindingTable rt(allocator());
    // A deliberately wrong entry of another type and place, put in first: the ray-generation stage
    // must overwrite all of it.
    rt["_Scene"] = ShaderBinding::make(EBindingType::Sampler, 9, 9, false);
    ASSERT_TRUE(reflect_shader_bindings(library().get_shader(test::kTraceRayGen), rt));
    ASSERT_TRUE(reflect_shader_bindings(library().get_shader(test::kTraceMiss), rt));
    ASSERT_TRUE(reflect_shader_bindings(library().get_shader(test::kTraceClosestHit), rt));
    EXPECT_EQ(table_contents(rt), (std::map<std::string, Expected>{
                                      {"_Scene", {EBindingType::AccelerationStructure, 0, 0, false}},
                                      {"_Output", {EBindingType::StorageTexture, 0, 1, false}},
                                  }));
}

TEST_F(ShaderBindingTest, code_that_is_not_spirv_adds_nothing) {
    CompiledShader bad(allocator());
    const uint8_t header[] = {0x03, 0x02, 0x23, 0x07, 0, 0, 1, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    struct Case {
        const char* what;
        uint32_t size;
    };
    // A truncated header, a whole header with a garbage instruction, bytes that are no words.
    const Case cases[] = {{"empty", 0}, {"short", 8}, {"garbage instruction", sizeof header}, {"odd size", 21}};
    for (const Case& c : cases) {
        CaptureLogger log;
        bad.mCode.clear();
        // Each case takes the first c.size bytes of the array: none, 8, all 24, or 21, which is no
        // multiple of the 4-byte SPIR-V word.
        for (uint32_t i = 0; i < c.size; ++i) bad.mCode.push_back(i < sizeof header ? header[i] : 0);
        BindingTable table(allocator());
        EXPECT_FALSE(reflect_shader_bindings(&bad, table)) << c.what;
        EXPECT_TRUE(table.empty()) << c.what;
        EXPECT_EQ(log.take().size(), 1u) << c.what;
    }
    CaptureLogger log;
    BindingTable table(allocator());
    EXPECT_FALSE(reflect_shader_bindings(nullptr, table));
    EXPECT_EQ(log.take().size(), 1u);
}
