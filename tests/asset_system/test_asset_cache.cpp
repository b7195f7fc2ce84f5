// The AssetCache under a fresh temporary root, alone and as the AssetDB consults it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "asset_test_env.h"
#include "support/temp_dir.h"

using namespace qel;
using namespace qel::test;

namespace fs = std::filesystem;

namespace {

// Gives each test a cache root inside its own temporary directory. The root is only named, not
// created, so the first write has to make it.
class AssetCacheTest : public AssetSystemTest {
public:
    AssetCache& cache() { return *Singleton<AssetCache>::get(); }
    // `sub` is appended as it stands, so it must bring its own leading slash, as in "/other".
    std::string root(const std::string& sub = "") const { return mTemp.path("cache") + sub; }
    void SetUp() override {
        AssetSystemTest::SetUp();
        cache().set_root(root().c_str());
    }
    // Takes the stamp as an argument, while read, write and exists work it out from the source. A
    // test can thus name the file of an earlier stamp. The text is copied out before the local
    // String goes away.
    std::string path_of(AssetId id, EAssetType type, uint64_t stamp, uint32_t flags) {
        String out(heap());
        cache().entry_path(out, id, type, stamp, flags);
        return out.c_str();
    }
    // Borrows the literal without its terminator: "payload" gives 7 bytes. The cast only satisfies
    // DataBuffer's non-const pointer; the bytes must be neither changed nor freed.
    DataBuffer bytes(const char* text) {
        return DataBuffer{uint32_t(std::strlen(text)), const_cast<char*>(text)};
    }

    TempDir mTemp;
};

// ---- The test type's handlers: one stage and both cache hooks, each counting its runs.
constexpr EAssetType kCachedType = EAssetType::Animation;
// Globals, since the hooks are plain functions. They keep their values from test to test, so a
// test that counts must zero them first.
int gStageRuns = 0;
int gCacheReads = 0;
int gCacheWrites = 0;

// Produces exactly the five bytes that cache_read_hook accepts, without a terminator, in a block
// that free_unload later returns.
EAssetResult cached_stage(const char*, AssetEntry* entry, uint32_t) {
    ++gStageRuns;
    char* block = static_cast<char*>(asset_db_allocator().allocate(5, 8));
    std::memcpy(block, "stage", 5);
    entry->data = DataBuffer{5, block};
    return EAssetResult::Success;
}
// Zero accepts the cached bytes, anything else refuses them. The size is compared first, so memcmp
// never reads past a shorter file.
int cache_read_hook(const char*, AssetEntry* entry) {
    ++gCacheReads;
    return entry->data.size == 5 && std::memcmp(entry->data.data, "stage", 5) == 0 ? 0 : 1;
}
// Points the entry at a fresh copy of the same bytes, size unchanged. The block it held before is
// not freed here.
int cache_write_hook(const char*, AssetEntry* entry) {
    ++gCacheWrites;
    char* block = static_cast<char*>(asset_db_allocator().allocate(entry->data.size, 8));
    std::memcpy(block, entry->data.data, entry->data.size);
    entry->data.data = block;
    return 0;
}
// The entry must hold a block of the database's allocator. Tests whose data lives elsewhere must
// not register this handler.
EAssetResult free_unload(const char*, AssetEntry* entry) {
    asset_db_allocator().deallocate(entry->data.data);
    entry->data = DataBuffer{};
    return EAssetResult::Success;
}
// A fixed stamp that needs no source file; 42 shows up as 2A in the file names.
uint64_t stamp_42(const char*, EAssetType, uint32_t) { return 42; }

}  // namespace

TEST_F(AssetCacheTest, file_names_carry_id_stamp_and_flags) {
    // 703710 is 0xABCDE, padded to 16 digits; 4096 is 0x1000, written without padding; the flags
    // take 8 digits.
    EXPECT_EQ(path_of(703710, EAssetType::Texture, 4096, 5), root("/textures/00000000000ABCDE_1000_00000005.texbin"));
    // A stamp wider than 32 bits and flags with all bits set come through uncut. Meshes share the
    // "other" directory and the .bin ending.
    EXPECT_EQ(path_of(0xFEDCBA9876543210ull, EAssetType::Mesh, 0x1234567890ull, 0xFFFFFFFFu),
              root("/other/FEDCBA9876543210_1234567890_FFFFFFFF.bin"));
    // A null root is stored as an empty string, so root() can still be compared as text.
    cache().set_root(nullptr);
    EXPECT_STREQ(cache().root(), "");
}

