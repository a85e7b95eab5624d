"""fracenhance.dask on a local cluster of worker processes against
fracenhance.enhance on the whole array, TIFF input against the tool on the
same files, the outputs, and the command line."""
import os
import pathlib
import shutil
import subprocess
import sys

import dask
import dask.array as da
import numpy as np
import pytest
import zarr
from PIL import Image

import fracenhance
import fracenhance.dask as fd

distributed = pytest.importorskip("distributed")
tifffile = pytest.importorskip("tifffile")

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOL = os.environ.get("FRACENHANCE_EXE", str(ROOT / "build" / "fracenhance"))
ENV = dict(os.environ, PYTHONPATH=str(pathlib.Path(fracenhance.__file__).resolve().parents[1]))


@pytest.fixture(scope="module")
def client():
    # Loopback only, the HTTP servers of the scheduler and the workers too
    # (None for their address opens them on every interface); stopped when
    # the module's tests are done.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, host="127.0.0.1",
                                  dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0",
                                  protocol="tcp") as cluster, \
            distributed.Client(cluster) as c:
        yield c


# Sizes, chunkings, input dtypes and result depths: chunks below the halo
# (8), uneven chunks, a one-pixel edge chunk, images below the halo and a
# single pixel. The uint16 rows enhance full-range 16-bit values: at depth
# 16 as they are, at depth 8 by their high byte, as the tool reads a 16-bit
# file; the uint8 row at depth 16 stretches an 8-bit image onto 16 bits.
CASES = [
    ((41, 37), ((7, 7, 7, 7, 7, 6), (10, 10, 10, 7)), np.uint8, 8),
    ((33, 50), ((3, 17, 12, 1), (25, 24, 1)), np.uint8, 8),
    ((6, 5), ((2, 3, 1), (1, 4)), np.uint8, 8),
    ((1, 1), ((1,), (1,)), np.uint8, 8),
    ((70, 9), ((64, 6), (2, 2, 2, 3)), np.uint8, 8),
    ((41, 37), ((7, 7, 7, 7, 7, 6), (10, 10, 10, 7)), np.uint16, 16),
    ((33, 50), ((3, 17, 12, 1), (25, 24, 1)), np.uint16, 16),
    ((33, 50), ((3, 17, 12, 1), (25, 24, 1)), np.uint16, 8),
    ((41, 37), ((7, 7, 7, 7, 7, 6), (10, 10, 10, 7)), np.uint8, 16),
]


@pytest.mark.parametrize("alpha", [None, 0.45])
@pytest.mark.parametrize("shape, chunks, dtype, depth", CASES)
def test_dask_equals_the_whole_array_enhancement(client, shape, chunks, dtype, depth, alpha):
    image = np.random.default_rng(sum(shape)).integers(0, np.iinfo(dtype).max + 1, shape, dtype=dtype)
    array = da.from_array(image, chunks=chunks)
    result = fd.enhance(array, alpha, depth)
    assert result.chunks == array.chunks and result.dtype == (np.uint8 if depth == 8 else np.uint16)
    np.testing.assert_array_equal(client.compute(result).result(), fracenhance.enhance(image, alpha, depth))


def test_dask_reads_zarr_on_the_default_scheduler_and_keeps_float_values(tmp_path):
    image = (np.random.default_rng(8).integers(0, 256, (30, 26)) * 0.5).astype(np.float32)
    zarr.save_array(str(tmp_path / "in.zarr"), image, chunks=(11, 9))
    with dask.config.set(scheduler="threads"):
        got = fd.enhance(da.from_zarr(str(tmp_path / "in.zarr"))).compute()
    np.testing.assert_array_equal(got, fracenhance.enhance(image))


@pytest.mark.parametrize("array, alpha, depth, error", [
    (da.zeros((3, 3, 3), dtype=np.uint8), None, 8, ValueError),
    (da.zeros((4, 4), dtype=np.int64), None, 8, ValueError),
    (da.zeros((0, 4), dtype=np.uint8), None, 8, ValueError),
    (da.zeros((4, 4), dtype=np.uint8), -1.0, 8, ValueError),
    (da.zeros((4, 4), dtype=np.uint8), "0.5", 8, TypeError),
    (da.zeros((4, 4), dtype=np.uint8), None, 12, ValueError),
    (da.zeros((4, 4), dtype=np.uint8), 445, 8, ValueError),
    (da.zeros((4, 4), dtype=np.uint16), 224, 16, ValueError),
    (da.zeros((4, 4), dtype=np.uint8), 224, 16, ValueError),  # refused by its depth, as enhance refuses it
])
def test_dask_refuses_bad_arguments(array, alpha, depth, error):
    with pytest.raises(error, match="array must|alpha must|alpha [0-9]+ is too large|depth must"):
        fd.enhance(array, alpha, depth)


