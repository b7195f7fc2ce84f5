"""The renderer and the encoder across the processes and threads of a Python program: forked
children (they exit cleanly with their own code whatever the parent started and whichever of its
threads owned it, and any call on what they inherited raises RuntimeError naming the cause and the
remedy), multiprocessing workers, daemon threads inside a start-up, a frame or a loop of short
calls when the interpreter exits, exit callbacks that stop a worker thread's renderer, a program
that runs its exit callbacks itself and goes on, a first import inside an exit callback, exit
without shutdown, and start-up cycles in one process.

Each case is a script run as a child process REPEAT times, several at once, with its exit code,
standard output and standard error checked; a run that does not end within TIMEOUT seconds fails
(a hang is a fault). The driver's shader cache is off ("off": every program compiles in the
frame that needs it, nothing compiles ahead), a folder filled before ("warm": helper threads
compile ahead and read the cache), or an empty folder of the run's own ("cold": the first frame
compiles, and helper threads with it)."""

import concurrent.futures
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import process_cases
from renderer_support import STARTUP_REPORTS, camera, no_validation_errors, primitive, write_scene

HERE = pathlib.Path(__file__).resolve().parent
REPEAT = 10
TIMEOUT = 240

PRELUDE = f"""import os, re, sys, threading, time
sys.path.insert(0, {str(HERE)!r})
SCENE = sys.argv[1]
"""
# The modules' imports, after the prelude unless a case's script imports them itself (what it
# runs first comes before them).
IMPORTS = """from process_cases import *
import process_cases
"""


def program(script):
    return PRELUDE + (script if "from process_cases import" in script else IMPORTS + script)

INHERITED = ("{name}: the {noun} was started in process N; a forked child cannot use it: start the worker with the "
             "'spawn' or 'forkserver' method.")
INHERITED_START = ("{name}: a {noun} was started in process N and was running when this process was forked from "
                   "it; a forked child can neither use it nor start another: start the worker with the 'spawn' or "
                   "'forkserver' method.")


def refused(cls, noun, method):
    name = method if "." in method else f"{cls}.{method}"
    return (INHERITED_START if method == "startup" else INHERITED).format(name=name, noun=noun)


REFUSALS = "".join(refused("QelRenderer", "renderer", m) + "\n" for m in process_cases.RENDERER_CALLS) + "".join(
    refused("GPUVideoEncoder", "encoder", m) + "\n" for m in process_cases.ENCODER_CALLS)

# The parent starts a renderer (and an encoder when `{encoder}`), renders a frame when `{frame}`,
# forks; the child runs `{child}`; the parent then renders the frame again, unchanged, and shuts
# down.
FORK = """
r = load(start(), SCENE)
e = start_encoder() if {encoder} else None
before = frame(r) if {frame} else None
pid = os.fork()
if pid == 0:
{child}
status = os.waitpid(pid, 0)[1]
print("child", os.waitstatus_to_exitcode(status), flush=True)
after = frame(r)
print("parent renders", before is None or after == before, flush=True)
if e is not None:
    e.shutdown()
r.shutdown()
"""
CHILD_CALLS = """
    for text in refusals(RENDERER_CALLS, r) + refusals(ENCODER_CALLS, e):
        print(text)
    sys.stdout.flush()
    del r, e
    import gc
    gc.collect()  # freed in the child: the parent's, forgotten
    sys.exit(0)
"""
CHILD_RAISES = "    raise ValueError('the child fails')\n"
RAISED = re.compile(r"Traceback \(most recent call last\):\n(.*\n)*ValueError: the child fails\n\Z")

# A parent that renders and shuts down, still holding the CUDA device's context (as a CUDA program
# would, so that the driver's own Vulkan device stays alive over the fork), then forks: the child
# starts a renderer of its own and renders the same bytes.
FORK_AFTER_SHUTDOWN = """
import ctypes
context = ctypes.c_void_p()
process_cases._cuda().cuDevicePrimaryCtxRetain(ctypes.byref(context), 0)
before = rendered(SCENE)
pid = os.fork()
if pid == 0:
    print("child renders", rendered(SCENE) == before, flush=True)
    sys.exit(0)
status = os.waitpid(pid, 0)[1]
print("child", os.waitstatus_to_exitcode(status), flush=True)
print("parent renders", rendered(SCENE) == before, flush=True)
"""

