// The qel_py_sdk extension module. Importing it only registers types and functions; the
// engine runtime exists from startup() to shutdown().
#include "python/common/value_types.h"
#include "python/sdk_module/sdk_bindings.h"

namespace nb = nanobind;

// A Python error raised while registering becomes an ImportError chained to it; any other
// exception becomes an ImportError with that exception's message.
NB_MODULE(qel_py_sdk, m) {
    m.attr("__doc__") =
        "Qel SDK Python bindings for authoring and serializing scene assets. Errors: a wrong argument type raises "
        "TypeError, an index out of range IndexError; a call from another thread and a shutdown while records are "
        "still alive raise RuntimeError with the reason, where a second startup or a shutdown without startup only "
        "logs; file functions return their result and write one line naming the file to the log. The log lines "
        "'[LEVEL][Category] text' go to the process's standard output (file descriptor 1, not Python's "
        "sys.stdout); set_log_flags selects this module's levels. See the error model in docs/python.md.";
    m.attr("__version__") = QEL_VERSION;  // defined by the build from the package metadata
    qel::py::bind_math_types(m);
    // After the value types that the asset classes' fields use.
    qel::sdk::bind_scene_asset(m);
    qel::sdk::bind_log(m);
    qel::sdk::bind_lifecycle(m);
}
