// Device churn: the creation and destruction of Vulkan instances and devices, kept apart from
// every other thread's driver calls.
//
// A layer between the engine and the driver (the validation layer among them) may keep its
// instances and devices in one process-wide table that vkCreateInstance, vkCreateDevice and their
// destruction change while every other call reads it, without a lock. So the module makes and
// destroys them only where no other thread of it is inside a driver call:
// - DeviceChurn, held around every creation and destruction of an instance or device (and around
//   the CUDA driver calls that may make or release the CUDA driver's own), waits until no
//   DriverCalls scope is open and keeps new ones waiting, one churn at a time;
// - DriverCalls is held by the threads that call the driver beside the one that churns: a
//   compile-ahead helper around its calls for a program (not while it waits for the driver's
//   queue to compile it, which takes up to seconds), a thread with an engine turn while it
//   compiles a pipeline outside its turn (engine_turn::DriverWork).
// Every other driver call runs on a thread that churns itself, or that waits meanwhile: the
// helpers' devices are made and destroyed by the thread that starts and stops their pool, and the
// further devices of a batch are made while the starting thread waits for them, each making its
// device with the engine turn held (the others wait for the turn, or hold DriverCalls).
//
// Contract: a thread never churns inside its own DriverCalls scope, and never waits inside one for
// a thread that may churn. The gate is the module's: another module of the process (which keeps
// an engine of its own) has its own.
#pragma once

#include <cstdint>

namespace qel {

class DeviceChurn {
public:
    DeviceChurn();
    ~DeviceChurn();
    DeviceChurn(const DeviceChurn&) = delete;
    DeviceChurn& operator=(const DeviceChurn&) = delete;
};

class DriverCalls {
public:
    DriverCalls();
    ~DriverCalls();
    DriverCalls(const DriverCalls&) = delete;
    DriverCalls& operator=(const DriverCalls&) = delete;
};

// What the gate saw, for tests: churns, those on a compile-ahead helper thread (which must make
// none), and churns that began while a DriverCalls scope was open (none, by the gate); and the
// threads waiting in the gate right now (each inside its wait, the gate's lock given up).
struct DeviceChurnRecord {
    uint64_t mChurns = 0;
    uint64_t mOnHelperThreads = 0;
    uint64_t mOverlapping = 0;
    uint32_t mWaiting = 0;
};
DeviceChurnRecord device_churn_record();

// Marks the calling thread as a compile-ahead helper for the record.
void mark_compile_ahead_helper_thread();

}  // namespace qel
