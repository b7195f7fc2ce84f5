#include "core/path.h"

#include <cstring>

#include "core/allocator.h"

namespace qel {

bool is_relative_path(const char* path) {
    if (path == nullptr || path[0] == 0) return true;
    if (path[0] == '/') return false;
    if (is_path_separator(path[0]) && is_path_separator(path[1])) return false;
    if (is_alpha(path[0]) && path[1] == ':' && is_path_separator(path[2])) return false;
    return true;
}

namespace {

// Normalises the `length` characters at `s` in place and returns the new length. The output
// never outruns the input: every component written was read at or after its write position,
// and the one character that may be appended ('/' or '.') replaces at least one that was read.
uint32_t normalize_in_place(char* s, uint32_t length) {
    if (length == 0) return 0;
    const bool rooted = is_path_separator(s[0]);
    const uint32_t rootLength = rooted ? 1 : 0;
    if (rooted) s[0] = '/';

    // Output so far: s[0, w). It holds `components` names, of which the first `parents` are
    // ".." (a ".." is only ever kept ahead of every ordinary name).
    uint32_t w = rootLength;
    uint32_t components = 0;
    uint32_t parents = 0;
    // Whether the path ends by naming a directory: a trailing separator, "." or a resolved "..".
    bool directoryTail = false;

    uint32_t r = 0;
    while (r < length) {
        while (r < length && is_path_separator(s[r])) ++r;
        if (r == length) {
            directoryTail = true;
            break;
        }
        const uint32_t start = r;
        while (r < length && !is_path_separator(s[r])) ++r;
        const uint32_t n = r - start;

        if (n == 1 && s[start] == '.') {
            directoryTail = true;
            continue;
        }
        if (n == 2 && s[start] == '.' && s[start + 1] == '.') {
            directoryTail = true;
            if (components > parents) {
                // Drop the last ordinary name and the separator before it.
                while (w > rootLength && s[w - 1] != '/') --w;
                if (w > rootLength) --w;
                --components;
                continue;
            }
            if (rooted) continue;  // nothing lies above the root
            ++parents;
        }
        if (components > 0) s[w++] = '/';
        std::memmove(s + w, s + start, n);
        w += n;
        ++components;
        directoryTail = false;
    }

    if (components == 0) {
        if (!rooted) s[0] = '.';
        return 1;
    }
    // A path ending in ".." keeps no trailing separator.
    if (directoryTail && components > parents) s[w++] = '/';
    return w;
}

}  // namespace

void normalize_path(String& path) {
    uint32_t length = path.length();
    if (length == 0) return;
    path.resize(normalize_in_place(path.data(), length));
}

uint32_t path_prefix_length(const char* base, const char* path) {
    // Scratch copies from the C runtime heap: nothing is kept past the call.
    SystemAllocator heap;
    String b(heap, base);
    String p(heap, path);
    normalize_path(b);
    normalize_path(p);
    const uint32_t n = b.length();
    if (n >= p.length() || std::memcmp(b.c_str(), p.c_str(), n) != 0) return kNoPathPrefix;
    return p.c_str()[n] == '/' ? n + 1 : n;
}

}  // namespace qel