def tool_result(path, depth, tmp_path):
    """The tool's adaptive result for an image file, at its depth."""
    out = tmp_path / "tool.png"
    subprocess.run([TOOL, "-q", "--depth", str(depth), "-o", str(out), str(path)], check=True, capture_output=True)
    result = np.asarray(Image.open(out))
    return result.astype(np.uint8 if depth == 8 else np.uint16)


@pytest.fixture(scope="module")
def tiffs(tmp_path_factory):
    """TIFF files of several strips or tiles per chunk in the layouts the
    reader takes apart: each path by name. A photo's corner, odd sizes so
    that strips, tiles and chunks end part-way."""
    here = tmp_path_factory.mktemp("tiffs")
    rgb = np.asarray(Image.open(ROOT / "samples" / "coffee.png").convert("RGB"))[100:251, 200:333]
    grey16 = (rgb[..., 0].astype(np.uint16) * 257 ^ np.arange(rgb.shape[1], dtype=np.uint16) * 37)
    tifffile.imwrite(here / "rgb8.tif", rgb, photometric="rgb")
    tifffile.imwrite(here / "grey16.tif", grey16, photometric="minisblack")
    Image.fromarray(rgb[..., 1] > 120).save(here / "bilevel.tif", compression="group4")
    layouts = {
        "rgb8_jpeg_strips.tif": ("rgb8.tif", ["-c", "jpeg:90", "-r", "16"]),
        "rgb8_jpeg_tiles.tif": ("rgb8.tif", ["-c", "jpeg:90", "-t", "-w", "32", "-l", "32"]),
        "rgb8_lzw_tiles_separate.tif": ("rgb8.tif", ["-c", "lzw:2", "-t", "-w", "32", "-l", "48", "-p", "separate"]),
        "grey16_deflate_strips.tif": ("grey16.tif", ["-c", "zip", "-r", "7"]),
        "bilevel_g4_strips.tif": ("bilevel.tif", ["-c", "g4", "-r", "8"]),
    }
    for name, (base, options) in layouts.items():
        subprocess.run(["tiffcp", *options, str(here / base), str(here / name)], check=True)
    # Turned pages: libtiff's RGBA reader turns them, the direct one does not.
    for base, name in (("rgb8_jpeg_strips.tif", "rgb8_jpeg_bottom_left.tif"),
                       ("rgb8_lzw_tiles_separate.tif", "rgb8_lzw_bottom_left.tif")):
        shutil.copy(here / base, here / name)
        subprocess.run(["tiffset", "-s", "274", "4", str(here / name)], check=True)
    return {p.name: p for p in here.glob("*.tif")}


READABLE_FIXTURES = ["bilevel_g4.tif", "grey16_tiles_deflate.tif", "grey8.tif", "grey8_miniswhite.tif",
                     "palette8.tif", "rgb16_big_endian_predictor.tif", "rgb16_strips_separate_zstd.tif",
                     "rgb8_jpeg_ycbcr.tif", "rgb8_strips_lzw.tif", "rgb8_tiles_separate_packbits.tif", "rgba8.tif",
                     "two_pages.tif"]
GENERATED = ["rgb8.tif", "grey16.tif", "rgb8_jpeg_strips.tif", "rgb8_jpeg_tiles.tif", "rgb8_lzw_tiles_separate.tif",
             "grey16_deflate_strips.tif", "bilevel_g4_strips.tif", "rgb8_jpeg_bottom_left.tif",
             "rgb8_lzw_bottom_left.tif"]


