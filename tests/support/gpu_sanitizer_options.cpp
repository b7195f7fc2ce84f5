// Leak-checker settings of the test programs that open Vulkan devices (GPU and CUDA interop),
// where every device runs the validation layer with its synchronization checks (gpu_test.h).
//
// The layer's synchronization checks (1.3.239) keep a few objects past the instance they belong
// to: allocations made inside the layer are passed over. The GPU tests keep the layer loaded so
// that its module name is still known when the check runs at exit.
//
// Thread-local storage is not scanned for roots: with the checks on in the CUDA host driver's own
// instance as well, the checker's scan of the threads' TLS blocks faults at exit. Engine memory
// is not at stake: each test ends with memory_globals::no_leaks() checked.
// With a display, GLFW ends at process exit and unloads the X11 libraries it opened; the dynamic
// loader keeps a dependency list of such a library that the checker then sees unreferenced.
// The OpenMP runtime (texture processing runs its loops in parallel) keeps its worker threads'
// records until exit, reachable only from their TLS, which is not scanned.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libVkLayer_khronos_validation.so\n"
           "leak:_dl_map_object_deps\n"
           "leak:libgomp.so\n";
}

extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_options() { return "use_tls=0"; }
