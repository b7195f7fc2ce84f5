// Whole-file reading and writing into allocator-owned memory, file status and a recursive file
// listing. The helpers keep no state, log nothing and report through their result only.
//
// Reads accept regular files only (a directory, a device or a pipe is "cannot be opened").
// Sizes are 32-bit: a file of 4 GiB or more is refused before anything is allocated.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "core/string.h"
#include "core/vector.h"

namespace qel {

// A block of bytes and its size. The block belongs to whoever filled it and is freed through
// the allocator that made it. Asset entries also use it to carry their payload record.
struct DataBuffer {
    uint32_t size = 0;
    void* data = nullptr;
};

enum class EFileResult : uint32_t {
    Success = 0,
    OpenFailed = 1,   // missing, not a regular file, or no permission
    OutOfMemory = 2,  // the allocator returned null
    EmptyFile = 3,
    IOError = 4,      // size not readable or too large for 32 bits, short read, failed write
};

// Why a file operation failed, as the end of a sentence ("the file is empty"); "" for Success.
const char* file_result_reason(EFileResult result);

// Reads the whole file into one block of its size (alignment 8) from `allocator`. `out` is
// written only on Success; no block stays allocated on failure.
EFileResult read_file_to_buffer(const char* path, DataBuffer& out, Allocator& allocator);
// Reads at most `capacity` bytes from the start of the file into `out`; `*read` is how many came
// (the whole file when it is shorter). For a reader that looks at a header before it decides to
// read the rest. The results of read_file_to_buffer (an empty file is EmptyFile).
EFileResult read_file_start(const char* path, void* out, uint32_t capacity, uint32_t* read);

// Reads the whole file into `out` (resized to the file size, plus one zero byte when
// `terminate` is set, so that text can be used as a C string). Returns 0, or 1 when the file
// cannot be opened, its size (with the terminator) does not fit 32 bits or the vector cannot
// grow; `out` is untouched then. A short read is not reported: the bytes not read are zeros.
int read_file_to_bytes(const char* path, Vector<uint8_t>& out, bool terminate);
// read_file_to_bytes with the terminator.
int read_text_file(const char* path, Vector<uint8_t>& out);

// Creates or truncates the file and writes the bytes: OpenFailed, IOError or Success.
EFileResult write_file_from_bytes(const char* path, const Vector<uint8_t>& bytes);
EFileResult write_file_from_buffer(const char* path, const DataBuffer& buffer);

// Writes the bytes to a new file beside `path`, flushes it to the disk and renames it over
// `path`. Readers see the old content or the new one whole, never a part, and a failed write
// leaves an existing file as it was: nothing truncated, nothing left behind. An existing file
// keeps its permission bits; a symbolic link stays and the file it names is replaced (a link
// naming nothing is replaced by the file).
// OpenFailed: `path` is empty or names an existing directory or another non-regular file (a
// device, a pipe), an existing file that may not be written, or a place where the new file
// cannot be created (a missing directory, no permission); IOError: a write, the flush or the
// rename failed. On failure errno holds the error of the call that failed (EISDIR for a
// directory, EINVAL for another kind of file).
EFileResult replace_file(const char* path, const void* data, uint64_t size);

// File status; all false for null or a path that cannot be examined.
bool file_exists(const char* path);  // a file or a directory
bool is_directory(const char* path);
bool is_file(const char* path);  // a regular file

// Walks `directory` recursively and appends the full path of every regular file whose
// extension (from the last '.' of the file name, the dot included; none for names starting
// with their only dot) equals `extension` exactly, or of every regular file when it is null,
// as new Strings over the vector's allocator. False for a missing directory or a walk error;
// what was found up to the error stays appended.
bool list_files_with_extension(const char* directory, Vector<String>& out, const char* extension);

}  // namespace qel
