// Process-level platform services: the directory of the module that holds the engine, call
// stacks for diagnostics and the process's resident memory. Stateless.
#pragma once

#include <cstdint>

#include "core/log.h"
#include "core/string.h"

namespace qel {

// Sets `out` to the absolute directory of the shared object (or program) that contains this
// code, without a trailing separator. Each extension module links its own engine copy, so this
// is that module's directory. It stays right when the module was loaded through a relative
// path and the working directory changed since. Never fails: "." when the module file cannot
// be found; "" when the file sits directly in "/".
void get_module_directory(String& out);

// Captures up to `capacity` return addresses of the calling thread, innermost first; the first
// lies in the function that called capture_callstack. Returns the count captured.
uint16_t capture_callstack(uint64_t* addresses, uint16_t capacity);

// Logs one line per address under the category "Callstack" at `level`, "[%zu] %p : %s" with
// the index, the address and the demangled symbol name (at most 255 characters; "<unknown>"
// when the address has no exported symbol), until `count` lines or a null address. Safe on
// any thread.
void print_callstack(const uint64_t* addresses, uint32_t count, ELogLevel level);

// Resident set size of the process in bytes, 0 when it cannot be read.
uint64_t process_working_set_size();

}  // namespace qel