@pytest.mark.parametrize("depth", [8, 16])
@pytest.mark.parametrize("name", READABLE_FIXTURES + GENERATED)
def test_tiff_input_on_a_cluster_equals_the_tool(client, tiffs, tmp_path, name, depth):
    path = tiffs[name] if name in GENERATED else ROOT / "tests" / "fixtures" / "tiff" / name
    # Chunks of 40 cut the generated files' strips and tiles; the small
    # fixtures are one or two chunks.
    array = fd.read_tiff(path, depth, chunk=40 if name in GENERATED else 16)
    got = client.compute(fd.enhance(array, None, depth)).result()
    np.testing.assert_array_equal(got, tool_result(path, depth, tmp_path))


@pytest.mark.parametrize("name, reason", [
    ("float32.tif", "floating-point"),
    ("int16.tif", "signed"),
    ("truncated.tif", "truncated or corrupt data"),
    ("grey8.png", "not a TIFF"),
    ("absent.tif", "No such file or directory"),
])
def test_tiff_input_the_tool_refuses_fails_with_one_line(client, name, reason):
    path = ROOT / "tests" / "fixtures" / "tiff" / name
    with pytest.raises(OSError) as raised:
        client.compute(fd.read_tiff(path, chunk=8)).result()
    message = str(raised.value)
    assert message.startswith(f"Failed to load: {os.path.abspath(path)} (") and reason in message
    assert "\n" not in message


def test_a_tiff_the_workers_cannot_reach_fails_naming_it(client, tiffs, tmp_path):
    path = tmp_path / "moved.tif"
    shutil.copy(tiffs["rgb8_jpeg_strips.tif"], path)
    array = fd.read_tiff(path, chunk=40)
    path.unlink()
    with pytest.raises(FileNotFoundError) as raised:
        client.compute(array).result()
    assert str(raised.value).startswith(f"Failed to load: {path} (No such file or directory, on worker host ")


def _fail_at_the_last_block(block, block_info=None):
    location = block_info[0]["chunk-location"]
    if location == tuple(n - 1 for n in block_info[0]["num-chunks"]):
        raise RuntimeError("the last block failed")
    return block


