"""The browser module and page against the tool: the same pixels, the same
measures, on every input the browser reads, with any number of workers."""

import base64
import hashlib
import io
import json
import pathlib
import shutil
import subprocess

import numpy as np
import pytest
from PIL import Image

from conftest import ROOT, TOOL

# Every input stb_image reads: the samples and the format fixtures. TIFF
# and WebP are refused in the browser (test_unreadable_inputs).
INPUTS = sorted(
    [p for p in (ROOT / "samples").iterdir() if p.suffix == ".png"]
    + [p for p in (ROOT / "tests" / "fixtures" / "formats").iterdir()]
    + [p for p in (ROOT / "tests" / "fixtures").iterdir() if p.is_file()])
MODES = [("fixed", ["-a", "0.5"], "{alpha: 0.5}"), ("adaptive", ["--adaptive"], "{}")]


def served_path(path):
    relative = path.relative_to(ROOT)
    return "/" + str(relative.relative_to("tests")) if relative.parts[0] == "tests" else "/" + str(relative)


def pixels_of_png(data, depth):
    array = np.array(Image.open(io.BytesIO(data) if isinstance(data, bytes) else data))
    return array.astype("<u2" if depth == 16 else "u1").tobytes()


def digest(data):
    return hashlib.sha256(data).hexdigest()


@pytest.fixture(scope="module")
def tool_results(tmp_path_factory):
    """The tool's outputs, PSNR and contrast for every input, mode and depth,
    each input copied under a unique name so that the outputs do not meet."""
    work = tmp_path_factory.mktemp("tool")
    names = {}
    for i, path in enumerate(INPUTS):
        copy = work / ("%02d_%s" % (i, path.name))
        shutil.copy(path, copy)
        names[copy.name] = path
    results = {}
    for depth in (8, 16):
        for mode, flags, _ in MODES:
            out = work / ("out_%s_%d" % (mode, depth))
            run = subprocess.run([TOOL, "--report=tsv", "--depth=%d" % depth, "-d", str(out)] + flags
                                 + sorted(str(work / n) for n in names), capture_output=True, text=True)
            for line in run.stdout.splitlines()[1:]:
                fields = line.split("\t")
                source = names[pathlib.Path(fields[0]).name]
                if fields[9] != "ok":
                    results[(source, mode, depth)] = None
                    continue
                results[(source, mode, depth)] = {
                    "digest": digest(pixels_of_png(fields[1], depth)), "psnr": fields[7], "contrast": fields[8]}
    return results


ENHANCE_ALL = """(async () => {
  const enhancer = fe.createEnhancer({workers: 3});
  const out = [];
  for (const path of %s) {
    const bytes = await (await fetch(path)).arrayBuffer();
    for (const [mode, options] of [['fixed', %s], ['adaptive', %s]]) {
      let r;
      try {
        r = await enhancer.enhance(bytes, {...options, depth: %d});
      } catch (e) {
        out.push({path, mode, error: e.message});
        continue;
      }
      const png = await fe.encodePng(r);
      const hash = new Uint8Array(await crypto.subtle.digest('SHA-256', r.pixels));
      let binary = '';
      for (let i = 0; i < png.length; i += 0x8000)
        binary += String.fromCharCode.apply(null, png.subarray(i, i + 0x8000));
      out.push({path, mode, digest: Array.from(hash, (b) => b.toString(16).padStart(2, '0')).join(''),
                psnr: r.psnr.toFixed(2), contrast: r.contrast.toFixed(4), png: btoa(binary),
                kernels: r.kernels, reportedMode: r.mode});
    }
  }
  enhancer.terminate();
  return out;
})()"""


@pytest.mark.parametrize("depth", [8, 16])
def test_every_input_gives_the_tools_pixels_and_measures(page, tool_results, depth):
    paths = [served_path(p) for p in INPUTS]
    cases = page.evaluate(ENHANCE_ALL % (json.dumps(paths), MODES[0][2], MODES[1][2], depth))
    by_path = dict(zip(paths, INPUTS))
    checked = 0
    for case in cases:
        expected = tool_results[(by_path[case["path"]], case["mode"], depth)]
        where = "%s %s depth %d" % (case["path"], case["mode"], depth)
        if expected is None:
            assert "error" in case, where + ": the tool refuses it, the browser enhanced it"
            continue
        assert "error" not in case, where + ": " + case.get("error", "")
        assert case["kernels"] == "wasm-simd128"
        assert case["reportedMode"] == case["mode"]
        assert case["digest"] == expected["digest"], where + ": pixels differ from the tool's"
        png = base64.b64decode(case["png"])
        assert digest(pixels_of_png(png, depth)) == expected["digest"], where + ": the PNG's pixels differ"
        assert (case["psnr"], case["contrast"]) == (expected["psnr"], expected["contrast"]), where
        checked += 1
    assert checked >= len(INPUTS)  # both modes of most inputs


