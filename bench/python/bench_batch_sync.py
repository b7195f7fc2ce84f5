"""What a batch's common end costs: S2 (bench_render_batch.py) rendered three ways, rounds
interleaved, every device at one thread (LP_NUM_THREADS=0, so that a device is one busy thread):

    batch      one process, render_batch over the devices the renderer chooses (8 on 8 cores);
    free       P processes of one device, each rendering P-th of the environments over and over;
    barrier    the same P processes, all starting each batch together (a barrier a batch), as the
               devices of one render_batch do.

    .venv/bin/python bench/python/bench_batch_sync.py [rounds] [batches] [processes]
    (defaults 2 300 8)

Reported per way: views/s of all processes together and each process's CPU per view (process CPU
time over the views it rendered). On the 8-core virtual machine of docs/performance.md the free
processes render S2 at 1.2 to 2.4 times the batch's views/s and at about two thirds of its CPU a
view, while the processes held to a common start of every batch cost what the batch costs: the
extra CPU comes from the batch's synchronisation (threads that finish early leave their cores idle
until the next batch), not from the devices sharing a process. Not part of the test run; run it
without the validation layer.
"""

import multiprocessing as mp
import os
import pathlib
import queue
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ARGS = [int(a) for a in sys.argv[1:]]
ROUNDS, BATCHES, PROCESSES = (ARGS + [2, 300, 8][len(ARGS):])[:3]


def render(envs, batches, barrier, every_batch, results):
    """Renders S2 with `envs` environments and puts (wall seconds, CPU ms per view) on `results`.
    The barrier lines up the processes' first timed batch, and with `every_batch` every batch."""
    sys.argv = [sys.argv[0], "1", "S2"]  # bench_render_batch reads its options at import
    sys.path.insert(0, str(HERE))
    import bench_render_batch as bench

    cfg = dict(bench.SCENES["S2"], envs=envs)
    with tempfile.TemporaryDirectory() as folder:
        engine = bench.Engine(folder, cfg)
        for _ in range(10):
            engine.batch()
        barrier.wait()
        cpu, started = time.process_time(), time.perf_counter()
        for _ in range(batches):
            if every_batch:
                barrier.wait()
            engine.batch()
        wall, cpu = time.perf_counter() - started, time.process_time() - cpu
        engine.close()
    results.put((wall, cpu / (envs * cfg["cameras"] * batches) * 1e3))


def run(ctx, way, processes):
    results, barrier = ctx.Queue(), ctx.Barrier(processes)
    envs = 16 // processes
    children = [ctx.Process(target=render, args=(envs, BATCHES, barrier, way == "barrier", results))
                for _ in range(processes)]
    for child in children:
        child.start()
    figures = []
    while len(figures) < len(children):
        try:
            figures.append(results.get(timeout=1))
        except queue.Empty:
            if any(child.exitcode not in (None, 0) for child in children):
                for child in children:
                    child.terminate()
                sys.exit(f"{way}: a rendering process failed")
    for child in children:
        child.join()
    views = processes * envs * 2 * BATCHES
    wall = max(w for w, _ in figures)
    per_view = " ".join(f"{c:.2f}" for _, c in sorted(figures, key=lambda f: f[1]))
    print(f"  {way:8s} {processes} process(es): {views / wall:7.0f} views/s, CPU ms per view {per_view}")


def main():
    if PROCESSES < 1 or 16 % PROCESSES != 0:
        sys.exit("processes: a divisor of S2's 16 environments (1, 2, 4, 8 or 16)")
    os.environ["LP_NUM_THREADS"] = "0"
    for name in ("VK_LOADER_LAYERS_ENABLE", "VK_LAYER_ENABLES"):
        os.environ.pop(name, None)
    ctx = mp.get_context("spawn")
    print(f"S2 (16 environments x 2 cameras at 128 x 128), {BATCHES} batches a way, every device one thread, "
          f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}")
    for r in range(ROUNDS):
        print(f"round {r + 1}:")
        os.environ.pop("QEL_RENDER_DEVICES", None)
        run(ctx, "batch", 1)
        os.environ["QEL_RENDER_DEVICES"] = "1"
        run(ctx, "free", PROCESSES)
        run(ctx, "barrier", PROCESSES)


if __name__ == "__main__":
    main()
