// The startup method of a module whose engine state is process-wide: one object of the class runs
// in a process, on the thread that started it (owner_thread.h), and the start-up itself runs
// without the interpreter lock, counted for the process's end (engine_calls.h).
#pragma once

#include <Python.h>

#include <stdexcept>
#include <string>

#include "core/log.h"
#include "python/common/engine_calls.h"
#include "python/common/owner_thread.h"

namespace qel::py {

// Claims the module for `object` and runs `start` (the engine's start-up of `object`, true when it
// started) without the lock; the claim is kept while `engine_started()` says the engine state is
// there. While another object holds the module, the start-up is refused with `onePerProcess`, as
// the engine refuses a start-up. A start-up that did not start raises RuntimeError "<Class>.startup:
// the <noun> did not start: <the object's startup_error>".
template <typename Object, typename Start>
void start_owned(OwnerThread& owner, EngineCalls& calls, Object& object, const char* onePerProcess,
                 bool (*engine_started)(), Start&& start) {
    bool started = false;
    if (owner.claim("startup", &object)) {  // held while the lock is released: other threads are refused
        {
            ReleasedCall release(calls);
            assert_lock_released();
            started = start();
        }
        owner.keep_while(engine_started());
    } else {
        object.startup_refusal().refuse("%s", onePerProcess);
    }
    if (!started) {
        throw std::runtime_error(std::string(owner.class_name()) + ".startup: the " + owner.noun() +
                                 " did not start: " + object.startup_error());
    }
}

}  // namespace qel::py
