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
GREY16 = ROOT / "tests" / "fixtures" / "texture_grey16.png"
TOOL = os.environ.get("FRACENHANCE_EXE", str(ROOT / "build" / "fracenhance"))


def grey(path):
    return np.asarray(Image.open(path).convert("L"))


def run_tool(tmp_path, args):
    subprocess.run([TOOL] + args, cwd=tmp_path, check=True, capture_output=True)


def read_result(path, depth):
    result = Image.open(path)
    assert result.mode == ("L" if depth == 8 else "I")  # PIL reads 16-bit grey as 32-bit integers
    return np.asarray(result).astype(np.uint8 if depth == 8 else np.uint16)


def tool_result(tmp_path, image, alpha, depth=8):
    """The tool's result for these grey values: written as a grey PNG of
    their depth (uint8: 8 bits, uint16: 16), which the tool loads exactly,
    and enhanced in a scratch directory; by the classic form at depth 8."""
    Image.fromarray(image).save(tmp_path / "in.png")
    if depth == 8:
        run_tool(tmp_path, ["in.png"] + ([] if alpha is None else [str(alpha)]))
    else:
        run_tool(tmp_path, ["--depth", "16", "-o", "in_enhanced.png", "in.png"] +
                 ([] if alpha is None else ["-a", str(alpha)]))
    return read_result(tmp_path / "in_enhanced.png", depth)


@pytest.mark.parametrize("alpha", [None, 0.6])
@pytest.mark.parametrize("sample", SAMPLES, ids=lambda p: p.stem)
def test_enhance_equals_the_tool_for_every_input_dtype(tmp_path, sample, alpha):
    image = grey(sample)
    # An 8-bit file at --depth 16 keeps its values 0..255; integer arrays of
    # other dtypes hold the same values, uint16 ones stand for a 16-bit
    # file, whose high byte (0 here) is its grey at depth 8.
    for depth in (8, 16):
        want = tool_result(tmp_path, image, alpha, depth)
        same = [image, image.astype(np.float32)] + [image.astype(t) for t in (np.int32, np.int64, np.uint32)]
        for values in same + ([image.astype(np.uint16)] if depth == 16 else []):
            got = fracenhance.enhance(values, alpha, depth)
            assert got.dtype == want.dtype and got.shape == image.shape
            np.testing.assert_array_equal(got, want, err_msg=str(values.dtype))
    np.testing.assert_array_equal(fracenhance.enhance(image.astype(np.uint16) << 8, alpha),
                                  tool_result(tmp_path, image, alpha))


def colour_tool_result(tmp_path, colour, alpha, depth):
    """The tool's result for a colour file of these samples: a PNG for
    8-bit ones, a TIFF for 16-bit ones (the two decoders of colour)."""
    if colour.dtype == np.uint8:
        Image.fromarray(colour).save(tmp_path / "colour.png")
        name = "colour.png"
    else:
        import tifffile
        tifffile.imwrite(tmp_path / "colour.tif", colour, photometric="rgb",
                         extrasamples=["unassalpha"] if colour.shape[2] == 4 else None)
        name = "colour.tif"
    run_tool(tmp_path, ["--depth", str(depth), "-o", "out.png", name] + ([] if alpha is None else ["-a", str(alpha)]))
    return read_result(tmp_path / "out.png", depth)


@pytest.mark.parametrize("channels", [3, 4])
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
def test_colour_arrays_become_grey_by_the_tools_rule(tmp_path, dtype, channels):
    rng = np.random.default_rng(channels)
    top = np.iinfo(dtype).max
    colour = rng.integers(0, top + 1, (37, 29, channels), dtype=dtype)
    colour[:, :10] = colour[:, :10] // 7  # dark columns too, so that rounding shows
    for alpha in (None, 0.8):
        for depth in (8, 16):
            want = colour_tool_result(tmp_path, colour, alpha, depth)
            np.testing.assert_array_equal(fracenhance.enhance(colour, alpha, depth), want)
            if dtype == np.uint16 and depth == 16:
                np.testing.assert_array_equal(fracenhance.enhance(colour.astype(np.int32), alpha, depth), want)
        # The other byte order and a strided view read as the native,
        # contiguous copy.
        np.testing.assert_array_equal(fracenhance.enhance(colour.astype(colour.dtype.newbyteorder()), alpha),
                                      fracenhance.enhance(colour, alpha))
        view = np.moveaxis(np.ascontiguousarray(np.moveaxis(colour, 2, 0)), 0, 2)[::-1]
        np.testing.assert_array_equal(fracenhance.enhance(view, alpha), fracenhance.enhance(colour[::-1].copy(), alpha))


