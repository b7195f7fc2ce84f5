// ELogLevel and the log-level control of the SDK.
#include "core/log.h"
#include "python/sdk_module/sdk_bindings.h"

namespace nb = nanobind;

namespace qel::sdk {

void bind_log(nb::module_& m) {
    // A flag enumeration: members combine with '|', and a combination is an ELogLevel of its own.
    nb::enum_<ELogLevel>(m, "ELogLevel", nb::is_flag(), "Log levels emitted by the SDK, combinable with '|'.")
        .value("Off", ELogLevel::Off, "No log level is enabled.")
        .value("Verbose", ELogLevel::Verbose, "Diagnostic output, only compiled into verbose builds.")
        .value("Info", ELogLevel::Info, "Informational messages.")
        .value("Warning", ELogLevel::Warning, "Recoverable problems.")
        .value("Error", ELogLevel::Error, "Failures and failed assertions.");

    m.def("log_flags", &log_flags, "Return the log levels the SDK currently writes.");
    // With implicit conversion a plain int is taken only when it equals a member's value.
    m.def("set_log_flags", &set_log_flags, nb::arg("flags"),
          "Select which log levels the SDK writes. The default is ELogLevel.Warning | ELogLevel.Error.");
}

}  // namespace qel::sdk
