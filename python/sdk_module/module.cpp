// The qel_py_sdk extension module. Importing it only registers types and functions; the
// engine runtime exists from startup() to shutdown().
#include "python/common/value_types.h"
#include "python/sdk_module/sdk_bindings.h"

namespace nb = nanobind;

// A Python error raised while registering becomes an ImportError chained to it; any other
// exception becomes an ImportError with that exception's message.
NB_MODULE(qel_py_sdk, m) {
    m.attr("__doc__") =
        "Qel SDK Python bindings for authoring and serializing scene assets. Its records and file functions work from "
        "any thread; its 'startup' and 'shutdown' only from the thread that called 'startup'. Errors: a wrong argument "
        "type raises TypeError, an index out of range IndexError; a startup or shutdown from another thread and a "
        "shutdown while records are still alive raise RuntimeError with the reason, where a second startup or a "
        "shutdown without startup only logs. File functions: import_scene_file and import_camera_profile_file return "
        "True, or False with one logged line naming the file and the reason (a file that cannot be read or is not "
        "JSON), and log a warning for each part of the file they cannot use; export_scene_file and "
        "export_camera_profile_file return None and write the file whole or not at all: a file that cannot be written "
        "raises OSError naming the path (FileNotFoundError for a folder that does not exist, NotADirectoryError, "
        "IsADirectoryError, PermissionError), a NaN or infinity ValueError; a path with a NUL raises ValueError. The "
        "log lines '[LEVEL][Category] text' go to the process's standard output (file descriptor 1, not Python's "
        "sys.stdout); set_log_flags selects this module's levels. See the error model in docs/python.md.";
    m.attr("__version__") = QEL_VERSION;  // defined by the build from the package metadata
    qel::py::bind_math_types(m);
    // After the value types that the asset classes' fields use.
    qel::sdk::bind_scene_asset(m);
    qel::sdk::bind_log(m);
    qel::sdk::bind_lifecycle(m);
}
