// Lexical path helpers. Paths are narrow C strings; both '/' and '\\' separate components when
// a path is read (paths inside scene and asset files may come from Windows), and normalised
// paths are written with '/'. Nothing here touches the file system.
#pragma once

#include <cstdint>

#include "core/string.h"

namespace qel {

// ASCII letter.
inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// '/' or '\\'.
inline bool is_path_separator(char c) { return c == '/' || c == '\\'; }

// False for absolute paths: a leading '/', two leading separators in any mix ("\\\\srv\\x"),
// or a drive letter, ':' and a separator ("C:\\a"). True for everything else, including null,
// "", "a/b", "\\a" and "C:a". Callers join a relative reference onto a base directory.
bool is_relative_path(const char* path);

// Rewrites the path in its lexically normal form: "." segments dropped, "name/.." pairs
// resolved, ".." directly under the root dropped, repeated separators merged, '/' separators.
// A path that names a directory ("a/b/.", "a/") keeps one trailing '/'; a path that resolves to
// nothing becomes "." (or "/" under the root); the empty path stays empty. Never allocates more
// than the string already holds.
void normalize_path(String& path);

inline constexpr uint32_t kNoPathPrefix = 0xFFFFFFFFu;

// With both paths normalised: when base is strictly shorter than path and a byte-exact prefix
// of it, the base's length plus 1 when path continues with '/' (the offset of what follows the
// base); otherwise kNoPathPrefix. Null counts as the empty path.
uint32_t path_prefix_length(const char* base, const char* path);

}  // namespace qel
