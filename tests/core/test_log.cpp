/*
 * Checks level names, level filtering, replacing the current logger, failed asserts and the
 * console's line format. Where output matters, a test puts a CaptureLogger on the stack, which is
 * the current logger for its scope, logs through the macros and compares the collected lines.
 * Flags belong to whichever logger is current, so a test that changes the console's own flags must
 * put them back. The last test calls a ConsoleLogger directly and reads back what reached stdout.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>
#include <string>

#include "core/log.h"
#include "support/capture_logger.h"

using namespace qel;
using qel::test::CaptureLogger;

TEST(Log, level_names_include_unknown_for_zero_and_several_bits) {
    EXPECT_STREQ(log_level_name(ELogLevel::Verbose), "VERBOSE");
    EXPECT_STREQ(log_level_name(ELogLevel::Info), "INFO");
    EXPECT_STREQ(log_level_name(ELogLevel::Warning), "WARNING");
    EXPECT_STREQ(log_level_name(ELogLevel::Error), "ERROR");
    EXPECT_STREQ(log_level_name(ELogLevel::Off), "UNKNOWN");
    EXPECT_STREQ(log_level_name(ELogLevel::Warning | ELogLevel::Error), "UNKNOWN");
}

TEST(Log, fresh_console_logger_writes_warnings_and_errors_only) {
    EXPECT_EQ(log_flags(), ELogLevel::Warning | ELogLevel::Error);
    CaptureLogger capture;  // a new logger starts with the same default, widened by the test class
    capture.set_level_flags(kDefaultLogLevels);
    QEL_LOG_INFO("CAT", "info");
    QEL_LOG_WARNING("CAT", "warn %d", 1);
    QEL_LOG_ERROR("ASSETDB", "error %s", "x");
    QEL_LOG(ELogLevel::Off, "CAT", "never");
    // A combined level passes the filter because it shares bits with the enabled flags, whereas
    // Off has no bits to match, so three lines are expected from five calls.
    QEL_LOG(ELogLevel::Warning | ELogLevel::Error, "CAT", "several bits");
    auto lines = capture.take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[WARNING][CAT] warn 1");
    EXPECT_EQ(lines[1], "[ERROR][ASSETDB] error x");
    EXPECT_EQ(lines[2], "[UNKNOWN][CAT] several bits");
}

TEST(Log, flags_off_write_nothing) {
    CaptureLogger capture;
    set_log_flags(ELogLevel::Off);
    QEL_LOG_ERROR("CAT", "e");
    QEL_LOG_WARNING("CAT", "w");
    EXPECT_TRUE(capture.empty());
}

TEST(Log, set_log_flags_acts_on_the_current_logger_only) {
    ELogLevel consoleBefore = log_flags();
    {
        CaptureLogger capture;
        set_log_flags(ELogLevel::Error);
        EXPECT_EQ(log_flags(), ELogLevel::Error);
        EXPECT_EQ(capture.level_flags(), ELogLevel::Error);
    }
    EXPECT_EQ(log_flags(), consoleBefore);

    // After a reset the console's own earlier flags are in force again.
    set_log_flags(ELogLevel(14));
    {
        CaptureLogger capture;
        set_log_flags(ELogLevel::Error);
        log_globals::reset_logger();
        EXPECT_EQ(log_flags(), ELogLevel(14));
    }
    // The console logger outlives this test, and the check of its default flags would fail if it
    // ran after this one without the restore.
    set_log_flags(consoleBefore);
}

TEST(Log, null_override_is_reported_through_the_current_logger_which_stays) {
    CaptureLogger capture;
    log_globals::override_logger(nullptr);
    EXPECT_TRUE(capture.only(test::assert_line("log_globals::override_logger cannot take a null logger.")));
    EXPECT_EQ(log_globals::get_logger(), &capture);
    QEL_LOG_ERROR("CAT", "still here");
    // The count is 1 because the check with only() has already consumed the assert line.
    EXPECT_EQ(capture.take().size(), 1u);
}

TEST(Log, failed_assert_writes_one_line_and_continues) {
    CaptureLogger capture;
    int after = 0;
    int evaluations = 0;
    // The first evaluation gives 1 == 2, which fails; a macro that evaluated its condition again
    // would leave the counter at 2.
    QEL_ASSERT(++evaluations == 2);
    after = 1;
    QEL_ASSERT_MSG(false, "Memory Globals: %s", "Memory globals not initialized.");
    QEL_ASSERT(true);
    EXPECT_EQ(after, 1);
    EXPECT_EQ(evaluations, 1);
    auto lines = capture.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], test::assert_line("Assertion failed: ++evaluations == 2"));
    EXPECT_EQ(lines[1], test::assert_line("Memory Globals: Memory globals not initialized."));
}

TEST(Log, console_logger_line_format) {
    // The console writes to C stdout; redirect it into a temporary file for the check.
    std::fflush(stdout);
    FILE* tmp = std::tmpfile();
    ASSERT_NE(tmp, nullptr);
    // Keeps a second descriptor for the real stdout, since dup2 closes the original one.
    int saved = dup(fileno(stdout));
    dup2(fileno(tmp), fileno(stdout));
    ConsoleLogger console;
    console.log(ELogLevel::Error, "QEL][ASSERT_FAILURE", "Assertion failed: %s", "i < mSize");
    console.log(ELogLevel::Info, "CAT", "not written");
    console.set_level_flags(ELogLevel::Info);
    console.log(ELogLevel::Info, "CAT", "%d", 7);
    // Must come before stdout is restored, or text still buffered would go to the real stdout
    // instead of the file.
    std::fflush(stdout);
    dup2(saved, fileno(stdout));
    close(saved);
    std::rewind(tmp);
    char buffer[256] = {};
    size_t n = std::fread(buffer, 1, sizeof buffer - 1, tmp);
    std::fclose(tmp);
    EXPECT_EQ(std::string(buffer, n), "[ERROR][QEL][ASSERT_FAILURE] Assertion failed: i < mSize\n[INFO][CAT] 7\n");
}
