"""Headless Chromium driven through the DevTools protocol, and a loopback
static server for the page: what the browser tests and the bench page run
on. Everything listens on 127.0.0.1 only and is stopped on close."""

import base64
import ctypes
import functools
import http.server
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import urllib.request

import websocket

# Debian's /usr/bin/chromium-headless-shell is a shell script that runs the
# browser as its child rather than replacing itself with it: the browser
# itself is started, so that it is the process the test holds and kills.
CHROMIUM = next((path for path in ("/usr/lib/chromium/chromium-headless-shell",
                                   shutil.which("chromium-headless-shell")) if path and os.access(path, os.X_OK)),
                "/usr/bin/chromium-headless-shell")
FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--remote-debugging-address=127.0.0.1",
         "--remote-debugging-port=0"]


class StaticServer:
    """Plain static files, no special headers: the web build at /, and
    further folders at the prefixes given (e.g. {"/samples/": path})."""

    def __init__(self, root, mounts=None):
        mounts = dict(mounts or {})

        class Handler(http.server.SimpleHTTPRequestHandler):
            def translate_path(self, path):
                for prefix, folder in mounts.items():
                    if path.startswith(prefix):
                        inner = http.server.SimpleHTTPRequestHandler.translate_path(self, "/" + path[len(prefix):])
                        return os.path.join(folder, os.path.relpath(inner, self.directory))
                return http.server.SimpleHTTPRequestHandler.translate_path(self, path)

            def log_message(self, *args):
                pass

        handler = functools.partial(Handler, directory=str(root))
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.url = "http://127.0.0.1:%d/" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class JavaScriptError(Exception):
    pass


class Page:
    """One tab: commands by id, events kept for waiting on."""

    def __init__(self, ws_url):
        self.ws = websocket.create_connection(ws_url, timeout=600, suppress_origin=True)
        self.next_id = 0
        self.events = []

    def send(self, method, **params):
        self.next_id += 1
        my_id = self.next_id
        self.ws.send(json.dumps({"id": my_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == my_id:
                if "error" in message:
                    raise RuntimeError("%s: %s" % (method, message["error"]))
                return message.get("result", {})
            if "method" in message:
                self.events.append(message)

    def evaluate(self, expression):
        """The value of a JavaScript expression, awaited when a promise,
        returned by value (JSON)."""
        result = self.send("Runtime.evaluate", expression=expression, awaitPromise=True, returnByValue=True)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text")
            raise JavaScriptError(text)
        return result["result"].get("value")

    def wait_for(self, expression, timeout=60):
        """Polls until the expression is truthy; returns its value."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.evaluate(expression)
            if value:
                return value
            if time.monotonic() > deadline:
                raise TimeoutError("still false after %ss: %s" % (timeout, expression))
            time.sleep(0.05)

    def screenshot(self, path, clip=None):
        params = {"format": "png"}
        if clip:
            params["clip"] = dict(clip, scale=1)
        data = self.send("Page.captureScreenshot", **params)["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        self.ws.close()


def _die_with_parent():
    """In the browser's process before exec: the kernel kills it when the test
    process ends, also when a timeout kills the test before its clean-up runs
    (otherwise the browser and its renderers would run on, orphaned)."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


class Browser:
    """A fresh headless Chromium with its own profile directory."""

    def __init__(self, width=1280, height=800):
        self.profile = tempfile.mkdtemp(prefix="fracenhance-chromium-")
        command = [CHROMIUM] + FLAGS + ["--user-data-dir=" + self.profile, "--window-size=%d,%d" % (width, height)]
        if os.geteuid() == 0:
            command.append("--no-sandbox")
        # A session of its own, so that closing ends every process it started.
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, preexec_fn=_die_with_parent,
                                        start_new_session=True)
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + 60
        while not (os.path.exists(port_file) and open(port_file).read().count("\n") >= 1):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise RuntimeError("chromium-headless-shell did not start")
            time.sleep(0.05)
        self.port = int(open(port_file).read().split()[0])

    def open(self, url):
        """A new tab at url, its page loaded."""
        request = urllib.request.Request("http://127.0.0.1:%d/json/new?about:blank" % self.port, method="PUT")
        with urllib.request.urlopen(request, timeout=30) as response:
            target = json.load(response)
        page = Page(target["webSocketDebuggerUrl"])
        page.send("Page.enable")
        page.send("Runtime.enable")
        page.send("Page.navigate", url=url)
        page.wait_for("document.readyState === 'complete'")
        return page

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        # Renderers or helpers that outlived the browser's own process.
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        shutil.rmtree(self.profile, ignore_errors=True)