# multiprocessing pools: a 'fork' worker calling the renderer its parent started, and workers of
# the other start methods rendering with their own.
POOL_FORK = """
import multiprocessing
r = load(start(), SCENE)
before = frame(r)
process_cases.KEPT.append(r)
with multiprocessing.get_context("fork").Pool(2) as pool:
    try:
        pool.apply(worker_uses_inherited, (0,))
        print("returned")
    except RuntimeError as error:
        print(re.sub(r"process \\d+", "process N", str(error)))
    print("workers", pool.map(abs, [-1, -2]) == [1, 2], flush=True)
print("parent renders", frame(r) == before, flush=True)
r.shutdown()
"""
POOL_FRESH = """
import multiprocessing
r = load(start(), SCENE)
before = frame(r)
with multiprocessing.get_context("{method}").Pool(2) as pool:
    frames = pool.map(worker_renders, [SCENE] * 2)
print("workers render", all(f == before for f in frames), flush=True)
print("parent renders", frame(r) == before, flush=True)
r.shutdown()
"""

# A daemon thread runs a renderer (`{mode}`) frame after frame; the main thread waits for `{wait}`
# and ends by `{end}`, while the thread is inside a start-up or a first frame. The exit waits for
# the thread's call to end, or (with WAIT_NOT) leaves it running.
DAEMON = """
loaded = threading.Event()
def work():
    r = load(start(qr.ERenderMode.{mode}), SCENE)
    loaded.set()
    while True:
        frame(r)
threading.Thread(target=work, daemon=True).start()
{wait}
{end}
"""
IN_STARTUP = "time.sleep(0.05)"
IN_FIRST_FRAME = "loaded.wait()\ntime.sleep(0.1)"
WAIT_NOT = {"QEL_ENGINE_EXIT_WAIT_MS": "0"}
DAEMON_ENCODER = """
def work():
    e = start_encoder()
    while True:
        encode(e)
threading.Thread(target=work, daemon=True).start()
time.sleep(0.3)
"""

EXIT_WITHOUT_SHUTDOWN = """
r = load(start(qr.ERenderMode.FastPathTracer), SCENE)
e = start_encoder()
frame(r), encode(e)
print("rendered", flush=True)
"""

# 20 start-up/shutdown cycles: the same frame each time, and no exit handler left registered by
# one cycle more than by the first.
CYCLES = """
import ctypes
registrations = ctypes.CDLL(None).qel_test_exit_registrations
frames = []
for cycle in range(20):
    r = load(start(), SCENE)
    frames.append(frame(r))
    r.shutdown()
    if cycle == 0:
        first = registrations()
print("same frames", len(set(frames)) == 1, flush=True)
print("exit handlers left registered", registrations() - first, flush=True)
"""

# The SDK's state is memory alone: a forked child keeps using its copy (records, files, ids of a
# node of its own, its own shutdown), while the parent goes on with the original.
SDK_FORK = """
import qel_py_sdk as sdk
sdk.startup()
scene = sdk.SceneAsset()
scene.instance_resize(1)
ball = scene.get_instance(0)
ball.uuid, ball.name = sdk.generate_uuid(), "ball"
scene.set_instance(0, ball)
read, write = os.pipe()
pid = os.fork()
ids = [sdk.generate_uuid() for _ in range(20000)]
if pid == 0:
    path = SCENE + ".child.json"
    sdk.export_scene_file(path, scene)
    back = sdk.SceneAsset()
    print("child reads back", sdk.import_scene_file(path, back) and back.get_instance(0).name, flush=True)
    os.write(write, repr(ids).encode())
    del scene, ball, back
    sdk.shutdown()
    sys.exit(0)
os.close(write)
child = eval(os.fdopen(read).read())
status = os.waitpid(pid, 0)[1]
print("child", os.waitstatus_to_exitcode(status), flush=True)
print("ids in common", len(set(ids) & set(child)), flush=True)
del scene, ball
sdk.shutdown()
"""

