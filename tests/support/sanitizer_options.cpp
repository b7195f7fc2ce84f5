// Default sanitizer options for the test programs: tests exercise heap exhaustion on purpose,
// which the allocator must report as a null result rather than abort.
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
    return "allocator_may_return_null=1:detect_leaks=1";
}
