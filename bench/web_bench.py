"""The browser's speed beside the native tool's, through the browser
tests' driver: 4096 x 4096 fixed and adaptive in one worker against
fracenhance --bench on the SSE2 path at one thread, the same with eight
workers, and the step of the page's order slider on a 12-megapixel photo,
from the input event to the painted frame, with eight workers.

    /usr/bin/python3 bench/web_bench.py [build] [photo]

build defaults to build/ (its web/ and fracenhance), photo to the 4000 x
3000 sample of the shared samples when present.
"""

import os
import pathlib
import re
import statistics
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "browser"))
from browser import Browser, StaticServer  # noqa: E402
from screenshot import open_file  # noqa: E402
from test_web import press  # noqa: E402


def native_once(tool, alpha):
    env = dict(os.environ, FRACENHANCE_KERNELS="sse2", OMP_NUM_THREADS="1")
    line = subprocess.run([tool, "--bench", "4096x4096", str(alpha)], env=env, capture_output=True, text=True,
                          check=True).stdout
    return float(line.strip().split(",")[-1])


def alternated(tool, page, alpha, runs=7):
    """Best of runs for the native tool, one worker and eight, taken one run
    of each in turn: the host's speed drifts by up to two times from one
    minute to the next, and alternating single runs lets the drift fall on
    all three alike. Also the median of the per-round ratios of one worker
    to the native run."""
    for workers in (1, 8):
        page.evaluate("openBench({alpha: %s, workers: %d}).then((s) => { window.session%d = s; return 1; })"
                      % (alpha, workers, workers))
    native, one, eight = [], [], []
    try:
        for _ in range(runs):
            native.append(native_once(tool, alpha))
            one.append(page.evaluate("session1.time()"))
            eight.append(page.evaluate("session8.time()"))
    finally:
        page.evaluate("session1.close(); session8.close(); 1")
    ratio = statistics.median(o / n for o, n in zip(one, native))
    return min(native), min(one), min(eight), ratio


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build")
    photo = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else "/work/shared/samples/coffee.png")
    tool = str(build / "fracenhance")
    server = StaticServer(build / "web")
    browser = Browser(1280, 900)
    try:
        page = browser.open(server.url + "bench.html")
        page.wait_for("window.benchReady")
        print("4096 x 4096, best of 7 after a warm-up run, single runs alternated (ms)")
        print("%-9s %12s %12s %12s %10s %10s %10s" % ("mode", "native sse2", "1 worker", "8 workers", "1w/native",
                                                       "median", "8w speed-up"))
        for mode, alpha in (("fixed", 0.5), ("adaptive", 0)):
            native, one, eight, ratio = alternated(tool, page, alpha)
            print("%-9s %12.1f %12.1f %12.1f %10.2f %10.2f %10.2f"
                  % (mode, native, one, eight, one / native, ratio, one / eight))
        page.close()

        if photo.exists():
            page = browser.open(server.url + "index.html")
            open_file(page, photo)
            page.wait_for("window.fracenhancePage.frames >= 1", timeout=120)
            page.evaluate("document.getElementById('alpha').focus()")
            steps = []
            for i in range(12):
                frames = page.evaluate("window.fracenhancePage.frames")
                press(page, "ArrowRight" if i % 4 < 2 else "ArrowLeft")
                page.wait_for("window.fracenhancePage.frames > %d" % frames)
                steps.append(page.evaluate("window.fracenhancePage.lastFrame"))
            to_paint = [s["toPaint"] for s in steps]
            work = [s["ms"] for s in steps]
            print("%s (%s), slider steps of 0.05 with %s workers: input event to painted frame median %.1f ms, "
                  "max %.1f ms (enhancement alone median %.1f ms)"
                  % (photo.name, page.evaluate("document.getElementById('r-size').textContent"),
                     page.evaluate("document.getElementById('r-workers').textContent"),
                     statistics.median(to_paint), max(to_paint), statistics.median(work)))
            page.close()
    finally:
        browser.close()
        server.close()


if __name__ == "__main__":
    main()