# A thread other than the main one starts a renderer and an encoder and, until told to stop, renders
# and encodes frame after frame (`{busy}`) or waits; the main thread forks meanwhile and the child
# runs `{child}` (with `r` and `e`, what the thread holds). The child has none of the parent's other
# threads, and what their frames hold is never freed there. The parent's thread then renders the
# first frame again, unchanged, and shuts down.
THREAD_OWNED_FORK = """
held, stop = {{}}, threading.Event()
def work():
    r, e = load(start(), SCENE), start_encoder()
    first = frame(r)
    held.update(r=r, e=e)
    while not stop.is_set():
        if {busy}:
            frame(r), encode(e)
        else:
            stop.wait()
    print("parent renders", frame(r) == first, flush=True)
    e.shutdown()
    r.shutdown()
worker = threading.Thread(target=work)
worker.start()
while len(held) < 2:
    time.sleep(0.01)
pid = os.fork()
if pid == 0:
    r, e = held["r"], held["e"]
{child}
status = os.waitpid(pid, 0)[1]
print("child", os.waitstatus_to_exitcode(status), flush=True)
stop.set()
worker.join()
"""

# An exit callback registered before the modules' import, so run after theirs, tells a worker
# thread to make a call (`{call}`) on what it started (`{start}`) and shut it down, and joins it:
# until every exit callback has run, every thread's calls work as usual.
EXIT_CALLBACK_STOPS_WORKER = """
import atexit, queue
requests = queue.Queue()
def stop_worker():
    requests.put(None)
    worker.join(30)
    print("worker stopped", not worker.is_alive(), flush=True)
atexit.register(stop_worker)
""" + IMPORTS + """
started = threading.Event()
def work():
    obj = {start}
    first = {call}
    started.set()
    requests.get()
    print("same result", ({call}) == first, flush=True)
    obj.shutdown()
worker = threading.Thread(target=work, daemon=True)
worker.start()
started.wait()
"""
STOPPED = "same result True\nworker stopped True\n"

# A daemon thread makes short calls in a loop while the main thread returns: the exit finds it
# before, inside or just after a call.
SHORT_CALLS = """
looping = threading.Event()
def work():
    r = load(start(), SCENE)
    looping.set()
    while True:
        r.update()
threading.Thread(target=work, daemon=True).start()
looping.wait()
time.sleep(0.2)
"""

# The program runs its exit callbacks itself after the modules' import and goes on: a worker
# thread (a daemon, joined, or not) then starts and shuts down a renderer, and the process exits.
EXIT_CALLBACKS_RUN_EARLY = """
import atexit
atexit._run_exitfuncs()
def work():
    start().shutdown()
    print("worker done", flush=True)
worker = threading.Thread(target=work, daemon={daemon})
worker.start()
{end}
"""

# The modules are first imported by an exit callback, which leaves a daemon thread making short
# calls: the interpreter's end that follows is the same as for an import before.
FIRST_IMPORT_AT_EXIT = ("import atexit\ndef first_import():\n    from process_cases import load, start\n" +
                        textwrap.indent(SHORT_CALLS, "    ") + "atexit.register(first_import)\n")

