// The path argument of a module function that opens a file, as a C string. A text with a NUL
// inside names no file: as a C string it would name another one (the text before the NUL), so it
// is refused with ValueError, as Python's own file functions refuse it.
#pragma once

#include <nanobind/nanobind.h>

#include <cstring>
#include <string>

namespace qel::py {

inline const char* path_argument(const std::string& path) {
    if (std::memchr(path.data(), '\0', path.size()) != nullptr) {
        throw nanobind::value_error("embedded null character in path");
    }
    return path.c_str();
}

}  // namespace qel::py
