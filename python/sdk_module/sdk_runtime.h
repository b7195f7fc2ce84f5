// The SDK module's own engine runtime: start-up and shutdown of its memory system, its thread
// allocators and its StringCache, and the id generator.
//
// startup() brings up a tracking default allocator, registers the calling thread (scratch,
// stack and bitmap allocators) and creates the StringCache in which every name of the SDK's
// records is interned. shutdown() checks for SDK memory first and only then tears anything
// down: while a record still holds a block of the default allocator it refuses and leaves
// everything running, so that live records keep their memory and their names. A second
// startup() and a shutdown() of an SDK that is not started change nothing. Only the thread that
// called startup() may call startup() again or shutdown().
//
// The SDK's state is single-threaded: Python's interpreter lock keeps any two SDK calls apart,
// but a call may come from any thread that holds it. Work that needs the calling thread's
// allocators (the readers' scratch memory) opens a ThreadAllocatorScope.
//
// No Python here: the module binds these functions and turns the results into exceptions.
#pragma once

#include <cstdint>

namespace qel {
class Allocator;
}

namespace qel::sdk {

inline constexpr const char* kLogCategory = "Qel Python SDK";
inline constexpr const char* kStillAllocatedMessage =
    "Memory is still allocated at shutdown, release every SDK object first.";
inline constexpr const char* kNotStartedMessage = "The SDK is not started, call startup() first.";
inline constexpr const char* kWrongThreadMessage =
    "The SDK must be started and shut down from the thread that called startup.";
inline constexpr const char* kAlreadyStartedMessage = "startup: The SDK is already started, call shutdown() first.";
inline constexpr const char* kShutdownNotStartedMessage =
    "shutdown: The SDK is not started, there is nothing to shut down.";

enum class EStartupResult : uint32_t {
    Started,         // the runtime was brought up
    AlreadyStarted,  // started already by this thread: nothing done, nothing reported
    WrongThread,     // started from another thread: nothing done, nothing reported
};

enum class EShutdownResult : uint32_t {
    Stopped,         // everything released, the memory system is down
    StillAllocated,  // SDK memory is still allocated: reported, nothing changed
    NotStarted,      // reported (kShutdownNotStartedMessage); nothing changed
    WrongThread,     // called from another thread than startup: nothing done, nothing reported
};

EStartupResult startup();
EShutdownResult shutdown();
bool is_started();

// The allocator of every record that owns memory (scenes, animation tracks). It forwards to the
// default allocator of the running SDK and outlives every run, so a record may be made before
// startup or outlive a shutdown without ever reaching a destroyed allocator; while the SDK is
// down it reports kNotStartedMessage and hands out nothing, so callers check is_started() before
// anything that may allocate.
Allocator& record_allocator();

// Blocks of the default allocator held by anything other than the runtime itself (the thread
// allocators and the StringCache): what keeps shutdown() from succeeding. 0 when not started.
uint64_t live_sdk_blocks();

// Gives a thread that has no thread allocators (any thread but the one that called startup()) its
// scratch, stack and bitmap allocators for the scope's length, and takes them back at its end;
// on a registered thread it does nothing. Registering per call rather than for the thread's
// life means no allocator outlives its thread or the SDK run: a thread may end at any time, and
// shutdown() finds no thread's blocks to count as live. Needs a started SDK.
class ThreadAllocatorScope {
public:
    ThreadAllocatorScope();
    ~ThreadAllocatorScope();
    ThreadAllocatorScope(const ThreadAllocatorScope&) = delete;
    ThreadAllocatorScope& operator=(const ThreadAllocatorScope&) = delete;

private:
    bool mRegistered = false;
};

// A fresh 64-bit id (bit 63 clear) from the process-wide generator; needs no startup().
uint64_t generate_uuid();

}  // namespace qel::sdk