CASES = {
    # name: (script, cache modes, exit code, standard output, standard error: text or pattern[, environment])
    "fork after start-up, the child exits": (
        FORK.format(encoder=False, frame=False, child="    sys.exit(0)"), ("warm",), 0,
        "child 0\nparent renders True\n", ""),
    "fork after a frame, the child exits": (
        FORK.format(encoder=True, frame=True, child="    sys.exit(0)"), ("off", "warm"), 0,
        "child 0\nparent renders True\n", ""),
    "fork after a frame, the child ends by os._exit": (
        FORK.format(encoder=False, frame=True, child="    os._exit(7)"), ("warm",), 0,
        "child 7\nparent renders True\n", ""),
    "fork after start-up, the child raises": (
        FORK.format(encoder=False, frame=False, child=CHILD_RAISES), ("warm",), 0,
        "child 1\nparent renders True\n", RAISED),
    "fork after a frame, the child raises": (
        FORK.format(encoder=False, frame=True, child=CHILD_RAISES), ("warm",), 0,
        "child 1\nparent renders True\n", RAISED),
    "fork after a frame, the child calls what it inherited": (
        FORK.format(encoder=True, frame=True, child=CHILD_CALLS), ("off", "warm"), 0,
        REFUSALS + "child 0\nparent renders True\n", ""),
    "fork after start-up, the child calls what it inherited": (
        FORK.format(encoder=True, frame=False, child=CHILD_CALLS), ("warm",), 0,
        REFUSALS + "child 0\nparent renders True\n", ""),
    "multiprocessing 'fork' worker calls the parent's renderer": (
        POOL_FORK, ("off", "warm"), 0,
        refused("QelRenderer", "renderer", "render_batch") + "\nworkers True\nparent renders True\n", ""),
    "multiprocessing 'spawn' workers render": (
        POOL_FRESH.format(method="spawn"), ("warm",), 0, "workers render True\nparent renders True\n", ""),
    "multiprocessing 'forkserver' workers render": (
        POOL_FRESH.format(method="forkserver"), ("warm",), 0, "workers render True\nparent renders True\n", ""),
    "daemon thread in start-up at exit": (
        DAEMON.format(mode="Forward", wait=IN_STARTUP, end=""), ("off", "warm"), 0, "", ""),
    "daemon thread in start-up when the main thread raises": (
        DAEMON.format(mode="Forward", wait=IN_STARTUP, end="raise ValueError('the child fails')"), ("off", "warm"),
        1, "", RAISED),
    "daemon thread in a cold first frame at exit, left running": (
        DAEMON.format(mode="FastPathTracer", wait=IN_FIRST_FRAME, end=""), ("off", "cold"), 0, "", "", WAIT_NOT),
    "daemon thread in a cold first frame at sys.exit(3)": (
        DAEMON.format(mode="RefPathTracer", wait=IN_FIRST_FRAME, end="sys.exit(3)"), ("off", "cold"), 3, "", ""),
    "daemon thread encoding at exit": (DAEMON_ENCODER, ("off",), 0, "", ""),
    "daemon thread encoding at exit, left running": (DAEMON_ENCODER, ("off",), 0, "", "", WAIT_NOT),
    "the SDK in a forked child": (SDK_FORK, ("off",), 0, "child reads back ball\nchild 0\nids in common 0\n", ""),
    "exit without shutdown": (EXIT_WITHOUT_SHUTDOWN, ("cold",), 0, "rendered\n", ""),
    "fork while another thread's renderer and encoder wait, the child calls what it inherited": (
        THREAD_OWNED_FORK.format(busy=False, child=CHILD_CALLS), ("off",), 0,
        REFUSALS + "child 0\nparent renders True\n", ""),
    "fork while another thread renders and encodes, the child exits": (
        THREAD_OWNED_FORK.format(busy=True, child="    sys.exit(0)"), ("off", "warm"), 0,
        "child 0\nparent renders True\n", ""),
    "an exit callback registered before the import stops a worker's renderer": (
        EXIT_CALLBACK_STOPS_WORKER.format(start="load(start(), SCENE)", call="frame(obj)"), ("off",), 0, STOPPED, ""),
    "an exit callback registered before the import stops a worker's encoder": (
        EXIT_CALLBACK_STOPS_WORKER.format(start="start_encoder()", call="len(encode(obj)) > 0"), ("off",), 0, STOPPED,
        ""),
    "exit callbacks run by the program, then a daemon worker starts and shuts down a renderer": (
        EXIT_CALLBACKS_RUN_EARLY.format(daemon=True, end="worker.join(60)"), ("off",), 0, "worker done\n", ""),
    "exit callbacks run by the program, then a worker starts and shuts down a renderer": (
        EXIT_CALLBACKS_RUN_EARLY.format(daemon=False, end=""), ("off",), 0, "worker done\n", ""),
    "the modules first imported by an exit callback, a daemon thread making short calls at exit": (
        FIRST_IMPORT_AT_EXIT, ("off",), 0, "", ""),
}

# The cases whose fault shows in a part of the runs only: twice as many runs.
RACES = {
    "daemon thread making short calls at exit": (SHORT_CALLS, ("off",), 0, "", ""),
    "daemon thread making short calls at exit, none waited for": (SHORT_CALLS, ("off",), 0, "", "", WAIT_NOT),
}

