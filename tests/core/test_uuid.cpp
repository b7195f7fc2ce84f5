#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "core/uuid.h"
#include "support/capture_logger.h"
#include "support/run_process.h"

using namespace qel;

namespace {

// A clock that answers `value` for the first `holdReads` reads and `value + 1` after that.
struct StepClock {
    uint64_t value;
    uint64_t holdReads;
    uint64_t reads = 0;
    static uint64_t read(void* self) {
        auto* clock = static_cast<StepClock*>(self);
        return clock->reads++ < clock->holdReads ? clock->value : clock->value + 1;
    }
};

uint64_t time_field(uint64_t id) { return id >> 22; }
uint64_t node_field(uint64_t id) { return (id >> 12) & 1023u; }
uint64_t sequence_field(uint64_t id) { return id & 4095u; }
constexpr uint64_t kLow41 = (uint64_t(1) << 41) - 1;

}  // namespace

TEST(UUID, bit_layout) {
    // Time stamps are usually negative (the steady clock starts at boot): only the low 41 bits
    // of the two's-complement value are kept, and bit 63 stays clear.
    for (uint64_t t : {uint64_t(1), uint64_t(12345), ~uint64_t(0), uint64_t(-1580601600000000ll + 3600000000ll)}) {
        StepClock clock{t, ~uint64_t(0)};
        UUIDGenerator generator(&StepClock::read, &clock);
        const uint64_t id = generator.generate();
        EXPECT_EQ(id >> 63, 0u);
        EXPECT_EQ(time_field(id), t & kLow41);
        EXPECT_LT(node_field(id), 1023u);
        EXPECT_EQ(sequence_field(id), 0u);
    }
}

TEST(UUID, sequence_counts_within_a_microsecond) {
    struct Script {
        std::vector<uint64_t> times;
        size_t next = 0;
        static uint64_t read(void* self) {
            auto* s = static_cast<Script*>(self);
            return s->times[std::min(s->next++, s->times.size() - 1)];
        }
    } script{{100, 100, 100, 101, 101, 250}};
    UUIDGenerator generator(&Script::read, &script);
    const uint64_t expected[][2] = {{100, 0}, {100, 1}, {100, 2}, {101, 0}, {101, 1}, {250, 0}};
    uint64_t node = ~uint64_t(0);
    for (auto& e : expected) {
        const uint64_t id = generator.generate();
        EXPECT_EQ(time_field(id), e[0]);
        EXPECT_EQ(sequence_field(id), e[1]);
        if (node == ~uint64_t(0)) node = node_field(id);
        EXPECT_EQ(node_field(id), node);
    }
}

TEST(UUID, id_4097_within_one_microsecond_waits_for_the_next) {
    // The clock stands still for 4096 ids, the first read of the 4097th and three more reads.
    StepClock clock{5000, 4096 + 1 + 3};
    UUIDGenerator generator(&StepClock::read, &clock);
    std::vector<uint64_t> ids;
    for (int i = 0; i < 4096; ++i) ids.push_back(generator.generate());
    for (int i = 0; i < 4096; ++i) {
        ASSERT_EQ(time_field(ids[i]), 5000u);
        ASSERT_EQ(sequence_field(ids[i]), uint64_t(i));
    }
    const uint64_t next = generator.generate();
    EXPECT_EQ(time_field(next), 5001u);
    EXPECT_EQ(sequence_field(next), 0u);
    EXPECT_EQ(clock.reads, 4096u + 1 + 3 + 1);  // it spun on the clock until it moved
    const uint64_t after = generator.generate();
    EXPECT_EQ(time_field(after), 5001u);
    EXPECT_EQ(sequence_field(after), 1u);

    StepClock waiting{77, 5};
    UUIDGenerator idle(&StepClock::read, &waiting);
    EXPECT_EQ(idle.wait_until_after(77), 78u);
    EXPECT_EQ(waiting.reads, 6u);
}