TEST_F(AssetCacheTest, default_stamp_is_the_source_size_and_a_changed_source_gets_a_new_file) {
    std::string source = mTemp.write("model.bin", "12345");
    AssetId id = make_asset_id(source.c_str(), EAssetType::Mesh);
    EXPECT_EQ(cache().source_stamp(source.c_str(), EAssetType::Mesh, 0), 5u);
    EXPECT_EQ(cache().write(source.c_str(), id, EAssetType::Mesh, 1, bytes("payload")), EAssetResult::Success);
    std::string first = path_of(id, EAssetType::Mesh, 5, 1);
    EXPECT_TRUE(fs::is_regular_file(first));
    EXPECT_TRUE(cache().exists(source.c_str(), id, EAssetType::Mesh, 1));
    EXPECT_FALSE(cache().exists(source.c_str(), id, EAssetType::Mesh, 2));  // other flags, other file

    // Nine bytes instead of five: the stamp becomes 9, so the lookup moves to a name that does not
    // exist yet.
    mTemp.write("model.bin", "123456789");
    EXPECT_FALSE(cache().exists(source.c_str(), id, EAssetType::Mesh, 1));
    EXPECT_EQ(cache().write(source.c_str(), id, EAssetType::Mesh, 1, bytes("newer")), EAssetResult::Success);
    EXPECT_TRUE(fs::is_regular_file(path_of(id, EAssetType::Mesh, 9, 1)));
    EXPECT_TRUE(fs::is_regular_file(first));  // the old file stays

    DataBuffer read{};
    ASSERT_EQ(cache().read(source.c_str(), id, EAssetType::Mesh, 1, read), EAssetResult::Success);
    EXPECT_EQ(std::string(static_cast<char*>(read.data), read.size), "newer");
    // A successful read hands over a block that the caller must return to heap().
    heap().deallocate(read.data);

    // A missing source: stamp 0, nothing exists (even with an old file), nothing is written.
    fs::remove(source);
    EXPECT_FALSE(cache().exists(source.c_str(), id, EAssetType::Mesh, 1));
    EXPECT_EQ(cache().read(source.c_str(), id, EAssetType::Mesh, 1, read), EAssetResult::URINotFound);
    EXPECT_EQ(cache().write(source.c_str(), id, EAssetType::Mesh, 1, bytes("x")), EAssetResult::InvalidData);
    // A missing source is an ordinary case: even the refused write leaves no message.
    EXPECT_TRUE(log().empty());
}

TEST_F(AssetCacheTest, write_creates_missing_directories_and_stamp_handlers_replace_the_size) {
    cache().set_stamp_handler(EAssetType::Texture, stamp_42);
    ASSERT_FALSE(fs::exists(root()));
    // The source does not exist, so the default stamp would be 0 and the write refused. The
    // handler's 42 is what lets it succeed.
    EXPECT_EQ(cache().write("no-such-file.png", 7, EAssetType::Texture, 0, bytes("t")), EAssetResult::Success);
    EXPECT_TRUE(fs::is_regular_file(root("/textures/0000000000000007_2A_00000000.texbin")));
    // Empties the log, so that the check below sees only the line from the bad type.
    log().take();
    cache().set_stamp_handler(EAssetType(16), stamp_42);
    EXPECT_TRUE(log().only(assert_line("AssetDB: invalid asset type.")));
}

TEST_F(AssetCacheTest, faults_are_reported_with_their_messages) {
    cache().set_stamp_handler(EAssetType::Binary, stamp_42);
    const std::string file = root("/other/0000000000000009_2A_00000000.bin");

    // Unreadable: the cache file is a directory.
    fs::create_directories(file);
    DataBuffer out{};
    EXPECT_EQ(cache().read("b", 9, EAssetType::Binary, 0, out), EAssetResult::URINotFound);
    EXPECT_TRUE(log().only(warning_line("Failed to read cache file: " + file, "AssetCache")));
    // A failed read leaves the caller's buffer as it was, still null.
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(cache().write("b", 9, EAssetType::Binary, 0, bytes("x")), EAssetResult::URINotFound);
    EXPECT_TRUE(log().only(error_line("Failed to write cache file: " + file, "AssetCache")));
    // fs::remove deletes a directory only when it is empty, so this also relies on the failed
    // write having left nothing inside.
    fs::remove(file);

    // Empty file: InvalidData.
    mTemp.write("cache/other/0000000000000009_2A_00000000.bin", "");
    EXPECT_EQ(cache().read("b", 9, EAssetType::Binary, 0, out), EAssetResult::InvalidData);
    // Only the result code is pinned for an empty file; whatever was logged is dropped so the next
    // check starts from nothing.
    log().take();

    // The directory cannot be made: a file sits where "other" should be.
    fs::remove_all(root("/other"));
    mTemp.write("cache/other", "not a directory");
    EXPECT_EQ(cache().write("b", 9, EAssetType::Binary, 0, bytes("x")), EAssetResult::URINotFound);
    EXPECT_TRUE(log().only(error_line("Failed to create cache directory for: " + file, "AssetCache")));

    // remove: a missing file is false without a message.
    EXPECT_FALSE(cache().remove("b", 9, EAssetType::Texture, 0));
    EXPECT_TRUE(log().empty());
}

