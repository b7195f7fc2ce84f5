/*
 * Checks three path helpers against tables: whether a path is relative, its normalized spelling,
 * and how many leading bytes of it a base covers. Each test walks its own table and prints the
 * failing input, so a new rule is usually one more row.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/allocator.h"
#include "core/path.h"

using namespace qel;

TEST(Path, is_relative_path_table) {
    struct Case {
        const char* path;
        bool relative;
    };
    // A drive letter makes a path absolute only with a separator behind it: "C:\a" is absolute,
    // "C:a" is not. A single leading backslash is still relative; a single leading slash is
    // absolute.
    const Case cases[] = {
        {nullptr, true},     {"", true},          {"a/b", true},        {"a\\b", true},      {"./a", true},
        {"../a", true},      {"\\a", true},       {"C:a", true},        {"C:", true},        {"1:\\a", true},
        {"internal:x", true},
        {"/a", false},       {"/", false},        {"//srv/x", false},   {"\\\\srv\\x", false}, {"/\\x", false},
        {"\\/x", false},     {"C:\\a", false},    {"c:/a", false},      {"Z:\\", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_relative_path(c.path), c.relative) << (c.path ? c.path : "(null)");
    }
}

TEST(Path, normalize_path_table) {
    // A trailing slash or dot segment leaves one slash, except where only "." or ".." remains. At
    // the root ".." is dropped, while a relative path keeps those it cannot resolve.
    const char* cases[][2] = {
        {"", ""},
        {"a/./b/../c", "a/c"},
        {"a\\b\\c.txt", "a/b/c.txt"},
        {"a//b///c", "a/b/c"},
        {"a/b/..", "a/"},
        {"a/b/../", "a/"},
        {"a/.", "a/"},
        {"a/", "a/"},
        {"a/..", "."},
        {".", "."},
        {"./", "."},
        {"..", ".."},
        {"../", ".."},
        {"../.", ".."},
        {"../../a", "../../a"},
        {"a/../../b", "../b"},
        {"a/b/../../..", ".."},
        {"/", "/"},
        {"//", "/"},
        {"/..", "/"},
        {"/../a", "/a"},
        {"/a/..", "/"},
        {"//srv/x", "/srv/x"},
        {"\\a\\.\\b", "/a/b"},
        {"C:\\dir\\..\\file.png", "C:/file.png"},
        {"lib/shaders/../x.glsl", "lib/x.glsl"},
        {"..a/b..", "..a/b.."},  // dots inside names are names
        {".hidden/./x", ".hidden/x"},
    };
    TrackAllocator allocator;
    for (auto& c : cases) {
        String s(allocator, c[0]);
        normalize_path(s);
        EXPECT_STREQ(s.c_str(), c[1]) << "input: " << c[0];
        // EXPECT_STREQ stops at the first null byte, so a length left stale by the in-place edit
        // shows only here.
        EXPECT_EQ(s.length(), std::string(c[1]).size());
    }
}

TEST(Path, path_prefix_length_table) {
    struct Case {
        const char* base;
        const char* path;
        uint32_t expected;
    };
    // The count includes the separator after the normalized base: "./lib/../assets" becomes
    // "assets", 6 bytes, plus one slash gives 7.
    const Case cases[] = {
        {"lib", "lib/x.hlsl", 4},
        {"lib", "lib", kNoPathPrefix},
        {"lib", "libx/y", 3},  // a plain byte prefix, not a directory test
        {"lib/", "lib/x.hlsl", 4},
        {"lib\\shaders", "lib/shaders/a.glsl", 12},
        {"./lib/../assets", "assets\\shaders\\a.glsl", 7},
        {"/opt/qel/assets", "/opt/qel/assets/shaders/a.glsl", 16},
        {"lib/x", "lib", kNoPathPrefix},
        {"other", "lib/x", kNoPathPrefix},
        {"", "x", 0},
        {nullptr, "/x", 1},
        {"x", nullptr, kNoPathPrefix},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(path_prefix_length(c.base, c.path), c.expected)
            << (c.base ? c.base : "(null)") << " | " << (c.path ? c.path : "(null)");
    }
}
