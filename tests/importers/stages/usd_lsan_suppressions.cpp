// The embedded interpreter of the USD tests is never finalized (OpenUSD's Python modules cannot be
// unloaded), so what CPython and the pxr libraries hold at exit is not a leak of the engine. The
// engine's own allocations are checked by the tests' tracking allocator, not by LeakSanitizer.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libpython3\n"
           "leak:/site-packages/pxr/\n"
           "leak:_PyObject_Malloc\n"
           "leak:PyMem_\n"
           "leak:Py_InitializeFromConfig\n";
}
