"""fracenhance.enhance and the library's operations against the tool."""
import os
import pathlib
import subprocess

import numpy as np
import pytest
from PIL import Image

import fracenhance

ROOT = pathlib.Path(__file__).resolve().parents[2]
SAMPLES = sorted((ROOT / "samples").glob("*.png"))
TOOL = os.environ.get("FRACENHANCE_EXE", str(ROOT / "build" / "fracenhance"))


def grey(path):
    return np.asarray(Image.open(path).convert("L"))


def tool_result(tmp_path, image, alpha):
    """The tool's bytes for these grey values: written as a grey PNG, which
    the tool loads exactly, and enhanced in a scratch directory."""
    Image.fromarray(image, mode="L").save(tmp_path / "in.png")
    args = [TOOL, "in.png"] + ([] if alpha is None else [str(alpha)])
    subprocess.run(args, cwd=tmp_path, check=True, capture_output=True)
    return np.asarray(Image.open(tmp_path / "in_enhanced.png"))


@pytest.mark.parametrize("alpha", [None, 0.6])
@pytest.mark.parametrize("sample", SAMPLES, ids=lambda p: p.stem)
def test_enhance_equals_the_tool_for_every_input_dtype(tmp_path, sample, alpha):
    image = grey(sample)
    want = tool_result(tmp_path, image, alpha)
    for values in (image, image.astype(np.uint16), image.astype(np.float32)):
        got = fracenhance.enhance(values, alpha)
        assert got.dtype == np.uint8 and got.shape == image.shape
        np.testing.assert_array_equal(got, want)


def test_strided_and_non_contiguous_inputs_give_the_contiguous_result():
    rng = np.random.default_rng(4)
    big = rng.integers(0, 256, (90, 140), dtype=np.uint8)
    for view in (big[::2, ::3], big[5:70, 7:100].T, np.asfortranarray(big), big[::-1, ::-1],
                 big.astype(np.float32)[1::2, :]):
        for alpha in (None, 1.1):
            np.testing.assert_array_equal(fracenhance.enhance(view, alpha),
                                          fracenhance.enhance(np.ascontiguousarray(view), alpha))
    assert big.flags.writeable  # the input is only read


def test_threads_do_not_change_the_result():
    image = grey(SAMPLES[0])[:200, :150]
    one = fracenhance.enhance(image, threads=1)
    for threads in (2, 3, None):
        np.testing.assert_array_equal(fracenhance.enhance(image, threads=threads), one)


def test_operations_compose_to_the_enhancements():
    image = np.random.default_rng(6).integers(0, 256, (23, 31)).astype(np.float32)
    w = fracenhance.gl_weights(0.5)
    np.testing.assert_array_equal(w[:3], np.float32([1, -0.5, -0.125]))
    d = [fracenhance.directional_difference(image, w, direction) for direction in
         (fracenhance.Direction.Left, fracenhance.Direction.Up, fracenhance.Direction.UpLeft,
          fracenhance.Direction.UpRight)]
    np.testing.assert_array_equal(fracenhance.normalize_to_bytes(fracenhance.directional_magnitude(*d)),
                                  fracenhance.enhance_fixed(image, 0.5))
    np.testing.assert_array_equal(fracenhance.enhance_fixed(image, 0.5), fracenhance.enhance(image, 0.5))
    np.testing.assert_array_equal(fracenhance.enhance_adaptive(image), fracenhance.enhance(image))
    v = fracenhance.local_variance(image)
    median = fracenhance.positive_median(v)
    np.testing.assert_array_equal(fracenhance.order_map(image), np.float32(0.9) - (
        (np.float32(0.9) - np.float32(0.3)) * v) / (np.float32(median) + v))
    result = fracenhance.enhance(image)
    assert fracenhance.psnr(result, result) == 100.0
    assert fracenhance.contrast(np.uint8([0, 255])) == 1.0
    assert fracenhance.contrast(result) == fracenhance.contrast(result.astype(np.float32))


GOOD = np.zeros((4, 4), np.uint8)


@pytest.mark.parametrize("call, error, named", [
    (lambda: fracenhance.enhance(np.zeros(5, np.uint8)), ValueError, "image must be a 2-D array"),
    (lambda: fracenhance.enhance(np.zeros((2, 2, 3), np.uint8)), ValueError, "image must be a 2-D array"),
    (lambda: fracenhance.enhance(np.zeros((0, 4), np.uint8)), ValueError, "image must not be empty"),
    (lambda: fracenhance.enhance(np.zeros((4, 4), np.int32)), ValueError, "image must hold uint8, uint16"),
    (lambda: fracenhance.enhance(np.zeros((4, 4), np.float64)), ValueError, "image must hold uint8, uint16"),
    (lambda: fracenhance.enhance(np.full((4, 4), np.nan, np.float32)), ValueError, "image holds values"),
    (lambda: fracenhance.enhance(None), TypeError, "image must be a NumPy array"),
    (lambda: fracenhance.enhance(GOOD, 0), ValueError, "alpha must be a finite number above 0"),
    (lambda: fracenhance.enhance(GOOD, -0.5), ValueError, "alpha must be a finite number above 0"),
    (lambda: fracenhance.enhance(GOOD, float("inf")), ValueError, "alpha must be a finite number above 0"),
    (lambda: fracenhance.enhance(GOOD, float("nan")), ValueError, "alpha must be a finite number above 0"),
    (lambda: fracenhance.enhance(GOOD, "0.5"), TypeError, "alpha must be a number"),
    (lambda: fracenhance.enhance(GOOD, depth=12), ValueError, "depth must be"),
    (lambda: fracenhance.enhance(GOOD, threads=0), ValueError, "threads must be at least 1"),
    (lambda: fracenhance.enhance(GOOD, threads=2.5), TypeError, "threads must be None or an integer"),
    (lambda: fracenhance.gl_weights(0.5, 0), ValueError, "count must be"),
    (lambda: fracenhance.directional_magnitude(*[np.zeros(3, np.float32)] * 3, np.zeros(4, np.float32)),
     ValueError, "must have one shape"),
    (lambda: fracenhance.normalize_to_bytes(np.zeros(3, np.float64)), ValueError, "values must be a float32"),
    (lambda: fracenhance.psnr(GOOD, GOOD[:2]), ValueError, "must have one shape"),
    (lambda: fracenhance.tiled.tile_source_area((0, 3, 2, 2), (4, 4)), ValueError, "does not lie inside"),
], ids=lambda v: v if isinstance(v, str) else "")
def test_bad_arguments_raise_errors_that_name_them(call, error, named):
    with pytest.raises(error, match=named):
        call()


def test_planes_that_do_not_fit_raise_memory_error():
    # A broadcast view: 2^30 elements of one byte, read through strides of 0;
    # its planes need 4 GiB each on top of this process's limit.
    huge = np.broadcast_to(np.uint8(7), (1 << 15, 1 << 15))
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, hard))
    try:
        with pytest.raises(MemoryError, match="do not fit in memory"):
            fracenhance.enhance(huge, 0.5)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def test_help_shows_the_docstring():
    assert "bit for bit" in fracenhance.enhance.__doc__
    assert "alpha:" in fracenhance.enhance.__doc__