# 16-bit scans: a sample spread over all 65536 levels with noise in the low
# bits (squares beyond the exact variance sums), and a fixture file as the
# tool reads it.
def spread_sample():
    image = grey(SAMPLES[0])[:300, :260].astype(np.uint16) * 257
    return image + np.random.default_rng(3).integers(0, 257, image.shape, dtype=np.uint16)


@pytest.mark.parametrize("alpha", [None, 0.6, 1.3])
def test_depth_16_equals_the_tool_on_16_bit_images(tmp_path, alpha):
    image = spread_sample()
    want = tool_result(tmp_path, image, alpha, depth=16)
    for values in (image, image.astype(np.float32), np.asfortranarray(image)):
        np.testing.assert_array_equal(fracenhance.enhance(values, alpha, depth=16), want)
    run_tool(tmp_path, ["--depth", "16", "-o", "fixture.png", str(GREY16)] + ([] if alpha is None else ["-a", str(alpha)]))
    fixture = np.asarray(Image.open(GREY16)).astype(np.uint16)
    np.testing.assert_array_equal(fracenhance.enhance(fixture, alpha, depth=16),
                                  read_result(tmp_path / "fixture.png", 16))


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


def test_numpy_numbers_are_accepted_like_python_ones():
    image = grey(SAMPLES[0])[:60, :70]
    want = fracenhance.enhance(image, 0.5, threads=2)
    for alpha, depth, threads in ((np.float32(0.5), np.int32(8), np.int64(2)), (np.float64(0.5), 8, np.uint8(2))):
        np.testing.assert_array_equal(fracenhance.enhance(image, alpha, depth, threads), want)
    assert fracenhance.check_alpha(np.float32(0.5)) == 0.5 and fracenhance.check_alpha(None) is None
    # Float values just inside the bound of the variances still give a picture.
    assert fracenhance.enhance(np.float32([[0, 2.5e18], [1e18, 7]])).max() == 255
    # The largest orders of each depth still give a picture.
    assert fracenhance.enhance(image, 444).max() == 255
    assert fracenhance.enhance(image, 223, depth=16).max() == 65535


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run as a user of its own under a process limit")
def test_a_team_the_process_limit_cannot_start_raises():
    # As a user with no other process, allowed 30: threads=1000 raises
    # instead of ending the interpreter, and the default team shrinks to fit.
    script = (
        "import numpy as np, fracenhance\n"
        "image = (np.arange(200 * 150) % 251).astype(np.uint8).reshape(200, 150)\n"
        "one = fracenhance.enhance(image, threads=1)\n"
        "try:\n"
        "    fracenhance.enhance(image, threads=1000)\n"
        "    raise SystemExit('no error')\n"
        "except RuntimeError as error:\n"
        "    assert 'threads=1000' in str(error), error\n"
        "assert (fracenhance.enhance(image) == one).all()\n"
        "assert (fracenhance.enhance(image, threads=4) == one).all()\n")

    def as_limited_user():
        os.setgid(65534)
        os.setuid(65534)
        resource.setrlimit(resource.RLIMIT_NPROC, (30, 30))

    import resource
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    done = subprocess.run(["/usr/bin/python3", "-c", script], env=env, capture_output=True, text=True,
                          cwd="/", preexec_fn=as_limited_user)
    assert done.returncode == 0, done.stderr + done.stdout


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
    np.testing.assert_array_equal(fracenhance.normalize_to_words(fracenhance.directional_magnitude(*d)),
                                  fracenhance.enhance_fixed_words(image, 0.5))
    np.testing.assert_array_equal(fracenhance.enhance_fixed_words(image, 0.5), fracenhance.enhance(image, 0.5, 16))
    np.testing.assert_array_equal(fracenhance.enhance_adaptive_words(image), fracenhance.enhance(image, depth=16))
    v = fracenhance.local_variance(image)
    median = fracenhance.positive_median(v)
    np.testing.assert_array_equal(fracenhance.order_map(image), np.float32(0.9) - (
        (np.float32(0.9) - np.float32(0.3)) * v) / (np.float32(median) + v))
    result = fracenhance.enhance(image)
    assert fracenhance.psnr(result, result) == 100.0
    assert fracenhance.contrast(np.uint8([0, 255])) == 1.0
    assert fracenhance.contrast(result) == fracenhance.contrast(result.astype(np.float32))
    words = fracenhance.enhance(image, depth=16)
    assert fracenhance.psnr(words, words) == 100.0
    # One word of n off by 1: the peak is 65535, as the tool measures.
    off = words.copy()
    off.flat[0] ^= 1
    assert fracenhance.psnr(words, off) == pytest.approx(10 * np.log10(65535.0 ** 2 * words.size))
    assert fracenhance.contrast(words) == fracenhance.contrast(words.astype(np.float32))


