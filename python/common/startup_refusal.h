// The reason a module object's start-up was refused or failed: logged under the object's category
// as "startup: " followed by the reason, and kept for the RuntimeError Python raises with it.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "core/file.h"
#include "core/log.h"

namespace qel::py {

class StartupRefusal {
public:
    // `category`: the log category of the object whose start-up this is ("GPUBridge").
    explicit StartupRefusal(const char* category) : mCategory(category) {}
    StartupRefusal(const StartupRefusal&) = delete;
    StartupRefusal& operator=(const StartupRefusal&) = delete;

    // Keeps the reason and logs it.
    void refuse(const char* format, ...) QEL_PRINTF_FORMAT(2, 3) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(mText, sizeof mText, format, args);
        va_end(args);
        QEL_LOG_ERROR(mCategory, "startup: %s", mText);
    }
    // False after refusing where the internal resources path (the shader library's folder) is
    // empty or names no directory; true where it names one.
    bool resources_path_ok(const char* path) {
        if (path == nullptr || path[0] == '\0') {
            refuse("Internal resources path is empty.");
            return false;
        }
        if (!file_exists(path) || !is_directory(path)) {
            refuse("Internal resources path does not exist or is not a directory: %s", path);
            return false;
        }
        return true;
    }
    // Keeps the reason of a failure already reported in its own words; logs nothing.
    void keep(const char* reason) { std::snprintf(mText, sizeof mText, "%s", reason); }
    void clear() { mText[0] = '\0'; }
    // Empty until a start-up is refused, and again once one begins.
    const char* text() const { return mText; }

private:
    const char* mCategory;
    char mText[4352] = {};  // room for a resources path of PATH_MAX bytes
};

}  // namespace qel::py
