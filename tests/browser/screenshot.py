"""Takes the README's picture of the page: a sample in the split view.

    /usr/bin/python3 tests/browser/screenshot.py [build/web] [docs/browser.png]
"""

import os
import pathlib
import sys

sys.path.insert(0, os.path.dirname(__file__))
from browser import Browser, StaticServer  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]


def open_file(page, path):
    """Chooses path in the page's file input, as a user would."""
    document = page.send("DOM.getDocument")["root"]["nodeId"]
    node = page.send("DOM.querySelector", nodeId=document, selector="#file")["nodeId"]
    page.send("DOM.setFileInputFiles", nodeId=node, files=[str(path)])


def main():
    web = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "web")
    out = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else ROOT / "docs" / "browser.png")
    server = StaticServer(web)
    browser = Browser(1000, 760)
    try:
        page = browser.open(server.url + "index.html")
        open_file(page, ROOT / "samples" / "chelsea.png")
        page.wait_for("window.fracenhancePage.frames >= 1")
        page.evaluate("document.fonts.ready.then(() => true)")
        page.screenshot(str(out))
    finally:
        browser.close()
        server.close()
    print(out)


if __name__ == "__main__":
    main()
