// The injection-point lists: sort order, early stop, empty lists, and points outside the table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "renderer/callback_system.h"
#include "support/capture_logger.h"
#include "support/engine_test_env.h"

namespace qel {
namespace {

// Checks how CallbackSystem orders, runs and stops the callbacks of one injection point. The tests
// register record_call with a Probe as its user data, invoke the point, and compare the names
// gathered in a shared vector with the expected call order. The probes and the vector are locals
// reached through raw pointers, so they must stay alive and in place until the last invocation.
class CallbackSystemTest : public test::EngineTest {};

// A callback's user data: its name, its result and the shared call log.
struct Probe {
    std::string name;
    bool result;
    std::vector<std::string>* calls;
};

// The name is recorded before the result is returned, so a callback that stops the list still
// appears in the log. The first two arguments go unused, which lets the tests invoke with null
// pointers.
bool record_call(Renderer*, void*, void* user) {
    Probe* probe = static_cast<Probe*>(user);
    probe->calls->push_back(probe->name);
    return probe->result;
}

TEST_F(CallbackSystemTest, lists_run_by_priority_keep_registration_order_and_stop_at_the_first_false) {
    struct Case {
        const char* what;
        std::vector<std::pair<uint8_t, bool>> records;  // (priority, result) in registration order
        // Larger priorities run first and equal ones keep their order: 127, 127, 255, 0 registered
        // as "0" to "3" run as 2, 0, 1, 3.
        std::vector<std::string> expectedCalls;          // named by registration position
        bool expectedResult;
    };
    const std::vector<Case> cases = {
        {"empty list", {}, {}, true},
        {"127, 127, 255, 0", {{127, true}, {127, true}, {255, true}, {0, true}}, {"2", "0", "1", "3"}, true},
        {"a false stops the list", {{127, true}, {127, false}, {255, true}, {0, true}}, {"2", "0", "1"}, false},
        {"first record false", {{255, false}, {0, true}}, {"0"}, false},
        {"last record false", {{255, true}, {0, false}}, {"0", "1"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CallbackSystem system(heap());
        std::vector<std::string> calls;
        std::vector<Probe> probes;
        probes.reserve(c.records.size());
        for (size_t i = 0; i < c.records.size(); ++i) probes.push_back({std::to_string(i), c.records[i].second, &calls});
        // Addresses are taken in a second loop, once probes has its final size: a push_back that
        // reallocated would leave registered pointers dangling.
        for (size_t i = 0; i < c.records.size(); ++i)
            system.register_callback(uint8_t(EInjectionPoint::PostRender), {record_call, &probes[i], c.records[i].first});
        system.sort_injection_points();
        EXPECT_EQ(system.invoke_injection_point(uint8_t(EInjectionPoint::PostRender), nullptr, nullptr), c.expectedResult);
        EXPECT_EQ(calls, c.expectedCalls);
        // Other points stay empty and answer true.
        EXPECT_TRUE(system.invoke_injection_point(uint8_t(EInjectionPoint::PreRender), nullptr, nullptr));
    }
}

TEST_F(CallbackSystemTest, records_after_the_sort_are_appended_unsorted) {
    CallbackSystem system(heap());
    std::vector<std::string> calls;
    Probe low{"low", true, &calls}, high{"high", true, &calls};
    system.register_callback(uint8_t(EInjectionPoint::Update), {record_call, &low, 0});
    system.sort_injection_points();
    // A sorted list would run 255 before 0. With no second sort, "high" stays behind "low".
    system.register_callback(uint8_t(EInjectionPoint::Update), {record_call, &high, 255});
    EXPECT_TRUE(system.invoke_injection_point(uint8_t(EInjectionPoint::Update), nullptr, nullptr));
    EXPECT_EQ(calls, (std::vector<std::string>{"low", "high"}));
}

TEST_F(CallbackSystemTest, points_outside_the_table_are_reported_and_call_nothing) {
    test::CaptureLogger log;
    CallbackSystem system(heap());
    std::vector<std::string> calls;
    // The probe would answer false and log "p" if it ran, so a true result with an empty log shows
    // that it was not called.
    Probe probe{"p", false, &calls};
    system.register_callback(8, {record_call, &probe, 0});
    EXPECT_TRUE(system.invoke_injection_point(8, nullptr, nullptr));
    EXPECT_TRUE(calls.empty());
    const std::vector<std::string> lines = log.take();
    // An ASSERT, because the next lines index both entries and must not run on a shorter list.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[ERROR][QEL][ASSERT_FAILURE] Callback system: injection point not available.");
    EXPECT_EQ(lines[1], "[ERROR][QEL][ASSERT_FAILURE] Assertion failed: i < mSize");
    const CallbackRecord defaults;
    EXPECT_EQ(defaults.callback, nullptr);
    EXPECT_EQ(defaults.priority, 255);
}

}  // namespace
}  // namespace qel
