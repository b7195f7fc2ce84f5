// A module's calls that run without the interpreter lock, and its part in the process's end.
//
// Python ends a daemon thread only when the thread next takes the interpreter lock, so such a
// thread may still be inside a start-up or a frame while the main thread finalises the
// interpreter and then runs the process's exit handlers: the static destructors of the driver,
// its compiler and the validation layer, and the driver's own handlers, which join the driver's
// threads. Tearing those down under a running call crashes the process, and a thread that takes
// the lock back once finalisation has begun is ended by Python from inside the binding, which
// aborts it (std::terminate). (A forked child that inherited a running engine must not tear it
// down either; the device layer ends such a child at its exit, gpu/vk_device.cpp.)
//
// CPython 3.11 ends the interpreter in this order: it joins the non-daemon threads, runs the
// program's exit callbacks (atexit: the last registered first), releases them all, and only then
// marks the interpreter as finalising; the handlers registered with Py_AtExit run at the end of
// finalisation. Until finalisation begins every call works as usual, from any thread: an exit
// callback may ask a worker thread to shut its renderer down and join it, whether it was
// registered before the module's import or after. So, for each module:
// - every call that gives up the interpreter lock counts itself running for that time
//   (ReleasedCall);
// - the module registers an exit callback whose argument Python releases after every exit
//   callback has run, just before finalisation begins. That release, when Python's end makes it
//   (not a program that runs or clears its exit callbacks itself and goes on: the callback is
//   then registered again), notes that the process is ending: from then on a call of another
//   thread that ends or begins never takes the lock back, and its thread waits for the
//   process's end instead (where Python would have ended it). The
//   threads already on their way back from a call (past leave(), before the note) are let in
//   first, however long the wait for the running calls is, 0 included: they wait only for the
//   interpreter lock, which the ending thread gives up meanwhile and takes back after them. The
//   running calls are waited for at most kExitWait, so that the process exits as usual with the
//   engine idle: an engine left started is torn down by the exit handlers as before;
// - a call still running after that is left to the system: a handler registered at the end of
//   finalisation (after every exit handler but those a running call registers in the instants
//   between; the libraries a start-up loads register theirs as they load) runs first at the
//   process's exit, flushes the C streams and ends the process at once with its status, tearing
//   nothing down.
// Python's finalisation itself frees no object a running call uses: the frames of the other
// threads, which hold the call's arguments, are never cleared. Nor are, in a forked child, the
// frames of the parent's other threads, which the child does not have. nanobind's report of the
// objects still alive at exit would list what those frames hold as leaked, a false alarm: it is
// turned off in a process that has other threads at its end or was forked from one that had.
#pragma once

#include <nanobind/nanobind.h>

#include <Python.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/log.h"

namespace qel::py {

class EngineCalls {
public:
    EngineCalls() = default;
    EngineCalls(const EngineCalls&) = delete;
    EngineCalls& operator=(const EngineCalls&) = delete;

    // How long the interpreter's end waits for the calls other threads are running; the
    // environment variable QEL_ENGINE_EXIT_WAIT_MS, read at import, sets another (the tests set 0
    // to reach a call still running at the process's exit).
    static constexpr std::chrono::milliseconds kExitWait{10000};

    // At the module's import: the exit callback, the handler at the end of finalisation and the
    // fork handler.
    void install() {
        gInstalled = this;
        if (const char* wait = std::getenv("QEL_ENGINE_EXIT_WAIT_MS"); wait != nullptr && wait[0] != '\0')
            mExitWait = std::chrono::milliseconds(std::strtoul(wait, nullptr, 10));
        pthread_atfork(nullptr, nullptr, &EngineCalls::after_fork_in_child);
        register_exit_callback();
        Py_AtExit([] { on_exit(&EngineCalls::at_process_exit, gInstalled); });
    }

    // With the interpreter lock held, before giving it up: counts the call running, or, once the
    // process is ending, gives the lock up and waits for the end.
    void enter() {
        mRunning.fetch_add(1);
        if (!turned_away()) return;
        mRunning.fetch_sub(1);
        PyEval_SaveThread();
        wait_for_the_end();
    }
    // Without the lock, before taking it back: the call no longer runs. Once the process is
    // ending this waits for the end instead of returning. The sequentially consistent order of
    // the counters and the flag makes sure that a thread which passes here is seen by the
    // interpreter's end (at_interpreter_end), which lets it take the lock before finalisation
    // begins.
    void leave() {
        mReacquiring.fetch_add(1);
        mRunning.fetch_sub(1);
        if (turned_away()) {
            mReacquiring.fetch_sub(1);
            wait_for_the_end();
        }
    }
    // With the lock taken back.
    void reacquired() { mReacquiring.fetch_sub(1); }

private:
    // The process is ending and the call is not the finalising thread's own (that thread's calls,
    // a finaliser's shutdown among them, still run).
    bool turned_away() const {
        return mEnding.load() && !pthread_equal(mFinalizer.load(), pthread_self());
    }

    [[noreturn]] static void wait_for_the_end() {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }

