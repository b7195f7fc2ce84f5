// Counts close() calls on one file descriptor number, process-wide. The test program defines
// close() itself (passing every call on to the C library) and exports it, so calls from the
// engine and from the dynamically loaded host-memory driver both come through here.
#pragma once

namespace qel::test {

// Starts counting closes of `fd` from zero.
void watch_closes(int fd);
// Closes of the watched descriptor since watch_closes, successful or not.
int watched_close_count();
// Closes that failed because the descriptor was not open (a double close, usually).
int bad_close_count();

}  // namespace qel::test
