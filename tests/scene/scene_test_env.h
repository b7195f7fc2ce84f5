// Test environment of the scene-description tests: the engine test environment, and the scene
// test data.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "asset_system/scene/text_span.h"
#include "core/file.h"
#include "core/memory_globals.h"
#include "support/engine_test_env.h"

namespace qel::test {

using SceneTest = EngineTest;

inline TextSpan span_of(const std::string& text) { return TextSpan{text.data(), text.size()}; }

inline std::string read_test_file(const std::string& name) {
    std::string path = std::string(QEL_SCENE_TEST_DATA) + "/" + name;
    Vector<uint8_t> bytes(*memory_globals::default_allocator());
    if (read_file_to_bytes(path.c_str(), bytes, /* terminate= */ false) != 0) return "<missing " + path + ">";
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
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