# The cases whose child starts a renderer of its own in a forked process: twice as many runs.
FORK_STARTS = {
    "fork after shutdown, the child renders with its own renderer": (
        FORK_AFTER_SHUTDOWN, ("off", "warm"), 0, "child renders True\nchild 0\nparent renders True\n", ""),
}


@pytest.fixture(scope="module")
def scene(tmp_path_factory):
    """A red ball off centre in front of a grey box: every frame of the cases."""
    path, _ = write_scene(tmp_path_factory.mktemp("scene"), [camera(8, 6, (0.0, 1.0, 5.0))],
                          [primitive("box", "Box", (-1.0, 0.5, 0.0), albedo=(0.6, 0.6, 0.6, 1.0)),
                           primitive("ball", "Sphere", (0.6, 0.8, 0.0), (0.6, 0.6, 0.6), albedo=(1.0, 0.0, 0.0, 1.0))])
    return path


@pytest.fixture(scope="module")
def warm(scene, tmp_path_factory):
    """A shader cache folder that holds every program of the cases' frames and start-ups."""
    folder = tmp_path_factory.mktemp("warm_cache")
    script = "".join(f"rendered(SCENE, qr.ERenderMode.{mode})\n" for mode in ("Forward", "FastPathTracer",
                                                                             "RefPathTracer"))
    done = subprocess.run([sys.executable, "-c", program(script + "start_encoder().shutdown()\n"), str(scene)],
                          capture_output=True, text=True, env=dict(os.environ, MESA_SHADER_CACHE_DIR=str(folder)),
                          timeout=TIMEOUT)
    assert done.returncode == 0, done.stdout + done.stderr
    return folder


def run_all(script, scene, cache, folder, repeat, env=None, preload=None):
    """Runs the case `repeat` times, as many at once as the process has CPUs, in the cache mode
    `cache` ("off", "cold", or a warm folder); returns each run's (exit code, output without the
    start-up reports, standard error), or raises on a timeout."""
    def one(i):
        environment = dict(os.environ, **(env or {}))
        environment.pop("MESA_SHADER_CACHE_DISABLE", None)
        if cache == "off":
            environment["MESA_SHADER_CACHE_DISABLE"] = "true"
        elif cache == "cold":
            cold = folder / f"cache{i}"
            cold.mkdir()
            environment["MESA_SHADER_CACHE_DIR"] = str(cold)
        else:
            environment["MESA_SHADER_CACHE_DIR"] = str(cache)
        if preload is not None:
            environment["LD_PRELOAD"] = str(preload)
        done = subprocess.run([sys.executable, "-c", program(script), str(scene)], capture_output=True, text=True,
                              env=environment, timeout=TIMEOUT)
        no_validation_errors(done.stdout)
        out = "".join(line for line in done.stdout.splitlines(keepends=True) if not line.startswith(STARTUP_REPORTS))
        return done.returncode, out, done.stderr

    with concurrent.futures.ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0))) as runs:
        return list(runs.map(one, range(repeat)))


def check(results, code, out, err):
    for run in results:
        assert run[0] == code, run
        assert run[1] == out, run
        if isinstance(err, str):
            assert run[2] == err, run
        else:
            assert err.match(run[2]), run


def cases(table, repeat):
    """A table's cases as test parameters: script, exit code, output, error, environment (or None),
    cache mode and the number of runs."""
    return [pytest.param(script, code, out, err, env[0] if env else None, cache, repeat, id=f"{name} [cache {cache}]")
            for name, (script, modes, code, out, err, *env) in table.items() for cache in modes]


def cache_mode(cache, warm):
    return warm if cache == "warm" else cache


@pytest.mark.parametrize("script, code, out, err, env, cache, repeat", cases(CASES, REPEAT) + cases(RACES, 2 * REPEAT))
def test_process_case(scene, warm, tmp_path, script, code, out, err, env, cache, repeat):
    check(run_all(script, scene, cache_mode(cache, warm), tmp_path, repeat, env), code, out, err)


