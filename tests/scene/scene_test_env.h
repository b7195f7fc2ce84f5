// Test environment of the scene-description tests: the memory system with a tracking default
// allocator, the calling thread registered, and the StringCache, as a module sets them up. Every
// test ends with the scratch allocator back where it started and no block left allocated.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "asset_system/scene/text_span.h"
#include "core/buffer_allocators.h"
#include "core/file.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"

namespace qel::test {

class SceneTest : public ::testing::Test {
protected:
    void SetUp() override {
        memory_globals::init(ESystemAllocatorType::Track);
        memory_globals::register_thread();
        Singleton<StringCache>::create(heap());
        mScratchStart = scratch_offset();
    }

    void TearDown() override {
        EXPECT_EQ(scratch_offset(), mScratchStart) << "scratch memory left behind";
        Singleton<StringCache>::destroy();
        memory_globals::unregister_thread();
        EXPECT_TRUE(memory_globals::no_leaks());
        memory_globals::shutdown();
    }

    static Allocator& heap() { return *memory_globals::default_allocator(); }
    static uint32_t scratch_offset() { return memory_globals::scratch_allocator()->offset(); }
    uint32_t scratch_start() const { return mScratchStart; }

private:
    uint32_t mScratchStart = 0;
};

inline TextSpan span_of(const std::string& text) { return TextSpan{text.data(), text.size()}; }

inline std::string read_test_file(const std::string& name) {
    std::string path = std::string(QEL_SCENE_TEST_DATA) + "/" + name;
    Vector<uint8_t> bytes(*memory_globals::default_allocator());
    if (read_file_to_bytes(path.c_str(), bytes, /* terminate= */ false) != 0) return "<missing " + path + ">";
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Byte image of a record, for comparisons that include padding and union bytes.
template <typename T>
std::vector<unsigned char> bytes_of(const T& record) {
    std::vector<unsigned char> bytes(sizeof(T));
    std::memcpy(bytes.data(), static_cast<const void*>(&record), sizeof(T));
    return bytes;
}

// A root object whose member `key` holds `depth - 1` nested arrays: `depth` levels of nesting in
// all (depth 2 or more). Unclosed, every bracket is left open.
inline std::string nested_json(const char* key, uint32_t depth, bool closed = true) {
    std::string text = std::string("{\"") + key + "\":";
    text.append(depth - 1, '[');
    if (closed) {
        text.append(depth - 1, ']');
        text += '}';
    }
    return text;
}

}  // namespace qel::test
