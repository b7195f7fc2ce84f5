// File access of the SDK's import and export functions (camera profiles, scenes). Every function
// here needs a started SDK: the blocks come from its default allocator.
#pragma once

#include <string>

#include "asset_system/scene/text_span.h"
#include "core/file.h"
#include "core/string.h"
#include "python/common/path_argument.h"

namespace qel::sdk {

using py::path_argument;

// The whole content of a file, read into a block of the default allocator and freed with the
// object. Empty when the file is missing, empty or cannot be read whole: result() says which.
class FileContent {
public:
    explicit FileContent(const char* path);
    ~FileContent();
    FileContent(const FileContent&) = delete;
    FileContent& operator=(const FileContent&) = delete;

    TextSpan text() const { return TextSpan{static_cast<const char*>(mBlock.data), mBlock.size}; }
    EFileResult result() const { return mResult; }
    // Why the read failed, as the end of a sentence ("the file is empty"); "" on success.
    const char* reason() const;

private:
    DataBuffer mBlock;
    EFileResult mResult;
};

// Writes `text` without its terminating NUL to `path` through replace_file: beside it first,
// then renamed over it, so a failed write never truncates a good file. Raises OSError with the
// path and the system's reason (FileNotFoundError for a missing directory, IsADirectoryError,
// PermissionError, ...); nothing is left behind then.
void write_text_file(const char* path, const String& text);

}  // namespace qel::sdk
