"""fracenhance in forked children and under memory limits."""
import ctypes
import multiprocessing
import os
import pathlib
import signal
import time

import numpy as np
import pytest
from PIL import Image

import fracenhance

ROOT = pathlib.Path(__file__).resolve().parents[2]
IMAGE = np.asarray(Image.open(ROOT / "samples" / "camera.png").convert("L"))


def enhance_both(image):
    return fracenhance.enhance(image, 0.6, threads=4), fracenhance.enhance(image, threads=4)


def wait_for(pid, seconds=60):
    """The child's exit status; a child that hangs is killed and fails."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    pytest.fail("the forked child hung")


def child_matches(fork, want):
    pid = fork()
    if pid == 0:
        try:
            got = enhance_both(IMAGE)
            os._exit(0 if all(np.array_equal(g, w) for g, w in zip(got, want)) else 1)
        finally:
            os._exit(2)
    return wait_for(pid)


def raw_fork():
    """fork(2) itself, which runs no fork handlers: the runtime is not
    paused, so the child must notice it by its process id."""
    libc = ctypes.CDLL(None, use_errno=True)
    return libc.syscall(57)  # SYS_fork on x86-64


def test_children_forked_after_a_parallel_call_give_the_same_bytes():
    want = enhance_both(IMAGE)
    assert child_matches(os.fork, want) == 0
    # The parent's teams still work after the fork paused them.
    assert all(np.array_equal(g, w) for g, w in zip(enhance_both(IMAGE), want))
    if os.uname().machine == "x86_64":
        assert child_matches(raw_fork, want) == 0
    with multiprocessing.get_context("fork").Pool(3) as pool:
        results = pool.map_async(enhance_both, [IMAGE, IMAGE[::-1], IMAGE.T]).get(120)
    for image, got in zip([IMAGE, IMAGE[::-1], IMAGE.T], results):
        for g, w in zip(got, enhance_both(image)):
            np.testing.assert_array_equal(g, w)


@pytest.fixture
def memory_fixture(tmp_path):
    """A cgroup tree of fixture files with the process's own cgroup /job in
    it, and the memory check pointed at it; restored afterwards."""
    job = tmp_path / "cgroup" / "job"
    job.mkdir(parents=True)

    def point(limit_mib, current_mib, inactive_mib=0, available_mib=16384):
        (job / "memory.max").write_text(f"{limit_mib << 20}\n")
        (job / "memory.current").write_text(f"{current_mib << 20}\n")
        (job / "memory.stat").write_text(f"anon 0\ninactive_file {inactive_mib << 20}\n")
        fracenhance._fracenhance._set_memory_readings(f"MemAvailable: {available_mib << 10} kB\n", "0::/job\n",
                                                      str(tmp_path / "cgroup"))
    yield point
    fracenhance._fracenhance._set_memory_readings()


def test_memory_check_refuses_what_does_not_fit_before_any_work(memory_fixture):
    # 16 million pixels: about 200 MiB for the fixed order, more adaptive.
    big = np.broadcast_to(np.uint8(7), (4000, 4000))
    # The cgroup's headroom, the system's, and the cgroup's with its
    # inactive file pages, which the kernel reclaims before it kills.
    for limit, current, inactive, available, headroom in ((1024, 900, 0, 16384, 124), (16384, 0, 0, 150, 150),
                                                          (1024, 1000, 100, 16384, 124)):
        memory_fixture(limit, current, inactive, available)
        for call in (lambda: fracenhance.enhance(big, 0.5), lambda: fracenhance.enhance(big),
                     lambda: fracenhance.enhance(big, depth=16), lambda: fracenhance.enhance_fixed(big, 0.5)):
            with pytest.raises(MemoryError, match=rf"^Not enough memory: the run needs \d+ MiB, "
                                                  rf"the system has {headroom} MiB available$"):
                call()
        fracenhance.enhance(IMAGE[:64, :64])
    memory_fixture(1024, 0)
    np.testing.assert_array_equal(fracenhance.enhance(big, 0.5), np.zeros(big.shape, np.uint8))
