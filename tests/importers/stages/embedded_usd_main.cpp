// The end of a test program that embeds the interpreter with OpenUSD. OpenUSD runs detached tasks
// (a released stage's teardown among them) with the help of a thread it starts at the first such
// task and never joins; exit()'s static teardown can destroy the task scheduler's state while that
// thread is still starting, which aborts the program after its tests passed ("pure virtual method
// called"). The embedded interpreter is never finalized either, so no teardown is needed: the
// program ends with _exit once its results and the leak check are out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();  // ends the program with LeakSanitizer's exit code when it finds a leak
#endif
    _exit(result);
}
