// A Logger for tests: records every enabled message as "[LEVEL][category] text" and installs
// itself as the current logger for its lifetime.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"

namespace qel::test {

class CaptureLogger final : public Logger {
public:
    CaptureLogger() {
        mPrevious = log_globals::get_logger();
        set_level_flags(ELogLevel::Info | ELogLevel::Warning | ELogLevel::Error);
        log_globals::override_logger(this);
    }
    ~CaptureLogger() override { log_globals::override_logger(mPrevious); }

    void log(ELogLevel level, const char* category, const char* format, ...) override QEL_PRINTF_FORMAT(4, 5) {
        if (!enabled(level)) return;
        char text[2048];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.push_back(std::string("[") + log_level_name(level) + "][" + category + "] " + text);
    }

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }
    // Returns the recorded lines and forgets them.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::string> out;
        out.swap(mLines);
        return out;
    }
    bool empty() { return lines().empty(); }
    // True when exactly one line was recorded and it equals `line`.
    bool only(const std::string& line) {
        auto l = take();
        return l.size() == 1 && l[0] == line;
    }

private:
    Logger* mPrevious = nullptr;
    std::mutex mMutex;
    std::vector<std::string> mLines;
};

inline std::string assert_line(const std::string& text) { return "[ERROR][QEL][ASSERT_FAILURE] " + text; }

}  // namespace qel::test
