// Logging and assertions: one process-wide, replaceable Logger and the QEL_ASSERT idiom.
//
// This is the lowest layer of the engine: it allocates nothing, so it works before, during and
// after the memory system exists. A failed QEL_ASSERT is logged at Error under the category
// "QEL][ASSERT_FAILURE" and execution goes on with the next statement: code after an assertion
// must stay safe on its own.
#pragma once

#include <cstdint>
#include <mutex>

#include "core/flags.h"

#define QEL_PRINTF_FORMAT(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

namespace qel {

// 8-bit set of level flags; a logger writes a message whose level shares a bit with its flags.
enum class ELogLevel : uint8_t {
    Off = 0,
    Verbose = 1,
    Info = 2,
    Warning = 4,
    Error = 8,
};

QEL_FLAG_OPERATORS(ELogLevel)

constexpr ELogLevel kDefaultLogLevels = ELogLevel::Warning | ELogLevel::Error;

class Logger {
public:
    Logger() = default;
    virtual ~Logger() = default;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Writes one message: `format` expanded printf-style with the arguments.
    virtual void log(ELogLevel level, const char* category, const char* format, ...)
        QEL_PRINTF_FORMAT(4, 5) = 0;

    ELogLevel level_flags() const { return mLevelFlags; }
    void set_level_flags(ELogLevel flags) { mLevelFlags = flags; }

protected:
    bool enabled(ELogLevel level) const { return (uint8_t(level) & uint8_t(mLevelFlags)) != 0; }

    ELogLevel mLevelFlags = kDefaultLogLevels;
};

// The built-in logger: one line per enabled message on standard output, "[LEVEL][category] message".
class ConsoleLogger final : public Logger {
public:
    void log(ELogLevel level, const char* category, const char* format, ...) override
        QEL_PRINTF_FORMAT(4, 5);

private:
    std::mutex mMutex;
};

namespace log_globals {
Logger* get_logger();
// Installs `logger` (owned by the caller). A null pointer is reported and the current one stays.
void override_logger(Logger* logger);
// Makes the built-in console logger current again, with whatever flags it last had.
void reset_logger();
}  // namespace log_globals

ELogLevel log_flags();
void set_log_flags(ELogLevel flags);
// "VERBOSE", "INFO", "WARNING", "ERROR", or "UNKNOWN" for 0 and for several bits.
const char* log_level_name(ELogLevel level);

inline constexpr const char* kAssertCategory = "QEL][ASSERT_FAILURE";

}  // namespace qel

#define QEL_LOG(level, category, ...) ::qel::log_globals::get_logger()->log(level, category, __VA_ARGS__)
#define QEL_LOG_INFO(category, ...) QEL_LOG(::qel::ELogLevel::Info, category, __VA_ARGS__)
#define QEL_LOG_WARNING(category, ...) QEL_LOG(::qel::ELogLevel::Warning, category, __VA_ARGS__)
#define QEL_LOG_ERROR(category, ...) QEL_LOG(::qel::ELogLevel::Error, category, __VA_ARGS__)

// Plain form: logs "Assertion failed: <condition text>". Evaluates the condition once.
#define QEL_ASSERT(cond)                                                                   \
    do {                                                                                   \
        if (!(cond)) QEL_LOG_ERROR(::qel::kAssertCategory, "Assertion failed: %s", #cond); \
    } while (0)

// Message form: logs the given printf-style message instead.
#define QEL_ASSERT_MSG(cond, ...)                                    \
    do {                                                             \
        if (!(cond)) QEL_LOG_ERROR(::qel::kAssertCategory, __VA_ARGS__); \
    } while (0)

// Unconditional report in the assertion category, for failure branches that then return.
#define QEL_REPORT(...) QEL_LOG_ERROR(::qel::kAssertCategory, __VA_ARGS__)
