// What a module's bound object does when Python frees it while it is still started: it shuts down
// as its shutdown method would, where that is safe, and logs that it was freed without shutdown.
//
// nanobind runs the C++ destructor from the instance's deallocation, with the interpreter lock
// held. The shutdown runs only
// - on the owner thread (OwnerThread): the engine state's thread registration and the window
//   belong to it. Freed on another thread, the engine stays up for the rest of the process (every
//   later start-up is refused), as a call of shutdown from that thread would be refused.
// - while the interpreter is not finalizing: at exit the modules' state is being torn down in no
//   order we control, so the engine is left to the process's end, as it always was.
// - in the process that started it: in a forked child the object and its engine are the parent's
//   copies, whose driver threads are not there; the child forgets them, silently (freeing what it
//   inherited is what a child does when it ends).
#pragma once

#include <Python.h>

#include "core/log.h"
#include "python/common/owner_thread.h"

namespace qel::py {

// Called by the destructor of a started object; `shutdown` is the body of its shutdown method
// after the thread check (it may release the interpreter lock). `category` is the object's log
// category.
template <typename Shutdown>
void shut_down_when_freed(const OwnerThread& owner, const char* category, Shutdown&& shutdown) noexcept {
    QEL_ASSERT(PyGILState_Check());
    if (_Py_IsFinalizing() || owner.engine_inherited()) return;  // Py_IsFinalizing from Python 3.13
    if (!owner.held_by_caller()) {
        QEL_LOG_WARNING(category,
                        "%s freed without shutdown on a thread that did not start it: it stays started until the "
                        "process ends.",
                        owner.class_name());
        return;
    }
    QEL_LOG_WARNING(category, "%s freed without shutdown: shut down now.", owner.class_name());
    shutdown();
}

}  // namespace qel::py