SAME_BYTES = """(async () => {
  const bytes = await (await fetch('/samples/coffee.png')).arrayBuffer();
  const out = {};
  for (const [name, settings] of [['one', {workers: 1}], ['seven', {workers: 7}],
                                  ['scalar', {workers: 2, kernels: 'scalar'}]]) {
    const enhancer = fe.createEnhancer(settings);
    for (const [mode, options] of [['fixed', {alpha: 0.35}], ['adaptive', {}]]) {
      const r = await enhancer.enhance(bytes, options);
      const hash = new Uint8Array(await crypto.subtle.digest('SHA-256', r.pixels));
      out[name + ' ' + mode] = {digest: Array.from(hash).join(','), workers: r.workers, kernels: r.kernels,
                                psnr: r.psnr, contrast: r.contrast};
    }
    enhancer.terminate();
  }
  return out;
})()"""


def test_workers_and_kernel_paths_give_the_same_bytes(page):
    runs = page.evaluate(SAME_BYTES)
    assert runs["one fixed"]["workers"] == 1 and runs["seven fixed"]["workers"] == 7
    assert runs["scalar fixed"]["kernels"] == "scalar" and runs["one fixed"]["kernels"] == "wasm-simd128"
    for mode in ("fixed", "adaptive"):
        reference = runs["one " + mode]
        for name in ("seven", "scalar"):
            other = runs[name + " " + mode]
            assert other["digest"] == reference["digest"], name + " " + mode
            assert (other["psnr"], other["contrast"]) == (reference["psnr"], reference["contrast"])


def png_header(width, height, padding=0):
    """A PNG signature and header chunk claiming width x height, then
    padding zero bytes: no image data."""
    import struct
    import zlib
    body = b"IHDR" + struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + body + struct.pack(">I", zlib.crc32(body))
            + bytes(padding))


UNREADABLE = [
    ("words.txt", b"no image here\n", "not an image of a known kind"),
    ("cut.png", (ROOT / "samples" / "camera.png").read_bytes()[:2000], "truncated or corrupt data"),
    ("huge.pgm", b"P5\n70000 70000\n255\n", "larger than the pixel limit"),
    ("hollow.pgm", b"P5\n40000 40000\n255\n" + bytes(64), "truncated or corrupt data"),
    ("wide.png", png_header(12000, 12000, 20000), "12000 x 12000 pixels is more than the 100 megapixels"),
    ("page.tif", next((ROOT / "tests" / "fixtures" / "tiff").glob("*.tif*")).read_bytes(),
     "TIFF and WebP files are not supported in the browser"),
    ("riff.webp", b"RIFF\x10\x00\x00\x00WEBPVP8 " + bytes(20), "TIFF and WebP files are not supported in the browser"),
]


def test_unreadable_inputs_are_refused_with_the_reason_and_the_pool_goes_on(page, server):
    for name, data, _ in UNREADABLE:
        (server.scratch / name).write_bytes(data)
    outcome = page.evaluate("""(async () => {
      const enhancer = fe.createEnhancer({workers: 2});
      const out = {};
      for (const name of %s) {
        const bytes = await (await fetch('/scratch/' + name)).arrayBuffer();
        out[name] = await enhancer.enhance(bytes, {alpha: 0.5}).then(() => 'enhanced', (e) => e.message);
      }
      // A decoder past its time is ended; the next file decodes in a new one.
      const big = new Uint8Array(3000 * 3000);
      for (let i = 0; i < big.length; ++i)
        big[i] = (i * 2654435761) >>> 24;
      const png = await fe.encodePng({pixels: big, width: 3000, height: 3000});
      out.slow = await enhancer.enhance(png, {alpha: 0.5, decodeLimitMs: 1}).then(() => 'enhanced', (e) => e.message);
      const good = await (await fetch('/samples/camera.png')).arrayBuffer();
      out.after = await enhancer.enhance(good, {alpha: 0.5}).then((r) => r.psnr.toFixed(2), (e) => e.message);
      enhancer.terminate();
      return out;
    })()""" % json.dumps([u[0] for u in UNREADABLE]))
    for name, _, reason in UNREADABLE:
        assert reason in outcome[name], name
    assert outcome["slow"].startswith("decoding took longer than 0.001 s and was stopped")
    assert outcome["after"] == "8.39"


def press(page, key, code=None):
    """A key pressed and released on the focused element."""
    codes = {"ArrowRight": 39, "ArrowLeft": 37, " ": 32}
    common = {"key": key, "code": code or key, "windowsVirtualKeyCode": codes.get(key, 0)}
    page.send("Input.dispatchKeyEvent", type="keyDown", text=key if key == " " else "", **common)
    page.send("Input.dispatchKeyEvent", type="keyUp", **common)


