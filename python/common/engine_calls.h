// A module's calls that run without the interpreter lock, and its part in the process's end.
//
// Python ends a daemon thread only when the thread next takes the interpreter lock, so such a
// thread may still be inside a start-up or a frame while the main thread finalises the
// interpreter and then runs the process's exit handlers: the static destructors of the driver,
// its compiler and the validation layer, and the driver's own handlers, which join the driver's
// threads. Tearing those down under a running call crashes the process, and a thread that takes
// the lock back once finalisation has begun is ended by Python from inside the binding, which
// aborts it (std::terminate). (A forked child that inherited a running engine must not tear it
// down either; the device layer ends such a child at its exit, gpu/vk_device.cpp.) So, for each
// module:
// - every call that gives up the interpreter lock counts itself running for that time
//   (ReleasedCall);
// - when the interpreter begins to exit (a Python exit callback, run before finalisation) the
//   module notes that the process is ending: from then on a call of another thread that ends or
//   begins never takes the lock back, and its thread waits for the process's end instead. The
//   callback waits, at most kExitWait, for the running calls to end, so that the process exits as
//   usual with the engine idle: an engine left started is torn down by the exit handlers as
//   before;
// - a call still running after that is left to the system: a handler registered at the end of
//   finalisation (after every exit handler but those a running call registers in the instants
//   between; the libraries a start-up loads register theirs as they load) runs first at the
//   process's exit, flushes the C streams and ends the process at once with its status, tearing
//   nothing down.
// Python's finalisation itself frees no object a running call uses: the frames of the other
// threads, which hold the call's arguments, are never cleared.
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


namespace qel::py {

class EngineCalls {
public:
    EngineCalls() = default;
    EngineCalls(const EngineCalls&) = delete;
    EngineCalls& operator=(const EngineCalls&) = delete;

    // How long the interpreter's exit waits for the calls other threads are running; the
    // environment variable QEL_ENGINE_EXIT_WAIT_MS, read at import, sets another (the tests set 0
    // to reach a call still running at the process's exit).
    static constexpr std::chrono::milliseconds kExitWait{10000};

    // At the module's import: the interpreter's exit callbacks and the fork handler.
    void install() {
        gInstalled = this;
        if (const char* wait = std::getenv("QEL_ENGINE_EXIT_WAIT_MS"); wait != nullptr && wait[0] != '\0')
            mExitWait = std::chrono::milliseconds(std::strtoul(wait, nullptr, 10));
        pthread_atfork(nullptr, nullptr, &EngineCalls::after_fork_in_child);
        nanobind::module_::import_("atexit").attr("register")(
            nanobind::cpp_function([] { gInstalled->at_interpreter_exit(); }));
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
    // the counter and the flag makes sure that a thread which passes here is seen by the exit
    // callback, which lets it take the lock before finalisation begins.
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
    // The process is ending and the call is not the finalising thread's own (an exit callback of
    // the program may still shut the engine down).
    bool turned_away() const {
        return mEnding.load() && !pthread_equal(mFinalizer.load(), pthread_self());
    }

    [[noreturn]] static void wait_for_the_end() {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }

    void at_interpreter_exit() {
        mFinalizer.store(pthread_self());
        mEnding.store(true);
        // The threads that left a call just before take the lock now, while they still may; the
        // running calls end, and their threads wait.
        if (mReacquiring.load() != 0 || mRunning.load() != 0) {
            PyThreadState* state = PyEval_SaveThread();
            const auto deadline = std::chrono::steady_clock::now() + mExitWait;
            while ((mReacquiring.load() != 0 || mRunning.load() != 0) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            PyEval_RestoreThread(state);
        }
        // Python never frees what the frames of its remaining (daemon) threads hold, so a report
        // of those objects as leaked would be a false alarm.
        PyThreadState* self = PyThreadState_Get();
        for (PyThreadState* t = PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(self)); t != nullptr;
             t = PyThreadState_Next(t)) {
            if (t != self) {
                nanobind::set_leak_warnings(false);
                break;
            }
        }
    }

    static void at_process_exit(int status, void* calls) {
        const EngineCalls& self = *static_cast<const EngineCalls*>(calls);
        if (self.mRunning.load() == 0) return;
        std::fflush(nullptr);
        _exit(status);
    }

    // The calls counted in the parent are its threads', which the child does not have, and the
    // child's own end is still to come.
    static void after_fork_in_child() {
        EngineCalls& self = *gInstalled;
        self.mRunning.store(0);
        self.mReacquiring.store(0);
        self.mEnding.store(false);
    }

    static inline EngineCalls* gInstalled = nullptr;  // the module's one instance

    std::chrono::milliseconds mExitWait = kExitWait;
    std::atomic<uint32_t> mRunning{0};
    std::atomic<uint32_t> mReacquiring{0};
    std::atomic<bool> mEnding{false};
    std::atomic<pthread_t> mFinalizer{};
};

// In place of nanobind's gil_scoped_release around a call into the engine: gives the interpreter
// lock up for the scope's length, counted by the module's EngineCalls.
class ReleasedCall {
public:
    explicit ReleasedCall(EngineCalls& calls) : mCalls(calls) {
        mCalls.enter();
        mState = PyEval_SaveThread();
    }
    ~ReleasedCall() {
        mCalls.leave();
        PyEval_RestoreThread(mState);
        mCalls.reacquired();
    }
    ReleasedCall(const ReleasedCall&) = delete;
    ReleasedCall& operator=(const ReleasedCall&) = delete;

private:
    EngineCalls& mCalls;
    PyThreadState* mState = nullptr;
};

}  // namespace qel::py
