/*
 * Tests the binary file that holds compiled shaders, both reading and writing it, against bytes
 * put together by hand. A typical test builds a file, writes it to a temporary directory, loads
 * it, and looks shaders up by index. A lookup takes two steps, from the index to a 64-bit key in
 * the table and from that key to a record, and the failure tests break each step in turn. Damaged
 * files must stop the load with a report while the records already complete are kept. The
 * remaining tests cover the keys computed from shader sources and the library's life as a
 * singleton.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/file.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "gpu/shader_library.h"
#include "support/capture_logger.h"
#include "support/memory_test.h"
#include "support/temp_dir.h"

using namespace qel;
using qel::test::assert_line;
using qel::test::CaptureLogger;
using qel::test::TempDir;

namespace {

// An independent writer of the file format, so that the library's reader and writer are both
// checked against bytes built by hand.
struct FileBuilder {
    // The calls append in order and return the builder, so a chain reads like the file itself: the
    // index count, that many 8-byte keys, the record count, then the records.
    std::string bytes;

    FileBuilder& u32(uint32_t v) {
        // Copies the value as it lies in memory, so the low byte comes first on a little-endian
        // host.
        bytes.append(reinterpret_cast<const char*>(&v), 4);
        return *this;
    }
    FileBuilder& u64(uint64_t v) {
        bytes.append(reinterpret_cast<const char*>(&v), 8);
        return *this;
    }
    FileBuilder& text(const std::string& s) {
        // A 32-bit length and then the bytes, with no terminator: "main" takes 4 + 4 = 8 bytes and
        // an empty string takes 4.
        u32(uint32_t(s.size()));
        bytes += s;
        return *this;
    }
    // An index table of `n` keys, `keys` at the front and zeros after.
    FileBuilder& table(uint32_t n, std::vector<uint64_t> keys) {
        u32(n);
        // The vector is taken by value so that it can be padded here. A list longer than n would
        // be cut to n, which keeps the count and the keys in step.
        keys.resize(n, 0);
        for (uint64_t k : keys) u64(k);
        return *this;
    }
    FileBuilder& record(uint64_t key, uint32_t tag, const std::string& entry, const std::string& code,
                        const std::string& name) {
        // The field order is part of the format: 8 bytes of key, 4 of tag, then three strings that
        // each carry their own length.
        u64(key).u32(tag).text(entry).text(code).text(name);
        return *this;
    }
};

// Two records: key 0x11 at index 0, key 0x22 at index 117.
std::string two_record_file() {
    std::vector<uint64_t> keys(kShaderCount, 0);
    keys[0] = 0x11;
    keys[117] = 0x22;
    return FileBuilder{}
        .table(kShaderCount, keys)
        .u32(2)
        .record(0x11, 7, "main", std::string("\x03\x02\x23\x07", 4) + "abcd", "first")
        .record(0x22, 4, "", "wxyz", "")
        .bytes;
}

// A null shader turns into a text that matches none of the expected codes, so a failed lookup
// shows up as a mismatch instead of a crash. The length is passed explicitly, so zero bytes in the
// code would be kept.
std::string code_of(const CompiledShader* s) {
    return s == nullptr ? "<null>" : std::string(reinterpret_cast<const char*>(s->mCode.data()), s->mCode.size());
}

// Each test gets its own temporary directory. A library from load() belongs to the caller, who
// must hand it to release(), because it is created through the allocator and not with plain new.
class ShaderLibraryTest : public qel::test::MemoryTest {
protected:
    Allocator& allocator() { return *memory_globals::default_allocator(); }

    // A fresh library loaded from `bytes` written to the temporary directory.
    ShaderLibrary* load(const std::string& bytes) {
        // Every load writes to the same file name, replacing what an earlier load or an export
        // left in the directory.
        dir.write(kShaderLibraryFileName, bytes);
        ShaderLibrary* library = allocator_new<ShaderLibrary>(allocator(), allocator());
        // The path must be known before load(), which finds the file by its fixed name in that
        // directory.
        library->set_resources_path(dir.path().c_str());
        library->load();
        return library;
    }
    void release(ShaderLibrary* library) { allocator_delete(allocator(), library); }

    TempDir dir;
};

}  // namespace

// Index 0 leads through key 0x11 to the first record, and index 117 through key 0x22 to the
// second. The two differ in every field, so a mix-up between them would show.
TEST_F(ShaderLibraryTest, load_and_get_shader_round_trip) {
    CaptureLogger log;
    ShaderLibrary* library = load(two_record_file());
    EXPECT_TRUE(log.empty());

    const CompiledShader* first = library->get_shader(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->mTag, 7u);
    EXPECT_STREQ(first->mEntryPoint.c_str(), "main");
    EXPECT_EQ(code_of(first), std::string("\x03\x02\x23\x07", 4) + "abcd");
    EXPECT_STREQ(first->mDebugName.c_str(), "first");

    // Empty strings come back empty.
    const CompiledShader* last = library->get_shader(117);
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(last->mEntryPoint.c_str(), "");
    EXPECT_STREQ(last->mDebugName.c_str(), "");
    EXPECT_EQ(code_of(last), "wxyz");
    EXPECT_TRUE(log.empty());
    release(library);
}

TEST_F(ShaderLibraryTest, export_writes_the_documented_bytes) {
    // One record, so that the map's slot order cannot change the bytes.
    ShaderLibrary library(allocator());
    library.set_resources_path(dir.path().c_str());
    ASSERT_TRUE(library.set_index_key(3, 0x0102030405060708ull));
    // The record goes under the same key that index 3 was just given. That match is what lets the
    // lookup at the end of the test find it.
    CompiledShader& shader = library.add_shader(0x0102030405060708ull);
    shader.mTag = 9;
    shader.mEntryPoint.assign("cs");
    shader.mCode.push_back(0xAB);
    shader.mDebugName.assign("dbg");
    ASSERT_TRUE(library.export_library());

    std::vector<uint64_t> keys(kShaderCount, 0);
    keys[3] = 0x0102030405060708ull;
    const std::string expected =
        FileBuilder{}.table(kShaderCount, keys).u32(1).record(0x0102030405060708ull, 9, "cs", "\xAB", "dbg").bytes;
    std::string written;
    {
        // The block frees this buffer as soon as its bytes are in the string.
        Vector<uint8_t> bytes(allocator());
        ASSERT_EQ(read_file_to_bytes(dir.path(kShaderLibraryFileName).c_str(), bytes, false), 0);
        written.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    // The single record takes 8 for the key, 4 for the tag, and 6, 5 and 7 for the strings of 2, 1
    // and 3 bytes with their lengths, 30 bytes in all.
    EXPECT_EQ(written, expected);
    // Spot-check the layout against the format itself: N, key 3 at byte 4 + 3 * 8, M after the table.
    EXPECT_EQ(written.size(), 4u + 8u * kShaderCount + 4u + (8 + 4 + 6 + 5 + 7));
    // Key 3 starts at byte 28, and its first byte is the lowest one, 08, which fixes the byte
    // order of the file.
    EXPECT_EQ(written[4 + 3 * 8], '\x08');
    EXPECT_EQ(written[4 + 8 * kShaderCount], '\x01');

    // And it loads back.
    ShaderLibrary* loaded = load(written);
    EXPECT_EQ(code_of(loaded->get_shader(3)), "\xAB");
    release(loaded);
}

TEST_F(ShaderLibraryTest, export_failure_is_reported) {
    CaptureLogger log;
    ShaderLibrary library(allocator());
    // The parent directories don't exist either, and the export is expected to fail rather than
    // create them.
    library.set_resources_path(dir.path("no/such/dir").c_str());
    EXPECT_FALSE(library.export_library());
    EXPECT_TRUE(log.only(assert_line("Failed to export shader library.")));
}

TEST_F(ShaderLibraryTest, stale_index_count_loads_and_reports_every_lookup) {
    CaptureLogger log;
    const std::string bytes =
        FileBuilder{}.table(kShaderCount - 1, {0x11}).u32(1).record(0x11, 4, "main", "abcd", "s").bytes;
    ShaderLibrary* library = load(bytes);
    EXPECT_TRUE(log.only(assert_line("Shader Library: Library is stale.")));
    // The table keeps the size found in the file and isn't padded to the current count.
    EXPECT_EQ(library->index_table().size(), kShaderCount - 1);
    // The lookup is reported and still goes on with the table as read.
    EXPECT_EQ(code_of(library->get_shader(0)), "abcd");
    EXPECT_TRUE(log.only(assert_line("Shader Library: Library not initialized.")));
    release(library);
}

// A lookup can fail at three points: the index is outside the table, its key is 0, or no record
// has that key. Each gives null and a report of its own.
TEST_F(ShaderLibraryTest, lookup_failures_report_and_return_null) {
    ShaderLibrary* library = load(two_record_file());
    struct Case {
        uint32_t index;
        const char* report;
    };
    // Index 1 holds key 0; index 2 a key with no record; kShaderCount is beyond the table.
    library->set_index_key(2, 0x99);
    const Case cases[] = {
        {1, "Shader Library: Invalid shader uuid."},
        {2, "Shader code requested on an unexisting shader source, invalid operation."},
        {kShaderCount, "Assertion failed: i < mSize"},
        {0xFFFFFFFFu, "Assertion failed: i < mSize"},
    };
    for (const Case& c : cases) {
        // A new logger for each case, so that every lookup has to account for exactly one line.
        CaptureLogger log;
        EXPECT_EQ(library->get_shader(c.index), nullptr) << c.index;
        EXPECT_TRUE(log.only(assert_line(c.report))) << c.index;
    }
    release(library);
}

TEST_F(ShaderLibraryTest, missing_and_empty_files) {
    {
        CaptureLogger log;
        ShaderLibrary library(allocator());
        library.set_resources_path(dir.path("absent").c_str());
        library.load();
        // Two lines are expected in this order, and load() returns normally after them.
        EXPECT_EQ(log.take(), (std::vector<std::string>{assert_line("Shader Library: Shader library is missing"),
                                                        assert_line("Shader library was missing.")}));
        // A library that never loaded answers with the key-0 report.
        EXPECT_EQ(library.get_shader(0), nullptr);
        // This is the report for key 0 and not the one for an index out of range, so the table has
        // its entries before anything is loaded.
        EXPECT_TRUE(log.only(assert_line("Shader Library: Invalid shader uuid.")));
    }
    {
        CaptureLogger log;
        ShaderLibrary* library = load("");
        // A file of zero bytes counts as an empty library and not as a damaged one, and the table
        // keeps its full size.
        EXPECT_TRUE(log.empty());
        EXPECT_EQ(library->index_table().size(), kShaderCount);
        EXPECT_EQ(library->shader_count(), 0u);
        release(library);
    }
}

TEST_F(ShaderLibraryTest, later_duplicate_record_wins) {
    const std::string bytes = FileBuilder{}
                                  .table(kShaderCount, {0x11})
                                  .u32(2)
                                  .record(0x11, 1, "old_entry", "old!", "old name")
                                  .record(0x11, 2, "new", "new?", "")
                                  .bytes;
    ShaderLibrary* library = load(bytes);
    EXPECT_EQ(library->shader_count(), 1u);
    const CompiledShader* s = library->get_shader(0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->mTag, 2u);
    EXPECT_STREQ(s->mEntryPoint.c_str(), "new");
    EXPECT_EQ(code_of(s), "new?");
    // The empty name of the later record replaces "old name" too: the record is replaced as a
    // whole, and nothing of the first one is left.
    EXPECT_STREQ(s->mDebugName.c_str(), "");
    release(library);
}

TEST_F(ShaderLibraryTest, record_no_index_refers_to_is_kept) {
    const std::string bytes = FileBuilder{}.table(kShaderCount, {}).u32(1).record(0x77, 4, "main", "code", "").bytes;
    ShaderLibrary* library = load(bytes);
    // The table here is all zeros, so no index leads to this record and it can only be found by
    // its key.
    EXPECT_NE(library->find_shader(0x77), nullptr);
    release(library);
}

// Every truncation of a valid file, each read into its own allocation, so that the sanitizer
// sees any read past the bytes. Complete records before the cut stay; nothing partial does.
TEST_F(ShaderLibraryTest, every_truncation_loads_only_complete_records) {
    const std::string full = two_record_file();
    const size_t tableEnd = 4 + 8 * kShaderCount;
    // After the table come 4 bytes for the record count, 8 for the key, 4 for the tag, 8 for
    // "main", 12 for the 8 bytes of code and 9 for "first".
    const size_t firstRecordEnd = tableEnd + 4 + 8 + 4 + 8 + 12 + 9;
    // Starts at 1 because zero bytes load without a report, and stops short of the full size
    // because the whole file is valid.
    for (size_t n = 1; n < full.size(); ++n) {
        CaptureLogger log;
        ShaderLibrary* library = load(full.substr(0, n));
        EXPECT_TRUE(log.only(assert_line("Shader Library: Library is truncated or corrupt; loading stopped."))) << n;
        // A cut exactly at the end of the first record keeps it. One byte less and it is dropped.
        const uint32_t expectedShaders = n >= firstRecordEnd ? 1u : 0u;
        EXPECT_EQ(library->shader_count(), expectedShaders) << n;
        // A cut after the table but inside the first record falls in neither branch: the table
        // survives, but no record does.
        if (n < tableEnd) {
            // No trustworthy table: every lookup reports and gives null.
            EXPECT_EQ(library->index_table().size(), 0u) << n;
            EXPECT_EQ(library->get_shader(0), nullptr) << n;
            log.take();
        } else if (expectedShaders == 1) {
            EXPECT_EQ(code_of(library->get_shader(0)), std::string("\x03\x02\x23\x07", 4) + "abcd") << n;
        }
        release(library);
    }
}

TEST_F(ShaderLibraryTest, corrupt_counts_and_lengths_stop_the_load) {
    struct Case {
        const char* what;
        std::string bytes;
        uint32_t shaders;
    };
    // Each number claims more than the bytes that follow. The first would need about 32 GiB of
    // keys where 8 bytes are left, and a length of 0xFFFFFFF0 could wrap a 32-bit offset back
    // inside the file: 16 + 0xFFFFFFF0 gives 0. In the last case the first record is complete, so
    // it stays.
    const Case cases[] = {
        {"index count beyond the file", FileBuilder{}.u32(0xFFFFFFFFu).u64(1).bytes, 0},
        {"record count beyond the file", FileBuilder{}.table(kShaderCount, {}).u32(0x7FFFFFFF).bytes, 0},
        {"entry length beyond the file",
         FileBuilder{}.table(kShaderCount, {}).u32(1).u64(5).u32(4).u32(0xFFFFFFF0u).bytes + "main", 0},
        {"code length beyond the file",
         FileBuilder{}.table(kShaderCount, {}).u32(2).record(1, 4, "a", "abcd", "").u64(5).u32(4).text("main").u32(
             0x80000000u).bytes,
         1},
    };
    for (const Case& c : cases) {
        CaptureLogger log;
        ShaderLibrary* library = load(c.bytes);
        EXPECT_EQ(library->shader_count(), c.shaders) << c.what;
        const auto lines = log.take();
        ASSERT_FALSE(lines.empty()) << c.what;
        // Only the last line is compared, so a case may log something else before the load stops.
        EXPECT_EQ(lines.back(), assert_line("Shader Library: Library is truncated or corrupt; loading stopped.")) << c.what;
        release(library);
    }
}

TEST_F(ShaderLibraryTest, source_keys) {
    // Golden keys, computed apart from the engine from the documented steps.
    Vector<String> none(allocator());
    EXPECT_EQ(compute_shader_key("test/bindings.comp", "main", none, EShaderStage::Compute), 0x794be26f848bfc0aull);
    Vector<String> defines(allocator());
    defines.push_back(String(allocator(), "BATCH=2"));
    defines.push_back(String(allocator(), "MSAA"));
    EXPECT_EQ(compute_shader_key("passes/forward.vert", "main", defines, EShaderStage::Vertex), 0x94c7da4fe7df8cabull);

    // compute_key hashes the path relative to the resources path; ShaderSource::key as given.
    ShaderLibrary library(allocator());
    library.set_resources_path("/repo/shaders/");
    ShaderSource source(allocator());
    // The doubled slash and the "./" must disappear: the path becomes test/bindings.comp, which
    // gives the same key as the first check above.
    source.mSourcePath.assign("/repo/shaders//test/./bindings.comp");
    source.mEntryPoint.assign("main");
    EXPECT_EQ(library.compute_key(source), 0x794be26f848bfc0aull);
    EXPECT_NE(source.key(), 0x794be26f848bfc0aull);

    // Every part of the source changes the key; the include directories do not.
    const uint64_t base = library.compute_key(source);
    source.mIncludeDirectories.push_back(String(allocator(), "/repo/shaders/include"));
    EXPECT_EQ(library.compute_key(source), base);
    source.mStage = EShaderStage::Miss;
    EXPECT_NE(library.compute_key(source), base);
    // Puts the stage back, so that the next difference can only come from the define.
    source.mStage = EShaderStage::Compute;
    // An empty define still counts: a list with one empty string has a different key from an empty
    // list.
    source.mDefines.push_back(String(allocator(), ""));
    EXPECT_NE(library.compute_key(source), base);
}

TEST_F(ShaderLibraryTest, singleton_lifecycle) {
    CaptureLogger log;
    EXPECT_TRUE(Singleton<ShaderLibrary>::create(allocator()));
    ShaderLibrary* library = Singleton<ShaderLibrary>::get();
    ASSERT_NE(library, nullptr);
    // A null path is accepted and reads back as an empty string.
    library->set_resources_path(nullptr);
    EXPECT_STREQ(library->resources_path(), "");
    EXPECT_EQ(library->index_table().size(), kShaderCount);
    Singleton<ShaderLibrary>::destroy();
    EXPECT_TRUE(log.empty());
}
