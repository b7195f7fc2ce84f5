// The one-thread rule of a module whose engine state belongs to the thread that started it.
//
// A module keeps one OwnerThread. Its start-up claims it for the calling thread, and it is free
// again once the engine state is gone (a failed start-up or a shutdown). While it is claimed, every
// call that reaches the engine state checks it first and raises RuntimeError, naming the method and
// the rule, when it comes from another thread, before anything is touched. While it is free, any
// thread may call (nothing runs that another thread could be using).
//
// Every function here is called with the interpreter lock held: the lock is what makes the check
// and the claim one step, so that two threads cannot both claim a free module.
#pragma once

#include <Python.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/log.h"

namespace qel::py {

class OwnerThread {
public:
    // `className`: the Python class whose methods are checked, named in the messages.
    explicit OwnerThread(const char* className) : mClassName(className) {}
    OwnerThread(const OwnerThread&) = delete;
    OwnerThread& operator=(const OwnerThread&) = delete;

    // Raises RuntimeError when the module is claimed by another thread. `method` is a method of the
    // class ("render_batch") or a qualified name ("SceneReference.nodeName").
    void check(const char* method) const {
        QEL_ASSERT(PyGILState_Check());
        if (mClaimed && mOwner != std::this_thread::get_id()) throw std::runtime_error(message(method));
    }

    // check, then claim the module for the calling thread (again, when it already owns it).
    void claim(const char* method) {
        check(method);
        mOwner = std::this_thread::get_id();
        mClaimed = true;
    }

    // After a start-up or shutdown: free unless the engine state is still there.
    void keep_while(bool engineRunning) {
        QEL_ASSERT(PyGILState_Check());
        if (!engineRunning) {
            mClaimed = false;
            mOwner = std::thread::id();
        }
    }

    bool claimed() const { return mClaimed; }
    // Claimed by the calling thread.
    bool held_by_caller() const { return mClaimed && mOwner == std::this_thread::get_id(); }
    const char* class_name() const { return mClassName; }

private:
    std::string message(const char* method) const {
        std::string text;
        if (std::strchr(method, '.') == nullptr) {  // a method of the class, else already qualified
            text += mClassName;
            text += '.';
        }
        text += method;
        text += " was called from a thread that did not start it: every call must come from the thread that "
                "called ";
        text += mClassName;
        text += ".startup, until shutdown.";
        return text;
    }

    const char* mClassName;
    std::thread::id mOwner;
    bool mClaimed = false;
};

}  // namespace qel::py
