#!/usr/bin/python3
"""Time and peak memory of building fracenhance.dask's graph for many small
chunks: a SIDE x SIDE array in CHUNK x CHUNK chunks, fixed and adaptive, up
to the optimised graph the scheduler receives; then, with --compute, the
computation on the threaded scheduler.

    PYTHONPATH=build/python /usr/bin/python3 bench/dask_graph.py [SIDE] [CHUNK] [--compute]

Each mode runs in a fresh process, so that each peak belongs to one mode.
Not a test: it prints figures.
"""
import multiprocessing
import sys
import time

import dask
import dask.array as da
import numpy as np


def peak_rss():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def one_mode(side, chunk, alpha, compute):
    import fracenhance.dask as fd
    image = np.random.default_rng(side).integers(0, 256, (side, side), dtype=np.uint8)
    array = da.from_array(image, chunks=chunk)
    t = time.perf_counter()
    result = fd.enhance(array, alpha)
    tasks = len(dict(dask.optimize(result)[0].__dask_graph__()))
    build = time.perf_counter() - t
    wall = None
    if compute:
        t = time.perf_counter()
        result.compute(scheduler="threads")
        wall = time.perf_counter() - t
    return array.npartitions, tasks, build, peak_rss(), wall


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    side = int(args[0]) if args else 512
    chunk = int(args[1]) if len(args) > 1 else 8
    compute = "--compute" in sys.argv
    context = multiprocessing.get_context("spawn")
    for alpha, mode in ((0.6, "fixed 0.6"), (None, "adaptive")):
        with context.Pool(1) as pool:
            chunks, tasks, build, peak, wall = pool.apply(one_mode, (side, chunk, alpha, compute))
        line = (f"{side} x {side} in {chunk} x {chunk} chunks ({chunks} chunks), {mode}: {tasks} tasks, "
                f"graph built in {build:.2f} s, peak {peak / 2**20:.0f} MiB")
        print(line + (f", computed in {wall:.2f} s" if wall is not None else ""), flush=True)


if __name__ == "__main__":
    main()