    // An exit callback that does nothing: what counts is the release of its argument, which
    // Python releases with every other callback's once they have all run (or atexit._clear).
    static void register_exit_callback() {
        nanobind::object callbacksDone =
            nanobind::steal(PyCapsule_New(gInstalled, nullptr, &EngineCalls::exit_callbacks_done));
        if (!callbacksDone.is_valid()) throw nanobind::python_error();
        nanobind::module_::import_("atexit").attr("register")(nanobind::cpp_function([](nanobind::handle) {}),
                                                              callbacksDone);
    }

    // The exit callback's argument is released. At the interpreter's end Python calls the exit
    // callbacks itself, from no Python code, and this marks the end whether or not ours ran (it
    // does not when the module was first imported by an exit callback). A release under Python
    // code is a program's own atexit._run_exitfuncs() or atexit._clear() while it goes on: no
    // end; the callback is registered again once the release is over (Python is still clearing
    // its list of callbacks here).
    static void exit_callbacks_done(PyObject*) {
        if (PyEval_GetFrame() == nullptr) {
            gInstalled->at_interpreter_end();
            return;
        }
        Py_AddPendingCall(&EngineCalls::register_exit_callback_again, nullptr);
    }

    static int register_exit_callback_again(void*) {
        try {
            register_exit_callback();
        } catch (nanobind::python_error& error) {
            error.restore();
            return -1;
        }
        return 0;
    }

    // With the lock held, just before finalisation begins.
    void at_interpreter_end() {
        mFinalizer.store(pthread_self());
        mEnding.store(true);
        // The threads that left a call before the flag take the lock now, while they still may,
        // whatever the wait; the running calls are waited for at most mExitWait, and their threads
        // then wait.
        if (mReacquiring.load() != 0 || mRunning.load() != 0) {
            PyThreadState* state = PyEval_SaveThread();
            const auto deadline = std::chrono::steady_clock::now() + mExitWait;
            while (mReacquiring.load() != 0 ||
                   (mRunning.load() != 0 && std::chrono::steady_clock::now() < deadline))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            PyEval_RestoreThread(state);
        }
        if (mParentThreadsLeft || other_threads(PyThreadState_Get())) nanobind::set_leak_warnings(false);
    }

    // Whether the interpreter holds the state of a thread other than `self` (null: any thread).
    static bool other_threads(const PyThreadState* self) {
        for (PyThreadState* t = PyInterpreterState_ThreadHead(PyInterpreterState_Main()); t != nullptr;
             t = PyThreadState_Next(t)) {
            if (t != self) return true;
        }
        return false;
    }

    static void at_process_exit(int status, void* calls) {
        const EngineCalls& self = *static_cast<const EngineCalls*>(calls);
        if (self.mRunning.load() == 0) return;
        std::fflush(nullptr);
        _exit(status);
    }

    // The calls counted in the parent are its threads', which the child does not have, and the
    // child's own end is still to come. The child is alone, and Python drops the states of the
    // parent's other threads only after this: their frames are left unfreed when there are any.
    static void after_fork_in_child() {
        EngineCalls& self = *gInstalled;
        self.mRunning.store(0);
        self.mReacquiring.store(0);
        self.mEnding.store(false);
        if (other_threads(PyGILState_GetThisThreadState())) self.mParentThreadsLeft = true;
    }

    static inline EngineCalls* gInstalled = nullptr;  // the module's one instance

    std::chrono::milliseconds mExitWait = kExitWait;
    std::atomic<uint32_t> mRunning{0};
    std::atomic<uint32_t> mReacquiring{0};
    std::atomic<bool> mEnding{false};
    std::atomic<pthread_t> mFinalizer{};
    bool mParentThreadsLeft = false;  // in a forked child: the frames of the parent's other threads
};

// In place of nanobind's gil_scoped_release around a call into the engine: gives the interpreter
// lock up for the scope's length, counted by the module's EngineCalls.
class ReleasedCall {
public:
    explicit ReleasedCall(EngineCalls& calls) : mCalls(calls) {
        mCalls.enter();
        mState = PyEval_SaveThread();
        ++tDepth;
    }
    ~ReleasedCall() {
        --tDepth;
        mCalls.leave();
        PyEval_RestoreThread(mState);
        mCalls.reacquired();
    }
    ReleasedCall(const ReleasedCall&) = delete;
    ReleasedCall& operator=(const ReleasedCall&) = delete;

    // Whether the calling thread runs inside a ReleasedCall, so without the interpreter lock. Kept by
    // the thread itself: Python's own check (PyGILState_Check) answers yes to every thread once
    // finalisation has dropped its thread states, which a call still running at the end outlives.
    static bool active() { return tDepth > 0; }

private:
    static inline thread_local int tDepth = 0;

    EngineCalls& mCalls;
    PyThreadState* mState = nullptr;
};

// The calls that reach the engine run without the interpreter lock; they check that first.
inline void assert_lock_released() { QEL_ASSERT(ReleasedCall::active()); }

}  // namespace qel::py
