// startup, shutdown and generate_uuid: the module functions over the SDK's engine runtime.
#include <stdexcept>
#include <string>

#include "python/sdk_module/sdk_bindings.h"
#include "python/sdk_module/sdk_runtime.h"

namespace nb = nanobind;

namespace qel::sdk {

namespace {

// Turns the result codes of the engine runtime into Python behaviour. startup_py and shutdown_py
// each make the runtime call and switch on its result: a refusal goes to raise_runtime_error,
// whose std::runtime_error nanobind raises as RuntimeError, and the other results return None. A
// program calls startup before its other SDK work and shutdown once its SDK objects are gone.
[[noreturn]] void raise_runtime_error(const char* message) {
    throw std::runtime_error(std::string(kLogCategory) + ": " + message);
}

void startup_py() {
    // The raising cases need no break: raise_runtime_error is declared noreturn, so control cannot
    // fall into the next case.
    switch (startup()) {
        case EStartupResult::AlreadyStarted: raise_runtime_error(kAlreadyStartedMessage);
        case EStartupResult::WrongThread: raise_runtime_error(kWrongThreadMessage);
        case EStartupResult::Started: break;
    }
}

void shutdown_py() {
    switch (shutdown()) {
        case EShutdownResult::StillAllocated: raise_runtime_error(kStillAllocatedMessage);
        case EShutdownResult::WrongThread: raise_runtime_error(kWrongThreadMessage);
        // Stopping a runtime that was not started counts as success, whereas starting one twice
        // raises.
        case EShutdownResult::Stopped:
        case EShutdownResult::NotStarted: break;
    }
}

}  // namespace

void bind_lifecycle(nb::module_& m) {
    m.def("startup", &startup_py,
          "Initialize the Qel SDK's global memory and string-cache subsystems. Must be called once before any "
          "other SDK call. Raises RuntimeError if the SDK is already started.");
    m.def("shutdown", &shutdown_py, "Shutdown the Qel SDK. Raises RuntimeError if any SDK object is still alive.");
    m.def("generate_uuid", &generate_uuid,
          "Return a fresh 64-bit UUID from the SDK's global generator. Ids are unique within the process; ids "
          "generated in separate processes (forked DataLoader workers, for instance) can collide, as the id keeps "
          "only a 10-bit node number: author the ids of a scene in one process, or check them for duplicates when "
          "merging.");
}

}  // namespace qel::sdk
