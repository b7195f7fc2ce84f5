#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/hash.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "support/capture_logger.h"
#include "support/turkish_locale.h"

using namespace qel;

namespace {

constexpr StringId kIdOfAbc = 0xe71fa2190541574bull;
constexpr StringId kIdOfEmpty = 0xcbf29ce484222325ull;

// The module's memory set-up around each test: a tracking default allocator and a registered
// thread (the cache formats in the thread's scratch memory). Every test ends leak-free.
class StringCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        memory_globals::init(ESystemAllocatorType::Track);
        memory_globals::register_thread();
        mCache = allocator_new<StringCache>(*memory_globals::default_allocator(), *memory_globals::default_allocator());
    }
    void TearDown() override {
        allocator_delete(*memory_globals::default_allocator(), mCache);
        memory_globals::unregister_thread();
        EXPECT_TRUE(memory_globals::no_leaks());
        memory_globals::shutdown();
    }
    StringCache& cache() { return *mCache; }

    StringCache* mCache = nullptr;
};

// A copy of `text` in a block of exactly `length` bytes, with no terminator after it, so that
// the sanitizer sees any read past the given length.
std::unique_ptr<char[]> exact_bytes(const char* text, size_t length) {
    std::unique_ptr<char[]> bytes(new char[length]);
    std::memcpy(bytes.get(), text, length);
    return bytes;
}

}  // namespace