// Covers the three reaches of deletion: one file, the directory a type is stored in, and the whole
// root.
TEST_F(AssetCacheTest, remove_and_clear_delete_only_their_part) {
    cache().set_stamp_handler(EAssetType::Texture, stamp_42);
    cache().set_stamp_handler(EAssetType::Mesh, stamp_42);
    ASSERT_EQ(cache().write("t", 1, EAssetType::Texture, 0, bytes("t")), EAssetResult::Success);
    ASSERT_EQ(cache().write("m", 2, EAssetType::Mesh, 0, bytes("m")), EAssetResult::Success);
    EXPECT_TRUE(cache().remove("m", 2, EAssetType::Mesh, 0));
    EXPECT_FALSE(cache().exists("m", 2, EAssetType::Mesh, 0));
    // Written again so that "other" holds a file when the texture directory is cleared.
    ASSERT_EQ(cache().write("m", 2, EAssetType::Mesh, 0, bytes("m")), EAssetResult::Success);

    cache().clear(EAssetType::Texture);
    EXPECT_FALSE(fs::exists(root("/textures")));
    EXPECT_TRUE(fs::exists(root("/other")));
    // Clearing goes by directory. "other" also holds the Binary and Animation files of this suite,
    // so clearing Mesh would take those along.
    cache().clear(EAssetType::Mesh);
    EXPECT_FALSE(fs::exists(root("/other")));
    EXPECT_TRUE(fs::exists(root()));
    ASSERT_EQ(cache().write("t", 1, EAssetType::Texture, 0, bytes("t")), EAssetResult::Success);
    // Unknown stands for all types here: the root itself goes, while the temporary directory
    // around it stays.
    cache().clear(EAssetType::Unknown);
    EXPECT_FALSE(fs::exists(root()));
    cache().clear(EAssetType::Unknown);  // a missing root: nothing happens
    EXPECT_TRUE(log().empty());
    EXPECT_TRUE(fs::exists(mTemp.path()));
}

TEST_F(AssetCacheTest, an_empty_root_touches_nothing) {
    cache().set_stamp_handler(EAssetType::Texture, stamp_42);
    cache().set_root("");
    DataBuffer out{};
    // With no root, exists and read simply miss without a message, while write, remove and clear
    // each warn.
    EXPECT_FALSE(cache().exists("t", 1, EAssetType::Texture, 0));
    EXPECT_EQ(cache().read("t", 1, EAssetType::Texture, 0, out), EAssetResult::URINotFound);
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(cache().write("t", 1, EAssetType::Texture, 0, bytes("t")), EAssetResult::InvalidData);
    EXPECT_TRUE(log().only(warning_line("Cache root not set, cannot write to cache", "AssetCache")));
    EXPECT_FALSE(cache().remove("t", 1, EAssetType::Texture, 0));
    EXPECT_TRUE(log().only(warning_line("Cache root not set, cannot delete from cache", "AssetCache")));
    cache().clear(EAssetType::Unknown);
    EXPECT_TRUE(log().only(warning_line("Cache root not set, cannot clear cache", "AssetCache")));
    // An empty root joined with "/textures" would be an absolute path, so this makes sure nothing
    // landed at the top of the file system.
    EXPECT_FALSE(fs::exists("/textures"));
}

