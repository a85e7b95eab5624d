#!/usr/bin/python3
"""Mutation fuzzing of fracenhance.dask's TIFF reader, which calls libtiff
through ctypes: mutants of the seed files are read area by area, and each
must give grey values of the claimed size or fail with an OSError (or a
MemoryError). A mutant that ends the reading process on a signal, takes
more than 20 s, or raises anything else, is a finding, kept in FINDINGS.

    fuzz/fuzz_dask_tiff.py SECONDS FINDINGS SEED_DIR...

The reader is loaded from the source tree by its path: it needs neither
the extension nor dask. Exits 1 on any finding.
"""
import os
import pathlib
import random
import shutil
import signal
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
# Areas read per mutant are capped, so that a mutant claiming a huge page
# costs no more than a small one.
AREA, MOST_PIXELS = 16, 1 << 22


def reader():
    """The reader's own file, imported alone (it needs nothing else of the package)."""
    sys.path.insert(0, str(ROOT / "python/fracenhance/dask"))
    import tiff_input
    return tiff_input


def mutate(data, rng):
    data = bytearray(data)
    for _ in range(rng.randint(1, 8)):
        kind = rng.random()
        at = rng.randrange(len(data))
        if kind < 0.5:
            data[at] = rng.randrange(256)
        elif kind < 0.7:
            data[at:at + 4] = rng.choice([b"\xff\xff\xff\xff", b"\0\0\0\0", b"\x00\x80\x00\x00", b"\x01\0\0\0"])
        elif kind < 0.85:
            data = data[:max(8, at)]
        else:
            other = rng.randrange(len(data))
            data[at:at] = data[other:other + rng.randint(1, 64)]
    return bytes(data)


def read_all(tiff, path):
    """Reads the mutant's page area by area (a few areas of a large one)."""
    try:
        layout = tiff.page_layout(path)
    except (OSError, MemoryError):
        return
    height, width = layout["height"], layout["width"]
    block = layout["block"][0] * layout["block"][1] * layout["samples"]
    if block > MOST_PIXELS or (layout["orientation"] != 1 and height * width > MOST_PIXELS):
        return
    areas = [(top, left) for top in range(0, height, AREA) for left in range(0, width, AREA)]
    if height * width > MOST_PIXELS:
        areas = [(0, 0), (height - 1, width - 1)]
    for depth in (8, 16):
        for top, left in areas:
            h, w = min(AREA, height - top), min(AREA, width - left)
            try:
                grey = tiff.read_area(path, layout, top, left, h, w, depth)
            except (OSError, MemoryError):
                return
            if grey.shape != (h, w) or grey.dtype.itemsize != depth // 8:
                raise AssertionError(f"area {top},{left} of {h} x {w} at depth {depth} came as {grey.shape} "
                                     f"{grey.dtype}")


def child(seeds, seed, count, current):
    """Reads count mutants of the seeds (from the random seed), each first
    written to current, so that the one that ends the process is there."""
    tiff = reader()
    rng = random.Random(seed)
    for _ in range(count):
        with open(current, "wb") as f:
            f.write(mutate(rng.choice(seeds), rng))
        signal.alarm(20)  # a hang ends the process on SIGALRM
        read_all(tiff, current)
    os._exit(0)


def main():
    seconds, findings = float(sys.argv[1]), pathlib.Path(sys.argv[2])
    seeds = [p.read_bytes() for d in sys.argv[3:] for p in sorted(pathlib.Path(d).iterdir())
             if p.is_file() and p.read_bytes()[:2] in (b"II", b"MM")]
    deadline, runs, found = time.monotonic() + seconds, 0, 0
    with tempfile.TemporaryDirectory(prefix="fracenhance-fuzz-dask-") as work:
        current = os.path.join(work, "current.tif")
        seed = 0
        while time.monotonic() < deadline:
            pid = os.fork()
            if pid == 0:
                try:
                    child(seeds, seed, 200, current)
                except BaseException as e:
                    print(f"finding: {type(e).__name__}: {e}", file=sys.stderr)
                    os._exit(3)
            _, status = os.waitpid(pid, 0)
            runs += 1
            if status != 0:
                findings.mkdir(parents=True, exist_ok=True)
                kept = findings / f"dask_tiff-{seed}.tif"
                shutil.copy(current, kept)
                print(f"FINDING: the reader ended with status {status:#x} on {kept}", file=sys.stderr)
                found += 1
            seed += 1
    print(f"mutants read: {runs} runs of 200 (the last of a finding cut short), findings: {found}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