// The empty text has three ids: 0 through the free functions and formatting, the FNV offset
// basis through the cache itself.
TEST_F(StringCacheTest, id_rules) {
    EXPECT_EQ(cache().intern(""), kIdOfEmpty);
    EXPECT_STREQ(cache().lookup(kIdOfEmpty), "");
    EXPECT_EQ(cache().intern(nullptr), 0u);
    EXPECT_EQ(cache().intern_text(nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(cache().intern_format("%s", ""), 0u);
    EXPECT_EQ(cache().lookup(0), nullptr);

    EXPECT_EQ(cache().intern("abc"), kIdOfAbc);
    EXPECT_EQ(cache().intern("abc", 3), kIdOfAbc);
    EXPECT_STREQ(cache().lookup(kIdOfAbc), "abc");
    EXPECT_EQ(cache().intern("abcdef", 3), kIdOfAbc);
    EXPECT_EQ(cache().lookup(fnv1a_64("abcdef", 0, false)), nullptr);
    EXPECT_EQ(cache().hash("ABC", 0, true), kIdOfAbc);
    EXPECT_EQ(cache().lookup(fnv1a_64("ABC", 0, false)), nullptr);  // hashing stores nothing

    // A caller's id is taken as given; the first text stored under an id stays.
    EXPECT_EQ(cache().intern("first", 0, 5), 5u);
    EXPECT_EQ(cache().intern("second", 0, 5), 5u);
    EXPECT_STREQ(cache().lookup(5), "first");
    EXPECT_EQ(cache().lookup(fnv1a_64("first", 0, false)), nullptr);

    StringId id = 0;
    const char* stored = cache().intern_text("mesh.glb", 4, &id);
    EXPECT_STREQ(stored, "mesh");
    EXPECT_EQ(id, fnv1a_64("mesh", 0, false));
}

// Interning a slice reads exactly its bytes: every prefix of a text, each in a block of just
// that size, is stored and hashed as the prefix.
TEST_F(StringCacheTest, slices_read_only_their_bytes) {
    const std::string text = "Assets/Meshes/Robot_Arm.glb";
    for (size_t n = 1; n <= text.size(); ++n) {
        auto bytes = exact_bytes(text.data(), n);
        std::string prefix = text.substr(0, n);
        for (bool caseInsensitive : {true, false}) {  // the first call stores, and records the twin
            StringId id = cache().intern(bytes.get(), uint32_t(n), 0, caseInsensitive);
            ASSERT_EQ(id, fnv1a_64(prefix.c_str(), 0, false)) << n;
            ASSERT_STREQ(cache().lookup(id), prefix.c_str()) << n;
        }
        std::string lower = prefix;
        for (char& c : lower) c = ascii_to_lower(c);
        if (lower != prefix) {
            EXPECT_STREQ(cache().lookup(fnv1a_64(lower.c_str(), 0, false)), lower.c_str()) << n;
        }
    }
    // Terminators inside an explicit length belong to the text and its id.
    auto bytes = exact_bytes("ab\0cd", 5);
    StringId id = cache().intern(bytes.get(), 5);
    EXPECT_EQ(id, fnv1a_64("ab\0cd", 5, false));
    EXPECT_NE(id, fnv1a_64("ab", 0, false));
}

TEST_F(StringCacheTest, case_insensitive_twins) {
    StringId upper = cache().intern("ABC", 0, 0, /* caseInsensitive= */ true);
    EXPECT_STREQ(cache().lookup(upper), "ABC");
    EXPECT_STREQ(cache().lookup(kIdOfAbc), "abc");
    EXPECT_TRUE(cache().equals(upper, kIdOfAbc, true));
    EXPECT_TRUE(cache().equals(kIdOfAbc, upper, true));
    EXPECT_FALSE(cache().equals(upper, kIdOfAbc, false));
    EXPECT_FALSE(cache().equals(upper, 0, true));
    EXPECT_TRUE(cache().equals(0, 0, false));

    // A text stored earlier gets no twin later.
    StringId mixed = cache().intern("Robot");
    cache().intern("Robot", 0, 0, true);
    EXPECT_FALSE(cache().equals(mixed, fnv1a_64("robot", 0, false), true));
    EXPECT_EQ(cache().lookup(fnv1a_64("robot", 0, false)), nullptr);

    // contains: the id itself, or case-insensitively its twin.
    StringId shouting = fnv1a_64("LOUD", 0, false);
    EXPECT_FALSE(cache().contains(shouting, true));
    cache().intern("LOUD", 0, 0, true);
    EXPECT_TRUE(cache().contains(shouting));
    EXPECT_TRUE(cache().contains(fnv1a_64("loud", 0, false)));
    EXPECT_FALSE(cache().contains(12345, true));

    // Only ASCII letters are lowered, in the twin's id and in its stored text alike.
    StringId accented = cache().intern("\xC0ND", 0, 0, true);
    StringId twin = fnv1a_64("\xC0nd", 0, false);
    EXPECT_TRUE(cache().equals(accented, twin, true));
    EXPECT_STREQ(cache().lookup(twin), "\xC0nd");
}

// CPython sets the process locale; a Turkish one lowers 'I' differently in the C library. The
// twin's id and its stored text must both stay ASCII-lowered.
TEST_F(StringCacheTest, twins_ignore_the_process_locale) {
    test::ScopedTurkishLocale turkish;
    if (!turkish.ok()) GTEST_SKIP() << "no Turkish locale could be made on this machine";
    StringId id = cache().intern("ISTANBUL", 0, 0, true);
    StringId twin = fnv1a_64("istanbul", 0, false);
    EXPECT_TRUE(cache().equals(id, twin, true));
    EXPECT_STREQ(cache().lookup(twin), "istanbul");
}

// Formatting measures and then writes from the same arguments.
TEST_F(StringCacheTest, intern_format) {
    EXPECT_EQ(cache().intern_format("%s%c%s", "a", 'b', "c"), kIdOfAbc);
    EXPECT_STREQ(cache().lookup(kIdOfAbc), "abc");

    const char* expected = "mesh|-42|7|Z|beef|-1234567890123|2.500|end|99|10";
    StringId id = cache().intern_format("%s|%d|%u|%c|%x|%lld|%.3f|%s|%zu|%o", "mesh", -42, 7u, 'Z', 0xbeefu,
                                        -1234567890123LL, 2.5, "end", size_t(99), 8);
    EXPECT_EQ(id, fnv1a_64(expected, 0, false));
    EXPECT_STREQ(cache().lookup(id), expected);

    // A long result, beyond any small fixed buffer.
    std::string path(3000, 'p');
    id = cache().intern_format("%s/%s|%d", path.c_str(), path.c_str(), 1);
    EXPECT_EQ(std::string(cache().lookup(id)), path + "/" + path + "|1");

    EXPECT_EQ(cache().intern_format("%s", ""), 0u);
    EXPECT_EQ(cache().lookup(kIdOfEmpty), nullptr);  // nothing stored for it
    // Scratch memory is released when the call returns.
    EXPECT_EQ(memory_globals::scratch_allocator()->offset(), 0u);
}

// On a thread without scratch memory the scope reports it and formatting still works.
TEST_F(StringCacheTest, intern_format_without_scratch) {
    test::CaptureLogger capture;
    StringId id = 0;
    std::thread([&] { id = cache().intern_format("%s-%d", "worker", 3); }).join();
    EXPECT_EQ(id, fnv1a_64("worker-3", 0, false));
    EXPECT_STREQ(cache().lookup(id), "worker-3");
    EXPECT_EQ(capture.take().size(), 1u);
}

// Texts handed out stay where they are while the maps rebuild around them.
TEST_F(StringCacheTest, lookups_stay_valid_across_rehashes) {
    StringId first = cache().intern("scenes/warehouse.json");
    const char* text = cache().lookup(first);
    for (int i = 0; i < 5000; ++i) cache().intern(("textures/t" + std::to_string(i) + ".png").c_str(), 0, 0, i % 2 == 0);
    EXPECT_EQ(cache().lookup(first), text);
    EXPECT_STREQ(text, "scenes/warehouse.json");

    // Interning a text again stores nothing new.
    auto* track = static_cast<TrackAllocator*>(memory_globals::default_allocator());
    uint64_t blocks = track->live_blocks();
    EXPECT_EQ(cache().intern("textures/t10.png"), fnv1a_64("textures/t10.png", 0, false));
    EXPECT_EQ(cache().intern(text), first);  // a text that lives in the cache itself
    EXPECT_EQ(track->live_blocks(), blocks);

    cache().clear();
    EXPECT_EQ(cache().lookup(first), nullptr);
    EXPECT_FALSE(cache().contains(fnv1a_64("textures/t10.png", 0, false), true));
    cache().intern("after clear");
    EXPECT_STREQ(cache().lookup(fnv1a_64("after clear", 0, false)), "after clear");
}

// The free functions reach the module's cache through its singleton.
TEST_F(StringCacheTest, free_functions_use_the_singleton) {
    test::CaptureLogger capture;
    EXPECT_EQ(intern_string("mesh"), 0u);
    EXPECT_TRUE(capture.only(test::assert_line("Singleton not initialized.")));
    EXPECT_STREQ(lookup_string(5), "");
    EXPECT_TRUE(capture.only(test::assert_line("Singleton not initialized.")));

    ASSERT_TRUE(Singleton<StringCache>::create(*memory_globals::default_allocator()));
    EXPECT_EQ(intern_string(""), 0u);
    EXPECT_EQ(intern_string(nullptr), 0u);
    EXPECT_STREQ(lookup_string(0), "");
    StringId id = intern_string("mesh");
    EXPECT_EQ(id, fnv1a_64("mesh", 0, false));
    EXPECT_STREQ(lookup_string(id), "mesh");
    EXPECT_STREQ(lookup_string(id + 1), "");
    EXPECT_EQ(intern_string("MESH", 0, 0, true), fnv1a_64("MESH", 0, false));
    EXPECT_TRUE(Singleton<StringCache>::get()->equals(intern_string("MESH"), id, true));
    Singleton<StringCache>::destroy();
    EXPECT_TRUE(capture.empty());
}

TEST_F(StringCacheTest, reserve_keeps_texts) {
    StringCache sized(*memory_globals::default_allocator(), 1000);
    for (int i = 0; i < 1000; ++i) sized.intern(("n" + std::to_string(i)).c_str(), 0, 0, true);
    sized.intern("Upper", 0, 0, true);
    sized.reserve(5000);
    EXPECT_STREQ(sized.lookup(fnv1a_64("n999", 0, false)), "n999");
    EXPECT_TRUE(sized.equals(fnv1a_64("Upper", 0, false), fnv1a_64("upper", 0, false), true));
}
