#include "core/log.h"

#include <cstdarg>
#include <cstdio>

namespace qel {

namespace {
// Static storage: constructed at module load, never allocated or freed by the engine.
ConsoleLogger gConsoleLogger;
constinit Logger* gCurrentLogger = &gConsoleLogger;
constinit std::mutex gLogGlobalsMutex;
}  // namespace

void ConsoleLogger::log(ELogLevel level, const char* category, const char* format, ...) {
    if (!enabled(level)) return;
    std::lock_guard<std::mutex> lock(mMutex);
    std::printf("[%s][%s] ", log_level_name(level), category);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fputc('\n', stdout);
    // Python captures our output through the C stream; flushing keeps lines complete and ordered.
    std::fflush(stdout);
}

namespace log_globals {

Logger* get_logger() { return gCurrentLogger; }

void override_logger(Logger* logger) {
    std::lock_guard<std::mutex> lock(gLogGlobalsMutex);
    if (logger == nullptr) {
        QEL_REPORT("log_globals::override_logger cannot take a null logger.");
        return;
    }
    gCurrentLogger = logger;
}

void reset_logger() {
    std::lock_guard<std::mutex> lock(gLogGlobalsMutex);
    gCurrentLogger = &gConsoleLogger;
}

}  // namespace log_globals

ELogLevel log_flags() { return gCurrentLogger->level_flags(); }

void set_log_flags(ELogLevel flags) {
    std::lock_guard<std::mutex> lock(gLogGlobalsMutex);
    gCurrentLogger->set_level_flags(flags);
}

const char* log_level_name(ELogLevel level) {
    switch (level) {
        case ELogLevel::Verbose: return "VERBOSE";
        case ELogLevel::Info: return "INFO";
        case ELogLevel::Warning: return "WARNING";
        case ELogLevel::Error: return "ERROR";
        default: return "UNKNOWN";
    }
}

}  // namespace qel
