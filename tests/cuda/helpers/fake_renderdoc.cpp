// Stands in for RenderDoc's in-process library: only its name matters. The device creation of a
// process that has loaded a library named "librenderdoc.so" must not request external memory.
extern "C" __attribute__((visibility("default"))) int fake_renderdoc_marker() { return 1; }
