"""fracenhance.dask on a local cluster of worker processes against
fracenhance.enhance on the whole array, and the command line."""
import os
import pathlib
import subprocess
import sys

import dask
import dask.array as da
import numpy as np
import pytest
import zarr

import fracenhance
import fracenhance.dask as fd

distributed = pytest.importorskip("distributed")


@pytest.fixture(scope="module")
def client():
    # Loopback only, no dashboard; stopped when the module's tests are done.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, host="127.0.0.1",
                                  dashboard_address=None, protocol="tcp") as cluster, \
            distributed.Client(cluster) as c:
        yield c


# Sizes, chunkings and result depths: chunks below the halo (8), uneven
# chunks, a one-pixel edge chunk, images below the halo and a single pixel.
# The 16-bit rows enhance full-range 16-bit values.
CASES = [
    ((41, 37), ((7, 7, 7, 7, 7, 6), (10, 10, 10, 7)), 8),
    ((33, 50), ((3, 17, 12, 1), (25, 24, 1)), 8),
    ((6, 5), ((2, 3, 1), (1, 4)), 8),
    ((1, 1), ((1,), (1,)), 8),
    ((70, 9), ((64, 6), (2, 2, 2, 3)), 8),
    ((41, 37), ((7, 7, 7, 7, 7, 6), (10, 10, 10, 7)), 16),
    ((33, 50), ((3, 17, 12, 1), (25, 24, 1)), 16),
]


@pytest.mark.parametrize("alpha", [None, 0.45])
@pytest.mark.parametrize("shape, chunks, depth", CASES)
def test_dask_equals_the_whole_array_enhancement(client, shape, chunks, depth, alpha):
    top, dtype = (256, np.uint8) if depth == 8 else (65536, np.uint16)
    image = np.random.default_rng(sum(shape)).integers(0, top, shape, dtype=dtype)
    array = da.from_array(image, chunks=chunks)
    result = fd.enhance(array, alpha, depth)
    assert result.chunks == array.chunks and result.dtype == dtype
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
])
def test_dask_refuses_bad_arguments(array, alpha, depth, error):
    with pytest.raises(error, match="array must|alpha must|depth must"):
        fd.enhance(array, alpha, depth)


def test_command_line_zarr_and_tiff(tmp_path, client):
    tifffile = pytest.importorskip("tifffile")
    image = np.random.default_rng(9).integers(0, 256, (75, 60), dtype=np.uint8)
    zarr.save_array(str(tmp_path / "in.zarr"), image, chunks=(32, 32))
    tifffile.imwrite(tmp_path / "in.tif", image, tile=(32, 32))
    address = client.scheduler.address
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(fracenhance.__file__).resolve().parents[1]))
    runs = [(["in.zarr", "out.zarr", "--chunk", "20", "--scheduler", address], None, 8, "out.zarr"),
            (["in.tif", "out.tif", "--alpha", "0.7", "--chunk", "25"], 0.7, 8, "out.tif"),
            (["in.zarr", "out16.tif", "--depth", "16", "--chunk", "30"], None, 16, "out16.tif")]
    for args, alpha, depth, output in runs:
        run = subprocess.run([sys.executable, "-m", "fracenhance.dask"] + args, cwd=tmp_path, env=env,
                             capture_output=True, text=True)
        assert run.returncode == 0, run.stderr
        got = (tifffile.imread(tmp_path / output) if output.endswith(".tif")
               else zarr.open(str(tmp_path / output))[:])
        want = fracenhance.enhance(image, alpha, depth)
        assert got.dtype == want.dtype
        np.testing.assert_array_equal(got, want)
    missing = subprocess.run([sys.executable, "-m", "fracenhance.dask", "absent.zarr", "o.zarr"], cwd=tmp_path,
                             env=env, capture_output=True, text=True)
    assert missing.returncode == 1 and missing.stderr.startswith("fracenhance.dask:")