@pytest.mark.parametrize("name", ["out.tif", "out.zarr"])
def test_a_failing_write_leaves_the_old_output_and_no_temporary(tmp_path, name):
    image = np.random.default_rng(5).integers(0, 256, (700, 530), dtype=np.uint8)
    array = da.from_array(image, chunks=(256, 300))
    output = tmp_path / name
    read_back = (lambda: fd.read_tiff(output).compute()) if name.endswith(".tif") else \
        (lambda: zarr.open(str(output), mode="r")[:])
    with dask.config.set(scheduler="threads"):
        fd.write(array, output)
        np.testing.assert_array_equal(read_back(), image)
        with pytest.raises(RuntimeError, match="the last block failed"):
            fd.write((array // 2).map_blocks(_fail_at_the_last_block, dtype=np.uint8), output)
        np.testing.assert_array_equal(read_back(), image)
        assert sorted(p.name for p in tmp_path.iterdir()) == [name]
        fd.write(array // 2, output)
        np.testing.assert_array_equal(read_back(), image // 2)
        assert sorted(p.name for p in tmp_path.iterdir()) == [name]


def test_tiff_output_layout_and_bigtiff_rule(tmp_path):
    image = np.random.default_rng(6).integers(0, 65536, (1100, 530), dtype=np.uint16)
    with dask.config.set(scheduler="threads"):
        fd.write(da.from_array(image, chunks=(300, 200)), tmp_path / "out.tif")
    with tifffile.TiffFile(tmp_path / "out.tif") as tiff:
        page = tiff.pages[0]
        assert (page.tilelength, page.tilewidth, page.compression, page.predictor) == (512, 512, 8, 2)
        assert not tiff.is_bigtiff
        np.testing.assert_array_equal(page.asarray(), image)
    # BigTIFF from the first size whose tiles could pass 4 GiB deflated.
    from fracenhance.dask.tiff_output import needs_bigtiff
    assert not needs_bigtiff((65536, 65024), np.uint8) and needs_bigtiff((65536, 65536), np.uint8)
    assert needs_bigtiff((46341, 46341), np.uint16)


def run_command(args, cwd):
    return subprocess.run([sys.executable, "-m", "fracenhance.dask"] + args, cwd=cwd, env=ENV, capture_output=True,
                          text=True)


def test_command_line_zarr_and_tiff(tmp_path, client, tiffs):
    image = np.random.default_rng(9).integers(0, 256, (75, 60), dtype=np.uint8)
    zarr.save_array(str(tmp_path / "in.zarr"), image, chunks=(32, 32))
    shutil.copy(tiffs["rgb8_jpeg_tiles.tif"], tmp_path / "in.tif")
    from_tiff = {depth: tool_result(tmp_path / "in.tif", depth, tmp_path) for depth in (8, 16)}
    address = client.scheduler.address
    runs = [(["in.zarr", "out.zarr", "--chunk", "20", "--scheduler", address], fracenhance.enhance(image), "out.zarr"),
            (["in.tif", "out.tif", "--chunk", "25", "--scheduler", address], from_tiff[8], "out.tif"),
            (["in.tif", "out16.zarr", "--depth", "16", "--chunk", "30"], from_tiff[16], "out16.zarr"),
            (["in.zarr", "out16.tif", "--depth", "16", "--alpha", "0.7", "--chunk", "30"],
             fracenhance.enhance(image, 0.7, 16), "out16.tif")]
    for args, want, output in runs:
        run = run_command(args, tmp_path)
        assert run.returncode == 0, run.stderr
        got = (tifffile.imread(tmp_path / output) if output.endswith(".tif")
               else zarr.open(str(tmp_path / output))[:])
        assert got.dtype == want.dtype
        np.testing.assert_array_equal(got, want)
    missing = run_command(["absent.zarr", "o.zarr"], tmp_path)
    assert missing.returncode == 1 and missing.stderr.startswith("fracenhance.dask:")


def _limit_file_size():
    import resource
    resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))


@pytest.mark.parametrize("output", ["out.tif", "out.zarr", "nodir/out.tif"])
def test_command_line_write_failure_keeps_the_old_output(tmp_path, output):
    # Files of at most 20000 bytes: the result's first tile or chunk file
    # passes that (Python ignores SIGXFSZ, so the write fails with EFBIG).
    image = np.random.default_rng(3).integers(0, 256, (600, 600), dtype=np.uint8)
    zarr.save_array(str(tmp_path / "in.zarr"), image, chunks=(300, 300), compressor=None)
    if output.endswith(".zarr"):
        zarr.save_array(str(tmp_path / output), image[:5], chunks=(5, 5))
    elif "/" not in output:
        (tmp_path / output).write_bytes(b"old")
    before = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*"))
    contents = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    run = subprocess.run([sys.executable, "-m", "fracenhance.dask", "in.zarr", output, "--chunk", "300"],
                         cwd=tmp_path, env=ENV, capture_output=True, text=True, preexec_fn=_limit_file_size)
    reason = "No such file or directory" if "/" in output else "File too large"
    assert run.returncode == 1
    assert run.stderr.splitlines()[-1] == f"fracenhance.dask: Failed to write: {output} ({reason})"
    if "/" in output:
        assert run.stderr.count("\n") == 1  # before any work
    assert sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*")) == before
    assert {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()} == contents


def test_command_line_refuses_an_output_that_is_the_input(tmp_path):
    zarr.save_array(str(tmp_path / "in.zarr"), np.arange(64, dtype=np.uint8).reshape(8, 8), chunks=(4, 4))
    shutil.copy(ROOT / "tests" / "fixtures" / "tiff" / "grey8.tif", tmp_path / "in.tif")
    os.mkdir(tmp_path / "sub")
    os.symlink("in.tif", tmp_path / "link.tif")
    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    for source, output in [("in.zarr", "in.zarr"), ("in.tif", "in.tif"), ("in.tif", "sub/../in.tif"),
                           ("link.tif", "in.tif"), ("in.zarr/.zarray", "in.zarr"), ("in.tif", str(tmp_path / "in.tif"))]:
        run = run_command([source, output], tmp_path)
        assert (run.returncode, run.stderr) == (
            1, f"fracenhance.dask: Output would replace an input: {source} writes {output}\n")
    assert {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()} == before
    # A link at the output name is itself replaced, its target kept.
    run = run_command(["in.tif", "link.tif"], tmp_path)
    assert run.returncode == 0, run.stderr
    assert not os.path.islink(tmp_path / "link.tif") and (tmp_path / "in.tif").read_bytes() == before[tmp_path / "in.tif"]