TEST_F(AssetCacheTest, database_writes_on_first_load_and_reads_back_without_stages) {
    db().add_load_stage(kCachedType, cached_stage);
    db().set_cache_read(kCachedType, cache_read_hook);
    db().set_cache_write(kCachedType, cache_write_hook);
    db().set_unload(kCachedType, free_unload);
    // ORed with the asset's own 0x1 this gives 0x11, the flags in the cache file's name.
    db().set_type_flags(0x10, kCachedType);
    cache().set_stamp_handler(kCachedType, stamp_42);
    db().set_cache_enabled(true);
    gStageRuns = gCacheReads = gCacheWrites = 0;

    const DataBuffer empty{};
    AssetId id = db().create_asset("walk", kCachedType, &empty, 0x1, true);
    EXPECT_EQ(db().get_entry(id)->status, EAssetStatus::Ready);
    EXPECT_EQ(gStageRuns, 1);
    EXPECT_EQ(gCacheWrites, 1);
    // The file name carries the type flags ORed with the asset's.
    EXPECT_TRUE(fs::is_regular_file(path_of(id, kCachedType, 42, 0x11)));
    // Released so that the next create_asset has to load again; name and type are the same, so it
    // looks for the same cache file.
    db().release_asset(id, true);

    id = db().create_asset("walk", kCachedType, &empty, 0x1, true);
    EXPECT_EQ(db().get_entry(id)->status, EAssetStatus::Ready);
    // Still one stage run: the second load was served by the read hook alone.
    EXPECT_EQ(gStageRuns, 1);
    EXPECT_EQ(gCacheReads, 1);
    EXPECT_EQ(gCacheWrites, 1);  // a cache hit is not written again
    db().release_asset(id, true);

    // A cache file the hook refuses: the stages run instead and the load succeeds.
    mTemp.write("cache/other/" + fs::path(path_of(id, kCachedType, 42, 0x11)).filename().string(), "garbage");
    id = db().create_asset("walk", kCachedType, &empty, 0x1, true);
    EXPECT_EQ(db().get_entry(id)->status, EAssetStatus::Ready);
    // Both counters move: the hook was asked, turned down the seven bytes of "garbage", and the
    // stage then produced the data.
    EXPECT_EQ(gStageRuns, 2);
    EXPECT_EQ(gCacheReads, 2);
    db().release_asset(id, true);

    // A cache file that cannot be read: a warning, and the stages run.
    fs::remove(path_of(id, kCachedType, 42, 0x11));
    // A directory under the file's name exists but cannot be read as a file, which forces the read
    // error.
    fs::create_directories(path_of(id, kCachedType, 42, 0x11));
    log().take();
    id = db().create_asset("walk", kCachedType, &empty, 0x1, true);
    EXPECT_EQ(db().get_entry(id)->status, EAssetStatus::Ready);
    EXPECT_EQ(gStageRuns, 3);
    auto lines = log().take();
    ASSERT_FALSE(lines.empty());
    // Only the first line is pinned, so further messages after the warning do not fail the test.
    EXPECT_EQ(lines[0], warning_line("Failed to read cache file: " + path_of(id, kCachedType, 42, 0x11), "AssetCache"));
}

TEST_F(AssetCacheTest, database_keeps_the_creators_bytes_when_the_cache_hook_refuses) {
    // In-memory bytes are the initial data: a refused cache file must not take their place.
    db().add_load_stage(kCachedType, +[](const char*, AssetEntry* entry, uint32_t) {
        // Sees which bytes reached the stage: the creator's "mine", not the "cached" planted in
        // the file.
        EXPECT_EQ(std::string(static_cast<char*>(entry->data.data), entry->data.size), "mine");
        entry->data = DataBuffer{};  // not the database's to free
        return EAssetResult::Success;
    });
    db().set_cache_read(kCachedType, +[](const char*, AssetEntry*) { return 1; });
    cache().set_stamp_handler(kCachedType, stamp_42);
    db().set_cache_enabled(true);
    // The id is worked out beforehand because the cache file must be in place before create_asset
    // loads. No type flags are set in this test, so the name carries flags 0.
    AssetId id = make_asset_id("mem", kCachedType);
    mTemp.write("cache/other/" + fs::path(path_of(id, kCachedType, 42, 0)).filename().string(), "cached");
    char mine[] = "mine";
    // Four bytes, leaving out the terminator. The array is on the stack, so no unload handler is
    // registered and the stage clears the entry.
    const DataBuffer initial{4, mine};
    db().create_asset("mem", kCachedType, &initial, 0, true);
    EXPECT_EQ(db().get_entry(id)->status, EAssetStatus::Ready);
}
