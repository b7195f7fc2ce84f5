// The one-thread rule of a module whose engine state belongs to the thread that started it, and
// the one-process rule under it.
//
// A module keeps one OwnerThread. Its start-up claims it for the calling thread of the calling
// process, and it is free again once the engine state is gone (a failed start-up or a shutdown).
// While it is claimed, every call that reaches the engine state checks it first and raises
// RuntimeError, naming the method and the rule, before anything is touched:
// - in a process forked from the one that claimed it: the engine state there is a copy whose
//   driver threads exist only in the parent, so nothing of it may run or be released here (a
//   render would wait forever for a queue thread that is not there);
// - from another thread of the claiming process.
// While it is free, any thread may call (nothing runs that another thread could be using).
//
// Every function here is called with the interpreter lock held: the lock is what makes the check
// and the claim one step, so that two threads cannot both claim a free module.
#pragma once

#include <Python.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/log.h"

namespace qel::py {

class OwnerThread {
public:
    // `className`: the Python class whose methods are checked, named in the messages; `noun`: what
    // one of its objects is called there ("renderer").
    OwnerThread(const char* className, const char* noun) : mClassName(className), mNoun(noun) {}
    OwnerThread(const OwnerThread&) = delete;
    OwnerThread& operator=(const OwnerThread&) = delete;

    // Raises RuntimeError when the module is claimed by another process (this one's parent) or by
    // another thread. `method` is a method of the class ("render_batch") or a qualified name
    // ("SceneReference.nodeName").
    void check(const char* method) const {
        QEL_ASSERT(PyGILState_Check());
        if (!mClaimed) return;
        if (engine_inherited()) throw std::runtime_error(inherited_message(method));
        if (mOwner != std::this_thread::get_id()) throw std::runtime_error(thread_message(method));
    }

    // At the start-up of `object`: raises when the module was claimed in the process this one was
    // forked from; returns false, claiming nothing, when it is claimed for another object (one per
    // process: the caller refuses the start-up with that reason); else checks and claims the
    // module for the calling thread (again, when it already owns it) and returns true.
    bool claim(const char* method, const void* object) {
        if (engine_inherited()) throw std::runtime_error(inherited_start_message(method));
        if (mClaimed && object != mObject) return false;
        check(method);
        mObject = object;
        mOwner = std::this_thread::get_id();
        mProcess = getpid();
        mClaimed = true;
        return true;
    }

    // After a start-up or shutdown: free unless the engine state is still there.
    void keep_while(bool engineRunning) {
        QEL_ASSERT(PyGILState_Check());
        if (!engineRunning) {
            mClaimed = false;
            mObject = nullptr;
            mOwner = std::thread::id();
        }
    }

    bool claimed() const { return mClaimed; }
    // Claimed by the calling thread of this process.
    bool held_by_caller() const { return mClaimed && !engine_inherited() && mOwner == std::this_thread::get_id(); }
    // Claimed in the process this one was forked from.
    bool engine_inherited() const { return mClaimed && mProcess != getpid(); }
    const char* class_name() const { return mClassName; }
    const char* noun() const { return mNoun; }

private:
    std::string qualified(const char* method) const {
        std::string text;
        if (std::strchr(method, '.') == nullptr) {  // a method of the class, else already qualified
            text += mClassName;
            text += '.';
        }
        return text + method;
    }
    std::string thread_message(const char* method) const {
        return qualified(method) + " was called from a thread that did not start it: every call must come from the "
                                   "thread that called " + mClassName + ".startup, until shutdown.";
    }
    std::string inherited_message(const char* method) const {
        return qualified(method) + ": the " + mNoun + " was started in process " + std::to_string(mProcess) +
               "; a forked child cannot use it: " + kRemedy;
    }
    std::string inherited_start_message(const char* method) const {
        return qualified(method) + ": a " + mNoun + " was started in process " + std::to_string(mProcess) +
               " and was running when this process was forked from it; a forked child can neither use it nor start "
               "another: " + kRemedy;
    }

    static constexpr const char* kRemedy = "start the worker with the 'spawn' or 'forkserver' method.";

    const char* mClassName;
    const char* mNoun;
    const void* mObject = nullptr;  // the object whose start-up claimed the module
    std::thread::id mOwner;
    pid_t mProcess = 0;
    bool mClaimed = false;
};

}  // namespace qel::py
