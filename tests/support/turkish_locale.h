// Switches the C library's character classes (LC_CTYPE) to a Turkish single-byte locale for
// the lifetime of the object: there, tolower('I') is 0xFD (dotless i), not 'i'. CPython sets the
// process locale from the environment, so code whose results must not depend on it is tested
// under this one. The locale is compiled once with localedef into a temporary directory (machines
// rarely have it installed); ok() is false where that is not possible, and nothing changes then.
#pragma once

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace qel::test {

class ScopedTurkishLocale {
public:
    ScopedTurkishLocale() {
        static const LocaleDirectory directory;
        if (directory.path.empty()) return;
        mSaved = std::setlocale(LC_CTYPE, nullptr);
        setenv("LOCPATH", directory.path.c_str(), 1);
        mOk = std::setlocale(LC_CTYPE, kName) != nullptr && std::tolower('I') != 'i';
    }
    ~ScopedTurkishLocale() {
        if (mSaved.empty()) return;
        std::setlocale(LC_CTYPE, mSaved.c_str());
        unsetenv("LOCPATH");
    }
    ScopedTurkishLocale(const ScopedTurkishLocale&) = delete;
    ScopedTurkishLocale& operator=(const ScopedTurkishLocale&) = delete;

    bool ok() const { return mOk; }

private:
    static constexpr const char* kName = "tr_TR.ISO-8859-9";

    struct LocaleDirectory {
        std::string path;
        LocaleDirectory() {
            char pattern[] = "/tmp/qel_locale_XXXXXX";
            if (mkdtemp(pattern) == nullptr) return;
            std::string dir = pattern;
            std::string command = "localedef -i tr_TR -f ISO-8859-9 " + dir + "/" + kName + " >/dev/null 2>&1";
            // localedef may exit non-zero over warnings while still writing the locale.
            (void)std::system(command.c_str());
            if (std::filesystem::exists(dir + "/" + kName)) {
                path = dir;
            } else {
                std::filesystem::remove_all(dir);
            }
        }
        ~LocaleDirectory() {
            if (!path.empty()) std::filesystem::remove_all(path);
        }
    };

    std::string mSaved;
    bool mOk = false;
};

}  // namespace qel::test
