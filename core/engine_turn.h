// Engine turns: several threads taking turns on the engine's shared state. A thread that holds a
// turn (hold) runs engine code only while it owns the turn's mutex, and gives the turn up for
// the length of a DriverWork scope: the long steps that touch only the thread's own device and
// the driver (a pipeline's compilation), so that several threads compile at once while the
// engine's singletons (the asset database, the shader library, the log's globals) are never used
// by two threads at a time. A thread that holds no turn (the module's own thread) is not
// affected: a DriverWork scope on it does nothing.
#pragma once

#include <mutex>

namespace qel::engine_turn {

// The calling thread waits for `turn` and holds it until release.
void hold(std::mutex& turn);
// Gives up the calling thread's turn; nothing when it holds none.
void release();

// Gives up the calling thread's turn, if any, for its lifetime, and waits for it again at its end.
struct DriverWork {
    DriverWork();
    ~DriverWork();
    DriverWork(const DriverWork&) = delete;
    DriverWork& operator=(const DriverWork&) = delete;
};

}  // namespace qel::engine_turn
