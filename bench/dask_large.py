#!/usr/bin/python3
"""A 16384 x 16384 zarr image (a sample photo repeated) enhanced on a
4-worker LocalCluster, fixed and adaptive, against fracenhance.enhance on the
whole array in one process: wall time and peak resident memory.

    PYTHONPATH=build/python /usr/bin/python3 bench/dask_large.py [SIDE] [CHUNK]

Not a test: it prints figures. Needs about 4 GiB of free memory.
"""
import concurrent.futures
import multiprocessing
import pathlib
import sys
import tempfile
import time

import dask
import dask.array as da
import numpy as np
import zarr
from PIL import Image

import distributed
import fracenhance
import fracenhance.dask as fd

ROOT = pathlib.Path(__file__).resolve().parents[1]


def peak_rss():
    """This process's own peak resident memory in bytes. Not getrusage's
    ru_maxrss: a process started by fork and exec (a spawned worker)
    inherits there its parent's resident size at the fork, so workers
    started after the one-process run would report that run's gigabytes."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def one_process(path, alpha, out):
    """fracenhance.enhance on the whole array in a fresh process: the wall
    times of reading the zarr and of the enhancement, the peak resident
    memory, and whether it gives the Dask run's bytes."""
    t = time.perf_counter()
    whole = zarr.open(path, mode="r")[:]
    read = time.perf_counter() - t
    result = fracenhance.enhance(whole, alpha)
    wall = time.perf_counter() - t - read
    peak = peak_rss()
    return read, wall, peak, np.array_equal(result, zarr.open(out, mode="r")[:])


def main():
    side = int(sys.argv[1]) if len(sys.argv) > 1 else 16384
    chunk = int(sys.argv[2]) if len(sys.argv) > 2 else 2048
    photo = np.asarray(Image.open(ROOT / "samples" / "camera.png").convert("L"))
    reps = -(-side // photo.shape[0]), -(-side // photo.shape[1])
    with tempfile.TemporaryDirectory() as tmp:
        path = f"{tmp}/large.zarr"
        z = zarr.open(path, mode="w", shape=(side, side), chunks=(chunk, chunk), dtype=np.uint8)
        band = np.tile(photo, (1, reps[1]))[:, :side]
        for y in range(0, side, photo.shape[0]):
            z[y:y + photo.shape[0]] = band[:min(photo.shape[0], side - y)]
        print(f"image {side} x {side}, chunks {chunk} x {chunk}, sample camera.png")
        # Planes of a chunk are a few MiB: above glibc's default mmap
        # threshold they come from the heap, and worker threads spread them
        # over arenas that never shrink. Mapped, they go back when freed.
        dask.config.set({"distributed.nanny.pre-spawn-environ.MALLOC_MMAP_THRESHOLD_": 1 << 20})
        for alpha, mode in ((0.6, "fixed 0.6"), (None, "adaptive")):
            # A fresh cluster per mode, so each peak belongs to one mode.
            with distributed.LocalCluster(n_workers=4, threads_per_worker=4, host="127.0.0.1",
                                          dashboard_address="127.0.0.1:0",
                                          worker_dashboard_address="127.0.0.1:0", memory_limit="4GiB") as cluster, \
                    distributed.Client(cluster) as client:
                t = time.perf_counter()
                out = f"{tmp}/out-{mode.split()[0]}.zarr"
                da.to_zarr(fd.enhance(da.from_zarr(path), alpha), out, overwrite=True)
                wall = time.perf_counter() - t
                peaks = client.run(peak_rss)
                peak = max(peaks.values()) / 2**20
                print(f"dask        {mode:10s} wall {wall:6.1f} s  peak RSS per worker {peak:6.0f} MiB (max of 4)")
            spawn = multiprocessing.get_context("spawn")
            with concurrent.futures.ProcessPoolExecutor(1, mp_context=spawn) as pool:
                read, wall_one, peak_one, same = pool.submit(one_process, path, alpha, out).result()
            print(f"one process {mode:10s} wall {read + wall_one:6.1f} s (read {read:.1f} s, enhance "
                  f"{wall_one:.1f} s)  peak RSS {peak_one / 2**20:6.0f} MiB  identical: {same}")


if __name__ == "__main__":
    main()