GOOD = np.zeros((4, 4), np.uint8)


@pytest.mark.parametrize("call, error, named", [
    (lambda: fracenhance.enhance(np.zeros(5, np.uint8)), ValueError, "image must be a 2-D grey array"),
    (lambda: fracenhance.enhance(np.zeros((2, 2, 2), np.uint8)), ValueError, "image must be a 2-D grey array or"),
    (lambda: fracenhance.enhance_fixed(np.zeros((2, 2, 3), np.uint8), 0.5), ValueError, "image must be a 2-D array"),
    (lambda: fracenhance.enhance(np.zeros((0, 4), np.uint8)), ValueError, "image must not be empty"),
    (lambda: fracenhance.enhance(np.zeros((4, 4), np.float64)), ValueError, "image must hold integer or float32"),
    (lambda: fracenhance.enhance_fixed(np.zeros((4, 4), np.int32), 0.5), ValueError, "image must hold uint8, uint16"),
    (lambda: fracenhance.enhance(np.zeros((4, 4, 3), np.float32)), ValueError, "colour must hold integer"),
    (lambda: fracenhance.enhance(np.zeros((4, 4), bool)), TypeError, "image must hold numbers, not bool"),
    # Integers outside the depth's range, the first of them named.
    (lambda: fracenhance.enhance(np.int32([[0, 255], [-1, 256]])), ValueError,
     r"image values must lie in 0\.\.255 at depth 8, got -1 at \[1, 0\]"),
    (lambda: fracenhance.enhance(np.int64([[0, 70000]]), depth=16), ValueError, r"0\.\.65535 at depth 16, got 70000"),
    (lambda: fracenhance.enhance(np.full((2, 2, 4), 256, np.uint32)), ValueError, r"got 256 at \[0, 0, 0\]"),
    (lambda: fracenhance.enhance(np.full((4, 4), np.nan, np.float32)), ValueError, "image holds values"),
    (lambda: fracenhance.enhance(None), TypeError, "image must be a NumPy array"),
    (lambda: fracenhance.enhance(GOOD, 0), ValueError, "alpha must be a finite number above 0"),
    (lambda: fracenhance.enhance(GOOD, -0.5), ValueError, "alpha must be a finite number above 0"),
    (lambda: fracenhance.enhance(GOOD, float("inf")), ValueError, "alpha must be a finite number above 0"),
    (lambda: fracenhance.enhance(GOOD, float("nan")), ValueError, "alpha must be a finite number above 0"),
    (lambda: fracenhance.enhance(GOOD, "0.5"), TypeError, "alpha must be a number"),
    (lambda: fracenhance.enhance(GOOD, True), TypeError, "alpha must be a number, not bool"),
    (lambda: fracenhance.enhance(GOOD, np.bool_(True)), TypeError, "alpha must be a number, not bool"),
    (lambda: fracenhance.enhance(GOOD, 10 ** 400), ValueError, "alpha must be a finite number above 0"),
    (lambda: fracenhance.enhance(GOOD, 1e39), ValueError, "alpha must be a finite number above 0"),
    # Orders whose magnitudes overflow: bounded by the depth's largest sample,
    # and by a float image's own largest value.
    (lambda: fracenhance.enhance(GOOD, 1000), ValueError, "alpha 1000 is too large"),
    (lambda: fracenhance.enhance(GOOD, 445), ValueError, "alpha 445 is too large"),
    (lambda: fracenhance.enhance(GOOD, 224, depth=16), ValueError, "alpha 224 is too large"),
    (lambda: fracenhance.enhance(np.full((4, 4), 1e30, np.float32), 0.5), ValueError, "values up to 1e\\+30"),
    (lambda: fracenhance.enhance_fixed(GOOD + 255, 1000), ValueError, "alpha 1000 is too large"),
    # Float values whose squares overflow the adaptive order's window sums.
    (lambda: fracenhance.enhance(np.float32([[0, 1e30]])), ValueError, r"values up to 1e\+30 overflow .* 7 x 7"),
    (lambda: fracenhance.enhance_adaptive(np.float32([[0, 2e18]]), window=15), ValueError, "15 x 15 windows"),
    (lambda: fracenhance.check_alpha(1000), ValueError, "alpha 1000 is too large"),
    (lambda: fracenhance.tiled.tile_magnitudes_fixed(GOOD + 255, (0, 0), (0, 0, 4, 4), (4, 4), 1000), ValueError,
     "alpha 1000 is too large"),
    (lambda: fracenhance.check_alpha(224, depth=16), ValueError, "alpha 224 is too large"),
    (lambda: fracenhance.check_alpha(False), TypeError, "alpha must be a number, not bool"),
    (lambda: fracenhance.enhance(GOOD, depth=12), ValueError, "depth must be 8 or 16, got 12"),
    (lambda: fracenhance.enhance(GOOD, depth=10 ** 30), ValueError, "depth must be 8 or 16, got 1000"),
    (lambda: fracenhance.enhance(GOOD, depth=True), TypeError, "depth must be an integer"),
    (lambda: fracenhance.enhance(GOOD, threads=0), ValueError, "threads must be None or a count from 1 to 4096"),
    (lambda: fracenhance.enhance(GOOD, threads=10 ** 30), ValueError, "threads must be None or a count"),
    (lambda: fracenhance.enhance(GOOD, threads=2.5), TypeError, "threads must be an integer"),
    (lambda: fracenhance.enhance(GOOD, threads=True), TypeError, "threads must be an integer"),
    (lambda: fracenhance.gl_weights(0.5, 0), ValueError, "count must be"),
    (lambda: fracenhance.directional_magnitude(*[np.zeros(3, np.float32)] * 3, np.zeros(4, np.float32)),
     ValueError, "must have one shape"),
    (lambda: fracenhance.normalize_to_bytes(np.zeros(3, np.float64)), ValueError, "values must be a float32"),
    (lambda: fracenhance.psnr(GOOD, GOOD[:2]), ValueError, "must have one shape"),
    (lambda: fracenhance.psnr(GOOD.astype(np.uint16), GOOD), ValueError, "test must be a uint16 array"),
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
        with pytest.raises(MemoryError, match="Not enough memory: the run needs 11296 MiB"):
            fracenhance.enhance(huge, 0.5)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def test_help_shows_the_docstring():
    assert "bit for bit" in fracenhance.enhance.__doc__
    assert "alpha:" in fracenhance.enhance.__doc__
