/*
 * Exercises the file functions of core/file.h against real files: whole reads, plain writes,
 * atomic-looking replacement, status queries and recursive listing. Each test sets up its files in
 * a temporary directory of its own, calls the function, then checks the result code together with
 * what must not have changed: the caller's buffer or vector, the old file contents, the
 * directory's entries. CountingAllocator sits between the readers and the heap to show when memory
 * is requested and to make requests fail. Results on disk are checked through the standard library
 * and system calls, so a fault in the readers cannot hide one in the writers.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/file.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

using namespace qel;

namespace {

// Counts the requests it sees; `failNext` makes it answer null as an exhausted heap would.
class CountingAllocator final : public Allocator {
public:
    void* allocate(uint64_t size, uint32_t alignment) override {
        // Counted before the failure check, so refused requests show up in requests() as well.
        ++mRequests;
        return mFail ? nullptr : mInner.allocate(size, alignment);
    }
    void* reallocate(void* block, uint64_t size, uint32_t alignment) override {
        ++mRequests;
        return mFail ? nullptr : mInner.reallocate(block, size, alignment);
    }
    // Passes through even while failing, so blocks handed out earlier can still be released.
    void deallocate(void* block) override { mInner.deallocate(block); }
    uint64_t allocation_size(void* block) override { return mInner.allocation_size(block); }

    int requests() const { return mRequests; }
    uint64_t live_blocks() const { return mInner.live_blocks(); }
    // The setting lasts until it is changed again: after fail(true) both allocate and reallocate
    // answer null on each call, not just on the next one.
    void fail(bool on) { mFail = on; }

private:
    TrackAllocator mInner;
    int mRequests = 0;
    bool mFail = false;
};

// A file of `size` bytes that takes no disk space: holes read as zeros.
std::string sparse_file(const test::TempDir& dir, const char* name, uint64_t size) {
    std::string path = dir.write(name, "");
    // Growing the empty file leaves one hole of the full size. EXPECT is used because the ASSERT
    // macros return without a value, which does not compile in a function that returns a string.
    EXPECT_EQ(truncate(path.c_str(), off_t(size)), 0);
    return path;
}

// Goes through a standard stream instead of the functions under test. A file that cannot be opened
// also yields an empty string, so an empty result alone does not prove that the file exists.
std::string read_back(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first size that 32 bits cannot hold. Cut to 32 bits, k4GiB + 10 would become 10 and k4GiB
// itself 0, so a reader that narrowed the size too early would take these files for a tiny one and
// an empty one.
constexpr uint64_t k4GiB = uint64_t(1) << 32;

}  // namespace

TEST(File, read_file_to_buffer_results) {
    test::TempDir dir;
    dir.write("dir/placeholder", "");
    EXPECT_EQ(mkfifo(dir.path("fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        EFileResult expected;
    };
    // The files are created while this array is being initialised, so they all exist before the
    // loop starts.
    const Case cases[] = {
        {dir.path("missing.bin"), EFileResult::OpenFailed},
        {dir.path("dir"), EFileResult::OpenFailed},   // Linux opens directories; we do not read them
        {dir.path("fifo"), EFileResult::OpenFailed},  // and the open must not wait for a writer
        {dir.write("empty.bin", ""), EFileResult::EmptyFile},
        {sparse_file(dir, "huge.bin", k4GiB + 10), EFileResult::IOError},
        {sparse_file(dir, "exactly4g.bin", k4GiB), EFileResult::IOError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CountingAllocator allocator;
        int sentinel = 0;
        // Starts with recognisable values, so the checks below show that a failed read leaves both
        // the size and the pointer as the caller had them.
        DataBuffer buffer{7, &sentinel};
        EXPECT_EQ(read_file_to_buffer(c.path.c_str(), buffer, allocator), c.expected);
        EXPECT_EQ(buffer.size, 7u);
        EXPECT_EQ(buffer.data, &sentinel);
        EXPECT_EQ(allocator.requests(), 0);  // nothing is allocated before the size is known to fit
    }
    DataBuffer untouched;
    CountingAllocator allocator;
    EXPECT_EQ(read_file_to_buffer(nullptr, untouched, allocator), EFileResult::OpenFailed);
}

TEST(File, read_file_to_buffer_success_and_out_of_memory) {
    test::TempDir dir;
    // The explicit length is needed because the text holds a zero byte: built from the pointer
    // alone, the string would stop after "0123". The bytes 0xFF and 0x80 check that nothing is
    // treated as text.
    const std::string path = dir.write("ten.bin", std::string("0123\0\xff\x80xyz", 10));
    CountingAllocator allocator;
    DataBuffer buffer;
    ASSERT_EQ(read_file_to_buffer(path.c_str(), buffer, allocator), EFileResult::Success);
    ASSERT_EQ(buffer.size, 10u);
    EXPECT_EQ(std::memcmp(buffer.data, "0123\0\xff\x80xyz", 10), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data) % 8, 0u);
    EXPECT_EQ(allocator.allocation_size(buffer.data), 10u + 32u);  // one block of the file size
    // The caller owns the block and returns it to the allocator it passed in. Without this the
    // live_blocks check at the end would count this block too.
    allocator.deallocate(buffer.data);

    // The file is the one just read successfully, so the refused allocation is the only reason
    // left for the next call to fail.
    allocator.fail(true);
    DataBuffer failed;
    EXPECT_EQ(read_file_to_buffer(path.c_str(), failed, allocator), EFileResult::OutOfMemory);
    EXPECT_EQ(failed.data, nullptr);
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

TEST(File, read_file_to_bytes_results) {
    test::TempDir dir;
    const std::string ten = dir.write("ten.txt", "abcdefghij");
    const std::string empty = dir.write("empty.txt", "");
    dir.write("dir/placeholder", "");
    const std::string huge = sparse_file(dir, "huge.bin", k4GiB + 10);
    // 2^32 - 1 bytes fit a vector, but not with the terminating byte.
    const std::string edge = sparse_file(dir, "edge.bin", k4GiB - 1);
    struct Case {
        std::string path;
        // Also picks the function under test: read_text_file when true, read_file_to_bytes without
        // termination when false.
        bool terminate;
        int expected;
        std::string contents;  // what the vector holds afterwards
    };
    const Case cases[] = {
        {ten, false, 0, "abcdefghij"},
        {ten, true, 0, std::string("abcdefghij\0", 11)},
        {empty, false, 0, ""},
        {empty, true, 0, std::string("\0", 1)},
        {dir.path("missing.txt"), true, 1, "old"},
        {dir.path("dir"), false, 1, "old"},
        {huge, false, 1, "old"},
        {edge, true, 1, "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.terminate ? " terminated" : ""));
        CountingAllocator allocator;
        Vector<uint8_t> bytes(allocator);
        // Old contents serve both outcomes: a success must replace them, not append to them, and a
        // failure must leave them. These pushes make requests of their own, which is why the count
        // is taken afterwards.
        for (char ch : std::string("old")) bytes.push_back(uint8_t(ch));
        const int requestsBefore = allocator.requests();
        EXPECT_EQ(c.terminate ? read_text_file(c.path.c_str(), bytes) : read_file_to_bytes(c.path.c_str(), bytes, false),
                  c.expected);
        // Built from pointer and size, so a terminating zero counts as a byte: the terminated
        // ten-byte file must compare as eleven.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), c.contents);
        // Only failures have a fixed count, since a successful read may have to grow the vector.
        if (c.expected != 0) {
            EXPECT_EQ(allocator.requests(), requestsBefore);
        }
    }
}

TEST(File, read_file_to_bytes_keeps_vector_when_it_cannot_grow) {
    test::TempDir dir;
    const std::string path = dir.write("big.txt", std::string(100, 'x'));
    CountingAllocator allocator;
    Vector<uint8_t> bytes(allocator);
    bytes.push_back(1);
    // Must come after the push, which needs memory itself. The read then wants 101 bytes, 100 from
    // the file and one terminator, and the growth is refused.
    allocator.fail(true);
    {
        test::CaptureLogger capture;  // the vector reports its failed growth
        EXPECT_EQ(read_file_to_bytes(path.c_str(), bytes, true), 1);
    }
    ASSERT_EQ(bytes.size(), 1u);
    EXPECT_EQ(bytes[0], 1);
}

TEST(File, writes_create_truncate_and_fail_to_open) {
    test::TempDir dir;
    TrackAllocator allocator;
    Vector<uint8_t> bytes(allocator);
    for (char ch : std::string("0123456789")) bytes.push_back(uint8_t(ch));
    const std::string path = dir.path("out.bin");
    EXPECT_EQ(write_file_from_bytes(path.c_str(), bytes), EFileResult::Success);
    EXPECT_EQ(read_back(path), "0123456789");

    // The array has four bytes with its terminator; the buffers below pass a size of 3, so the
    // zero must not reach the file.
    char three[] = "abc";
    EXPECT_EQ(write_file_from_buffer(path.c_str(), DataBuffer{3, three}), EFileResult::Success);
    // Shorter than the ten digits before it on purpose: written over them without truncation, the
    // file would read "abc3456789".
    EXPECT_EQ(read_back(path), "abc");  // truncated, not overwritten in place

    Vector<uint8_t> none(allocator);
    EXPECT_EQ(write_file_from_bytes(path.c_str(), none), EFileResult::Success);
    // Needed beside the next check, because read_back gives an empty string for a missing file
    // too.
    EXPECT_TRUE(is_file(path.c_str()));
    EXPECT_EQ(read_back(path), "");

    EXPECT_EQ(write_file_from_bytes(dir.path("no/such/dir/out.bin").c_str(), bytes), EFileResult::OpenFailed);
    EXPECT_EQ(write_file_from_buffer(dir.path().c_str(), DataBuffer{3, three}), EFileResult::OpenFailed);
    EXPECT_EQ(write_file_from_buffer(nullptr, DataBuffer{3, three}), EFileResult::OpenFailed);
    // This device opens normally but refuses writes with ENOSPC, which tells IOError apart from
    // OpenFailed. The check is skipped where the device is absent.
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_EQ(write_file_from_bytes("/dev/full", bytes), EFileResult::IOError);
    }
}

namespace {

// The names in `directory`, sorted.
std::vector<std::string> entries(const std::string& directory) {
    std::vector<std::string> names;
    // Not recursive, but names starting with a dot are included, so a temporary file left beside
    // the target would show up. The iteration order is unspecified, hence the sort.
    for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

EFileResult replace_with_text(const std::string& path, const std::string& text) {
    return replace_file(path.c_str(), text.data(), text.size());
}

mode_t mode_of(const std::string& path) {
    struct stat status;
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    // Drops the file type bits and keeps the permissions with the set-id and sticky bits. stat
    // follows links, so a link reports the mode of its target.
    return status.st_mode & 07777;
}

}  // namespace

TEST(File, replace_file_creates_and_replaces_whole) {
    test::TempDir dir;
    const std::string path = dir.path("profile.json");
    // Longer, shorter, empty, longer again: each time exactly the new bytes, and nothing beside.
    for (const std::string& text : {std::string(5000, 'a'), std::string("{}"), std::string(), std::string("{\n}")}) {
        ASSERT_EQ(replace_with_text(path, text), EFileResult::Success);
        EXPECT_EQ(read_back(path), text);
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"profile.json"});
    }
    // A new file gets the mode a plain create gives.
    const std::string plain = dir.path("plain.json");
    // Serves as the reference because the mode of a new file depends on the umask of the process,
    // so no fixed number could be expected here.
    ASSERT_EQ(write_file_from_buffer(plain.c_str(), DataBuffer{0, nullptr}), EFileResult::Success);
    EXPECT_EQ(mode_of(path), mode_of(plain));
}

TEST(File, replace_file_keeps_the_mode_and_follows_links) {
    test::TempDir dir;
    const std::string path = dir.write("kept.json", "old");
    // chmod ignores the umask, so the mode is exactly 0640. Under a common umask of 022 a newly
    // created file would usually get 0644, which would reveal a replacement that lost the old
    // mode.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(replace_with_text(path, "new"), EFileResult::Success);
    EXPECT_EQ(mode_of(path), 0640u);

    // Through a link the file it names is replaced and the link stays a link.
    const std::string link = dir.path("link.json");
    // The target is relative, so it has to be resolved from the directory of the link, not from
    // the working directory of the test.
    ASSERT_EQ(symlink("kept.json", link.c_str()), 0);
    ASSERT_EQ(replace_with_text(link, "through"), EFileResult::Success);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_back(path), "through");

    // A link that names nothing becomes the file.
    const std::string dangling = dir.path("dangling.json");
    // The directory "nowhere" does not exist, so the file cannot be created at the place the link
    // points to.
    ASSERT_EQ(symlink("nowhere/none.json", dangling.c_str()), 0);
    ASSERT_EQ(replace_with_text(dangling, "file"), EFileResult::Success);
    EXPECT_FALSE(std::filesystem::is_symlink(dangling));
    EXPECT_EQ(read_back(dangling), "file");
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"dangling.json", "kept.json", "link.json"}));
}

TEST(File, replace_file_refuses_what_it_may_not_replace) {
    test::TempDir dir;
    const std::string file = dir.write("file.json", "good");
    const std::string fifo = dir.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.path("sub").c_str(), 0700), 0);
    struct Case {
        std::string path;
        // The errno value is part of what callers may rely on, since all of these cases share the
        // one result OpenFailed.
        int error;
    };
    const Case cases[] = {
        {dir.path("missing/out.json"), ENOENT},
        {file + "/out.json", ENOTDIR},
        {dir.path("sub"), EISDIR},
        {fifo, EINVAL},
        {"", ENOENT},
    };
    // Taken after the setup, so that comparing against it later reveals both a lost entry and a
    // leftover temporary file.
    const std::vector<std::string> before = entries(dir.path());
    for (const Case& c : cases) {
        // Successful calls need not clear errno, so a value left by the previous case could
        // otherwise satisfy this one.
        errno = 0;
        EXPECT_EQ(replace_with_text(c.path, "new"), EFileResult::OpenFailed) << c.path;
        EXPECT_EQ(errno, c.error) << c.path;
    }
    errno = 0;
    EXPECT_EQ(replace_file(nullptr, "x", 1), EFileResult::OpenFailed);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(entries(dir.path()), before);
    // entries does not descend into directories, so a temporary file left inside "sub" would
    // escape the comparison above.
    EXPECT_TRUE(entries(dir.path("sub")).empty());
    EXPECT_EQ(read_back(file), "good");
}

TEST(File, replace_file_failing_midway_leaves_the_old_file) {
    test::TempDir dir;
    const std::string path = dir.write("scene.json", "the good file");
    // Bytes whose second page cannot be read: the write stops there with EFAULT after the first
    // page already went out.
    const long page = sysconf(_SC_PAGESIZE);
    void* pages = mmap(nullptr, size_t(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    std::memset(pages, 'x', size_t(page));
    // mprotect needs a page-aligned address, which holds here because mmap returns the start of a
    // page.
    ASSERT_EQ(mprotect(static_cast<char*>(pages) + page, size_t(page), PROT_NONE), 0);
    errno = 0;
    EXPECT_EQ(replace_file(path.c_str(), pages, uint64_t(2 * page)), EFileResult::IOError);
    // Read after replace_file has returned, so whatever cleanup it does must not overwrite the
    // error of the failed write. It is also checked before munmap, which could change errno.
    EXPECT_EQ(errno, EFAULT);
    munmap(pages, size_t(2 * page));
    EXPECT_EQ(read_back(path), "the good file");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"scene.json"});
}

TEST(File, status_table) {
    test::TempDir dir;
    const std::string file = dir.write("a.txt", "x");
    struct Case {
        const char* path;
        // Three separate answers, because a path can exist and be neither of the other two, as
        // /dev/null does; "not a directory" is not enough to make a regular file.
        bool exists, directory, regular;
    };
    const Case cases[] = {
        {file.c_str(), true, false, true},
        {dir.path().c_str(), true, true, false},
        {"/dev/null", true, false, false},
        {"/definitely/not/here", false, false, false},
        {"", false, false, false},
        {nullptr, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        EXPECT_EQ(file_exists(c.path), c.exists);
        EXPECT_EQ(is_directory(c.path), c.directory);
        EXPECT_EQ(is_file(c.path), c.regular);
    }
}

TEST(File, list_files_with_extension_walks_recursively) {
    test::TempDir dir;
    for (const char* name : {"a.txt", "sub/b.txt", "sub/deeper/c.txt", "d.TXT", "e.json", ".txt", "f.tar.txt", "g"}) {
        dir.write(name, "x");
    }
    std::filesystem::create_directories(dir.path("empty.txt"));  // a directory is no file
    // Runs one listing over a fresh vector and allocator and returns sorted copies, as both are
    // gone when the lambda returns. The allocator is declared first so that it outlives the
    // strings.
    auto listed = [&](const char* extension, bool* ok) {
        TrackAllocator allocator;
        Vector<String> out(allocator);
        *ok = list_files_with_extension(dir.path().c_str(), out, extension);
        std::vector<std::string> names;
        // Skips the directory and its slash: for a directory "/tmp/x" of 6 characters the offset
        // is 7, which turns "/tmp/x/sub/b.txt" into "sub/b.txt".
        for (const String& s : out) names.push_back(s.c_str() + dir.path().size() + 1);
        std::sort(names.begin(), names.end());
        return names;
    };
    bool ok = false;
    // ".txt" alone is a name without extension; the comparison is case-sensitive.
    EXPECT_EQ(listed(".txt", &ok), (std::vector<std::string>{"a.txt", "f.tar.txt", "sub/b.txt", "sub/deeper/c.txt"}));
    EXPECT_TRUE(ok);
    // A null extension means no filter: the eight files written above are listed, and the
    // directories are not.
    EXPECT_EQ(listed(nullptr, &ok).size(), 8u);
    EXPECT_TRUE(ok);
    EXPECT_EQ(listed("", &ok), (std::vector<std::string>{".txt", "g"}));

    TrackAllocator allocator;
    Vector<String> out(allocator);
    // One vector is passed to all three failing calls, so the size check at the end covers each of
    // them.
    EXPECT_FALSE(list_files_with_extension(dir.path("missing").c_str(), out, nullptr));
    EXPECT_FALSE(list_files_with_extension(dir.path("a.txt").c_str(), out, nullptr));
    EXPECT_FALSE(list_files_with_extension(nullptr, out, nullptr));
    EXPECT_EQ(out.size(), 0u);
}
