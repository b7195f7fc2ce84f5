/*
 * Reads whole files into blocks of the default allocator and writes text back, turning a failed
 * write into a Python exception.
 */
#include "python/sdk_module/sdk_files.h"

#include <nanobind/nanobind.h>

#include <cerrno>

#include "core/memory_globals.h"

namespace qel::sdk {

FileContent::FileContent(const char* path)
    : mResult(read_file_to_buffer(path, mBlock, *memory_globals::default_allocator())) {}

const char* FileContent::reason() const { return file_result_reason(mResult); }

FileContent::~FileContent() {
    if (mBlock.data != nullptr) memory_globals::default_allocator()->deallocate(mBlock.data);
}

void write_text_file(const char* path, const String& text) {
    if (replace_file(path, text.c_str(), text.length()) == EFileResult::Success) return;
    // Builds the exception from errno, so nothing that could change errno may run between
    // replace_file and this line.
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path);
    throw nanobind::python_error();
}

}  // namespace qel::sdk
