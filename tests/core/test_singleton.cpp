/*
 * Follows one object through Singleton: create builds it from the given allocator and calls its
 * startup, get hands it out, and destroy calls shutdown, runs the destructor and returns the
 * memory. A stub class counts these steps, tracking allocators show whether blocks came back, and
 * captured log lines show the complaints about a missing or duplicate object. The singleton
 * outlives a test body, so each test that creates one must destroy it before its allocator goes
 * away.
 */
#include <gtest/gtest.h>

#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/vector.h"
#include "support/capture_logger.h"

using namespace qel;
using test::assert_line;
using test::CaptureLogger;

namespace {

const std::string kAbsent = assert_line("Singleton not initialized.");
const std::string kPresent = assert_line("Singleton already initialized.");

// A registry-like object with a member that allocates, and counters of its life.
class Registry {
public:
    // Static because the counts are read after the object is destroyed.
    static inline int started = 0;
    static inline int stopped = 0;
    static inline int destroyed = 0;
    static inline bool startResult = true;

    // The member draws on the same allocator as the object, so zero live blocks later proves that
    // the destructor ran its members too.
    explicit Registry(Allocator& allocator) : mAllocator(&allocator), mNames(allocator, 10) {}
    virtual ~Registry() {
        ++destroyed;
        mAllocator = nullptr;  // what is left of a destroyed object is not to be read
    }
    Allocator& allocator() const { return *mAllocator; }
    bool startup() {
        ++started;
        return startResult;
    }
    void shutdown() { ++stopped; }

    // The counters carry over between tests, so each test calls this first; a test that wants
    // startup to fail must clear startResult afterwards, since this sets it back to true.
    static void reset_counters() {
        started = stopped = destroyed = 0;
        startResult = true;
    }

private:
    Allocator* mAllocator;
    Vector<uint64_t> mNames;
};

}  // namespace

TEST(Singleton, absent_object_is_reported) {
    CaptureLogger capture;
    Registry::reset_counters();
    EXPECT_EQ(Singleton<Registry>::get(), nullptr);
    EXPECT_TRUE(capture.only(kAbsent));
    Singleton<Registry>::destroy();
    EXPECT_TRUE(capture.only(kAbsent));
    EXPECT_EQ(Registry::stopped + Registry::destroyed, 0);
}

TEST(Singleton, create_destroy_create_gives_a_fresh_object) {
    CaptureLogger capture;
    Registry::reset_counters();
    TrackAllocator heap;
    EXPECT_TRUE(Singleton<Registry>::create(heap));
    Registry* first = Singleton<Registry>::get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(&first->allocator(), &heap);
    EXPECT_EQ(Registry::started, 1);

    Singleton<Registry>::destroy();
    EXPECT_EQ(Registry::stopped, 1);
    EXPECT_EQ(Registry::destroyed, 1);
    EXPECT_EQ(heap.live_blocks(), 0u);  // the object and its member storage are back

    // A different allocator shows that the second object uses the one passed to its own create,
    // with nothing kept from the first.
    TrackAllocator other;
    EXPECT_TRUE(Singleton<Registry>::create(other));
    EXPECT_EQ(&Singleton<Registry>::get()->allocator(), &other);
    Singleton<Registry>::destroy();
    EXPECT_EQ(other.live_blocks(), 0u);
    EXPECT_TRUE(capture.empty());
}

TEST(Singleton, second_create_keeps_the_existing_object) {
    CaptureLogger capture;
    Registry::reset_counters();
    TrackAllocator heap;
    EXPECT_TRUE(Singleton<Registry>::create(heap));
    Registry* first = Singleton<Registry>::get();
    uint64_t blocks = heap.live_blocks();

    EXPECT_FALSE(Singleton<Registry>::create(heap));
    EXPECT_TRUE(capture.only(kPresent));
    EXPECT_EQ(Singleton<Registry>::get(), first);
    EXPECT_EQ(Registry::started, 1);          // not started again
    EXPECT_EQ(heap.live_blocks(), blocks);    // nothing new made, nothing abandoned

    Singleton<Registry>::destroy();
    EXPECT_EQ(heap.live_blocks(), 0u);
}

TEST(Singleton, failed_startup_is_returned_and_the_object_stays) {
    Registry::reset_counters();
    Registry::startResult = false;
    TrackAllocator heap;
    // False here reports startup's result, not a missing object: the instance exists and the
    // caller still has to destroy it.
    EXPECT_FALSE(Singleton<Registry>::create(heap));
    EXPECT_NE(Singleton<Registry>::get(), nullptr);
    Singleton<Registry>::destroy();
    EXPECT_EQ(heap.live_blocks(), 0u);
}

TEST(Singleton, object_counts_as_default_memory_until_destroyed) {
    memory_globals::init(ESystemAllocatorType::Track);
    Registry::reset_counters();
    // The object lives in the default allocator, so it must be destroyed before the leak check and
    // before shutdown.
    Singleton<Registry>::create(*memory_globals::default_allocator());
    EXPECT_FALSE(memory_globals::no_leaks());
    Singleton<Registry>::destroy();
    EXPECT_TRUE(memory_globals::no_leaks());
    memory_globals::shutdown();
}
