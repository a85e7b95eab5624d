"""The browser under test: one headless Chromium and one loopback server
for the whole session, the web build at / and the test inputs beside it."""

import os
import pathlib
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from browser import Browser, StaticServer  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
WEB = pathlib.Path(os.environ.get("FRACENHANCE_WEB", ROOT / "build" / "web"))
TOOL = os.environ.get("FRACENHANCE_EXE", str(ROOT / "build" / "fracenhance"))


@pytest.fixture(scope="session")
def server(tmp_path_factory):
    if not (WEB / "fracenhance.js").exists():
        pytest.fail("no web build at %s: cmake --build build --target web" % WEB)
    scratch = tmp_path_factory.mktemp("served")
    s = StaticServer(WEB, {"/samples/": ROOT / "samples", "/fixtures/": ROOT / "tests" / "fixtures",
                           "/scratch/": scratch})
    s.scratch = scratch
    yield s
    s.close()


@pytest.fixture(scope="session")
def browser():
    b = Browser()
    yield b
    b.close()


@pytest.fixture(scope="session")
def page(browser, server):
    p = browser.open(server.url + "index.html")
    p.evaluate("import('./fracenhance.js').then((m) => { window.fe = m; return true; })")
    yield p
    p.close()