@pytest.mark.parametrize("script, code, out, err, env, cache, repeat", cases(FORK_STARTS, 2 * REPEAT))
def test_a_forked_child_of_a_process_without_a_running_renderer_renders(scene, warm, tmp_path, script, code, out,
                                                                        err, env, cache, repeat):
    check(run_all(script, scene, cache_mode(cache, warm), tmp_path, repeat, env), code, out, err)


# Counts the exit handlers of the engine's modules that are registered (static destructors and
# atexit alike go through __cxa_atexit) and not yet removed again by __cxa_finalize of their
# handle, for the start-up cycles.
EXIT_REGISTRATIONS = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>
enum { kHandles = 64 };
static void* handles[kHandles];
static unsigned counts[kHandles];
static unsigned live;
int __cxa_atexit(void (*f)(void*), void* arg, void* dso) {
    static int (*next)(void (*)(void*), void*, void*);
    if (!next) next = (int (*)(void (*)(void*), void*, void*))dlsym(RTLD_NEXT, "__cxa_atexit");
    Dl_info info;
    if (dladdr((void*)f, &info) && info.dli_fname && strstr(info.dli_fname, "qel_py_")) {
        for (int i = 0; i < kHandles; ++i) {
            if (handles[i] == dso || handles[i] == 0) {
                handles[i] = dso;
                ++counts[i];
                ++live;
                break;
            }
        }
    }
    return next(f, arg, dso);
}
void __cxa_finalize(void* dso) {
    static void (*next)(void*);
    if (!next) next = (void (*)(void*))dlsym(RTLD_NEXT, "__cxa_finalize");
    for (int i = 0; dso != 0 && i < kHandles; ++i) {
        if (handles[i] == dso) {
            live -= counts[i];
            counts[i] = 0;
        }
    }
    next(dso);
}
unsigned qel_test_exit_registrations(void) { return live; }
"""


def test_start_up_cycles_render_alike_and_leave_no_exit_handler_behind(scene, warm, tmp_path):
    # With the shader cache on, each start-up's device compiles ahead.
    source = tmp_path / "exit_registrations.c"
    source.write_text(EXIT_REGISTRATIONS)
    shim = tmp_path / "exit_registrations.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", str(shim), str(source), "-ldl"], check=True)
    check(run_all(CYCLES, scene, warm, tmp_path, REPEAT, preload=shim), 0,
          "same frames True\nexit handlers left registered 0\n", "")


# A C library whose exit handlers (glibc's on_exit, each with its own text) write a line to the
# standard output: what a forked child's end runs.
EXIT_NOTES = r"""
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
static void write_note(int status, void* text) {
    (void)status;
    if (write(1, text, strlen(text)) < 0) abort();
}
void note_at_exit(const char* text) { on_exit(write_note, strdup(text)); }
"""

# The parent notes a line for its exit, starts a renderer, shuts it down before the fork when
# `{shutdown}`, and forks; the child notes another and exits.
FORK_EXIT_HANDLERS = """
import ctypes
notes = ctypes.CDLL(os.environ["EXIT_NOTES"])
notes.note_at_exit(b"registered before the fork\\n")
r = load(start(), SCENE)
if {shutdown}:
    r.shutdown()
pid = os.fork()
if pid == 0:
    notes.note_at_exit(b"registered in the child\\n")
    sys.exit(0)
print("child", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
if not {shutdown}:
    r.shutdown()
"""


@pytest.mark.parametrize("shutdown, child", [
    (False, "registered in the child\n"),
    (True, "registered in the child\nregistered before the fork\n")], ids=["renderer running", "renderer shut down"])
def test_a_forked_child_skips_the_c_exit_handlers_of_before_the_fork_only_while_a_renderer_runs(scene, tmp_path,
                                                                                               shutdown, child):
    source = tmp_path / "exit_notes.c"
    source.write_text(EXIT_NOTES)
    library = tmp_path / "exit_notes.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", str(library), str(source)], check=True)
    check(run_all(FORK_EXIT_HANDLERS.format(shutdown=shutdown), scene, "off", tmp_path, REPEAT,
                  {"EXIT_NOTES": str(library)}),
          0, child + "child 0\nregistered before the fork\n", "")