def test_the_page_opens_enhances_switches_and_downloads_the_tools_pixels(browser, server, tool_results, tmp_path):
    from screenshot import open_file
    page = browser.open(server.url + "index.html")
    try:
        page.send("Browser.setDownloadBehavior", behavior="allow", downloadPath=str(tmp_path))
        state = "window.fracenhancePage"
        open_file(page, ROOT / "samples" / "camera.png")
        page.wait_for(state + ".frames >= 1")
        # The order slider by keyboard: 0.50 -> 0.55 -> 0.50, each step a frame.
        page.evaluate("document.getElementById('alpha').focus()")
        press(page, "ArrowRight")
        page.wait_for(state + ".lastFrame && %s.lastFrame.alpha === 0.55" % state)
        assert page.evaluate("document.getElementById('alpha-value').textContent") == "0.55"
        press(page, "ArrowLeft")
        page.wait_for(state + ".lastFrame.alpha === 0.5")
        assert page.evaluate("document.getElementById('r-psnr').textContent") == \
            tool_results[(ROOT / "samples" / "camera.png", "fixed", 8)]["psnr"] + " dB"
        # Adaptive by keyboard, then the download of what is shown.
        page.evaluate("document.getElementById('adaptive').focus()")
        press(page, " ")
        page.wait_for(state + ".lastFrame.mode === 'adaptive'")
        expected = tool_results[(ROOT / "samples" / "camera.png", "adaptive", 8)]
        assert page.evaluate("document.getElementById('r-contrast').textContent") == expected["contrast"]
        page.evaluate("document.getElementById('download').click()")
        saved = tmp_path / "camera_enhanced.png"
        page.wait_for("new Promise((done) => setTimeout(() => done(true), 100))")
        for _ in range(100):
            if saved.exists() and saved.stat().st_size > 0:
                break
            page.evaluate("new Promise((done) => setTimeout(() => done(true), 100))")
        assert digest(pixels_of_png(str(saved), 8)) == expected["digest"]

        # A hostile file: one line, and the image shown stays; then a good file works.
        hostile = tmp_path / "hostile.png"
        hostile.write_bytes(png_header(12000, 12000, 20000))
        open_file(page, hostile)
        message = page.wait_for("!document.getElementById('message').hidden && "
                                "document.getElementById('message').textContent")
        assert message.startswith("Cannot read hostile.png: ") and "100 megapixels" in message
        assert "\n" not in message
        frames = page.evaluate(state + ".frames")
        open_file(page, ROOT / "samples" / "coffee.png")
        page.wait_for("%s.frames > %d && document.getElementById('message').hidden" % (state, frames))
        assert page.evaluate("document.getElementById('r-contrast').textContent") == \
            tool_results[(ROOT / "samples" / "coffee.png", "adaptive", 8)]["contrast"]
    finally:
        page.close()


def test_npm_pack_makes_a_package_that_installs_and_enhances(page, server, tool_results, tmp_path):
    from conftest import WEB
    npm = shutil.which("npm")
    assert npm, "npm (bundled with Node.js) is needed to pack the browser module"
    subprocess.run([npm, "pack", "--silent", str(WEB)], cwd=tmp_path, check=True, capture_output=True)
    tarball = next(tmp_path.glob("fracenhance-*.tgz"))
    project = tmp_path / "project"
    project.mkdir()
    (project / "package.json").write_text('{"name": "user", "version": "1.0.0", "private": true}')
    subprocess.run([npm, "install", "--offline", "--no-audit", "--no-fund", str(tarball)], cwd=project, check=True,
                   capture_output=True)
    installed = project / "node_modules" / "fracenhance"
    assert {"fracenhance.d.ts", "NOTICE", "LICENSE", "fracenhance_core.wasm"} <= {p.name for p in installed.iterdir()}
    assert "stb_image" in (installed / "NOTICE").read_text()
    served = server.scratch / "installed"
    shutil.copytree(installed, served)
    pixels = page.evaluate("""(async () => {
      const m = await import('/scratch/installed/fracenhance.js');
      const bytes = await (await fetch('/samples/chelsea.png')).arrayBuffer();
      const r = await m.enhance(bytes, {alpha: 0.5});
      const hash = new Uint8Array(await crypto.subtle.digest('SHA-256', r.pixels));
      return Array.from(hash, (b) => b.toString(16).padStart(2, '0')).join('');
    })()""")
    assert pixels == tool_results[(ROOT / "samples" / "chelsea.png", "fixed", 8)]["digest"]


def test_image_data_gives_the_tools_pixels_of_the_same_colours(page, tool_results):
    # The browser's own PNG decoder gives the file's exact colours; the
    # module must reduce them to grey as the tool does.
    pixels = page.evaluate("""(async () => {
      const blob = await (await fetch('/samples/chelsea.png')).blob();
      const bitmap = await createImageBitmap(blob, {colorSpaceConversion: 'none', premultiplyAlpha: 'none'});
      const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
      const context = canvas.getContext('2d');
      context.drawImage(bitmap, 0, 0);
      const out = {};
      for (const [mode, options] of [['fixed', {alpha: 0.5}], ['adaptive', {}]]) {
        const r = await fe.enhance(context.getImageData(0, 0, bitmap.width, bitmap.height), options);
        const hash = new Uint8Array(await crypto.subtle.digest('SHA-256', r.pixels));
        out[mode] = Array.from(hash, (b) => b.toString(16).padStart(2, '0')).join('');
      }
      return out;
    })()""")
    for mode in ("fixed", "adaptive"):
        assert pixels[mode] == tool_results[(ROOT / "samples" / "chelsea.png", mode, 8)]["digest"], mode