TEST(UUID, steady_clock_time_stamp) {
    UUIDGenerator generator;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t expected = int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000 - 1580601600000000ll;
    const int64_t t = int64_t(generator.timestamp_us());
    EXPECT_GE(t, expected);
    EXPECT_LT(t, expected + 1000000);

    // Ids of one generator rise and differ; a new one follows an earlier one.
    uint64_t previous = generator.generate();
    for (int i = 0; i < 10000; ++i) {
        const uint64_t id = generator.generate();
        ASSERT_GT(id, previous);
        ASSERT_EQ(node_field(id), node_field(previous));
        previous = id;
    }
}

TEST(UUID, unique_across_four_threads) {
    UUIDGenerator generator;
    constexpr int kPerThread = 100000;
    std::vector<std::vector<uint64_t>> made(4);
    std::vector<std::thread> threads;
    for (auto& ids : made) {
        threads.emplace_back([&generator, &ids] {
            ids.reserve(kPerThread);
            for (int i = 0; i < kPerThread; ++i) ids.push_back(generator.generate());
        });
    }
    for (auto& t : threads) t.join();
    std::vector<uint64_t> all;
    for (auto& ids : made) all.insert(all.end(), ids.begin(), ids.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(all.size(), 4u * kPerThread);
}

TEST(UUID, generators_draw_their_own_nodes) {
    std::vector<uint64_t> nodes;
    for (int i = 0; i < 8; ++i) {
        UUIDGenerator generator;
        nodes.push_back(node_field(generator.generate()));
        EXPECT_LT(nodes.back(), 1023u);
    }
    // Eight equal draws out of 1023 values would take a broken random source.
    EXPECT_NE(std::count(nodes.begin(), nodes.end(), nodes[0]), 8);
}

// A forked child is another process, with a node of its own: the generator it inherited draws its
// node again, never the parent's, so that parent and child, generating at the same instants, do
// not hand out the same ids (with the parent's node every microsecond's ids would be alike in
// both). Many children, so that a draw that may land on the parent's node (1 in 1023) shows.
TEST(UUID, a_forked_child_draws_its_own_node) {
    UUIDGenerator generator;
    const uint64_t parentNode = node_field(generator.generate());
    EXPECT_EQ(node_field(generator.generate()), parentNode);
    std::vector<uint64_t> childNodes;
    for (int i = 0; i < 200; ++i) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const uint64_t first = node_field(generator.generate());
            const uint64_t nodes[2] = {first, node_field(generator.generate())};
            _exit(write(fds[1], nodes, sizeof nodes) == ssize_t(sizeof nodes) ? 0 : 1);
        }
        close(fds[1]);
        uint64_t nodes[2] = {~uint64_t(0), ~uint64_t(0)};
        EXPECT_EQ(read(fds[0], nodes, sizeof nodes), ssize_t(sizeof nodes));
        close(fds[0]);
        EXPECT_EQ(test::wait_for_child(child, 30), 0);
        EXPECT_LT(nodes[0], 1023u);
        EXPECT_EQ(nodes[1], nodes[0]);  // drawn once in the child
        childNodes.push_back(nodes[0]);
    }
    EXPECT_EQ(std::count(childNodes.begin(), childNodes.end(), parentNode), 0);
    EXPECT_GT(std::set<uint64_t>(childNodes.begin(), childNodes.end()).size(), 100u);  // still drawn
    EXPECT_EQ(node_field(generator.generate()), parentNode);  // the parent's stays
}

TEST(UUID, assign_new_uuid_uses_the_module_generator) {
    uint64_t a = ~uint64_t(0);
    uint64_t b = ~uint64_t(0);
    assign_new_uuid(&a);
    assign_new_uuid(&b);
    EXPECT_NE(a, b);
    EXPECT_EQ(a >> 63, 0u);
    EXPECT_EQ(node_field(a), node_field(b));
    EXPECT_EQ(node_field(UUIDGenerator::instance().generate()), node_field(a));
    EXPECT_EQ(&UUIDGenerator::instance(), &UUIDGenerator::instance());

    test::CaptureLogger capture;
    assign_new_uuid(nullptr);
    EXPECT_TRUE(capture.only(test::assert_line("Assertion failed: id != nullptr")));
}
