"""The tool's output and input formats as other readers and writers see them:
TIFF results read by tifffile, carried tags, WebP inputs, the progress line."""
import os
import pathlib
import subprocess

import numpy as np
import pytest
import tifffile
from PIL import Image

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOL = os.environ.get("FRACENHANCE_EXE", str(ROOT / "build" / "fracenhance"))
SAMPLE = ROOT / "samples" / "camera.png"
WEBP = ROOT / "tests" / "fixtures" / "webp"


def run_tool(cwd, args, **kwargs):
    return subprocess.run([TOOL] + args, cwd=cwd, capture_output=True, text=True, **kwargs)


def report(out):
    """The report lines that do not name files or time."""
    return [line for line in out.splitlines() if not line.startswith(("Loaded:", "Saved :", "Elapsed:"))]


def png_pixels(path):
    image = Image.open(path)
    return np.asarray(image).astype(np.uint16 if image.mode.startswith("I") else np.uint8)


def awkward_16bit_tiff(path):
    """A 16-bit grey TIFF whose size divides into no 512-pixel tiles."""
    rng = np.random.default_rng(5)
    image = (rng.integers(0, 65536, (517, 1030), dtype=np.uint16) // 7 * 7).astype(np.uint16)
    tifffile.imwrite(path, image)


@pytest.mark.parametrize("alpha", [["-a", "0.6"], []], ids=["fixed", "adaptive"])
@pytest.mark.parametrize("depth", ["8", "16"])
def test_tiff_result_equals_the_png_result(tmp_path, alpha, depth):
    awkward_16bit_tiff(tmp_path / "awkward.tif")
    for source in (SAMPLE, tmp_path / "awkward.tif"):
        png = run_tool(tmp_path, alpha + ["--depth", depth, "-o", "r.png", str(source)])
        tif = run_tool(tmp_path, alpha + ["--depth", depth, "-o", "r.TIF", str(source)])
        assert png.returncode == 0 and tif.returncode == 0, png.stderr + tif.stderr
        assert report(tif.stdout) == report(png.stdout)
        with tifffile.TiffFile(tmp_path / "r.TIF") as t:
            page = t.pages[0]
            assert (page.tilewidth, page.tilelength) == (512, 512)
            assert page.compression == tifffile.COMPRESSION.ADOBE_DEFLATE
            assert page.predictor == tifffile.PREDICTOR.HORIZONTAL
            result = page.asarray()
        expected = png_pixels(tmp_path / "r.png")
        assert result.dtype == expected.dtype
        assert np.array_equal(result, expected)


def test_tiff_results_keep_the_resolution_and_geotiff_tags(tmp_path):
    image = (np.arange(60 * 80) % 251).astype(np.uint8).reshape(60, 80)
    geo = [(33550, "d", 3, (0.5, 0.5, 0.0), True),
           (33922, "d", 6, (0, 0, 0, 350807.4, 5316081.3, 0), True),
           (34264, "d", 16, tuple(float(i) for i in range(16)), True),
           (34735, "H", 8, (1, 1, 0, 1, 2049, 34737, 7, 0), True),
           (34736, "d", 2, (6378137.0, 298.257223563), True),
           (34737, "s", 0, "WGS 84|", True)]
    tifffile.imwrite(tmp_path / "map.tif", image, resolution=(118.0, 236.0), resolutionunit="CENTIMETER",
                     extratags=geo)
    assert run_tool(tmp_path, ["-a", "0.5", "-d", "out", "--format=tif", "map.tif"]).returncode == 0
    with tifffile.TiffFile(tmp_path / "map.tif") as t:
        given = {tag.code: tag.value for tag in t.pages[0].tags.values()}
    with tifffile.TiffFile(tmp_path / "out" / "map_enhanced.tif") as t:
        kept = {tag.code: tag.value for tag in t.pages[0].tags.values()}
    for code in (282, 283, 296, 33550, 33922, 34264, 34735, 34736, 34737):
        assert kept[code] == given[code], code
    # A PNG input has none to give.
    Image.fromarray(image).save(tmp_path / "plain.png")
    assert run_tool(tmp_path, ["-a", "0.5", "-o", "plain.tif", "plain.png"]).returncode == 0
    with tifffile.TiffFile(tmp_path / "plain.tif") as t:
        assert not {282, 33550, 34735} & {tag.code for tag in t.pages[0].tags.values()}


@pytest.mark.parametrize("args, message", [
    (["--format=tif", "-o", "-", "x.png"], "A TIFF cannot go to standard output"),
    (["--format=tif", "-o", "r.png", "x.png"], "--format=tif does not match the output r.png"),
    (["--format=png", "-o", "r.tiff", "x.png"], "--format=png does not match the output r.tiff"),
    (["--format=jpeg", "x.png"], "Bad format: jpeg (png or tif)"),
])
def test_format_that_cannot_be_written_is_refused_before_any_work(tmp_path, args, message):
    run = run_tool(tmp_path, args)
    assert run.returncode == 1
    assert run.stdout == "" and run.stderr.startswith(message)
    assert list(tmp_path.iterdir()) == []
