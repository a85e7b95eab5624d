"""Exact enhancement of dask arrays, tile by tile, with the tool's bits.

``enhance(array, alpha=None, depth=8)`` returns a lazy dask array of the
same shape and chunks (uint8, or uint16 for depth 16), bit-identical to
``fracenhance.enhance`` on the whole array. Each chunk is one tile of ``fracenhance.tiled``: it reads its own
samples and a halo mirrored in whole-image coordinates (8 pixels for the
filter, 3 for the variance window), so chunks smaller than the halo work
too. What spans the whole image is a reduction computed once: the range of
the magnitudes, and for the adaptive order the median of the positive
variances by two passes of 65,536-bin histograms. Every pass reads the
source anew, and a pass that needs a statistic reads it only once the
statistic is known, so a worker holds a few chunks, never the image.

It runs on whatever scheduler is active: the threaded one by default, a
``distributed.Client`` when one is set. Each task runs one OpenMP thread
unless ``threads`` says otherwise, so a scheduler's worker threads do not
each start a full team.
"""
import math

import dask
import dask.array as da
import numpy as np
from dask.graph_manipulation import bind, clone
from dask.highlevelgraph import HighLevelGraph

from .._fracenhance import tiled as _tiled

__all__ = ["enhance", "whole_image_statistics", "stretch", "read", "write"]

# Partial results are combined in groups of this many per task.
_FAN_IN = 16
_DTYPES = (np.uint8, np.uint16, np.float32)


def _check(array, alpha, threads, depth=8):
    array = da.asarray(array)
    if array.ndim != 2:
        raise ValueError(f"array must be a 2-D array, got {array.ndim} dimensions")
    if array.dtype not in [np.dtype(t) for t in _DTYPES]:
        raise ValueError(f"array must hold uint8, uint16 or float32 grey values, got {array.dtype}")
    if 0 in array.shape or any(math.isnan(s) for s in array.shape):
        raise ValueError(f"array must have a known, non-empty shape, got {array.shape}")
    if alpha is not None:
        if isinstance(alpha, bool) or not isinstance(alpha, (int, float, np.floating, np.integer)):
            raise TypeError("alpha must be None or a number")
        if not (math.isfinite(alpha) and np.float32(alpha) > 0):
            raise ValueError(f"alpha must be a finite number above 0, got {alpha!r}")
    if threads is not None and (isinstance(threads, bool) or not isinstance(threads, int) or threads < 1):
        raise ValueError(f"threads must be None or at least 1, got {threads!r}")
    if depth not in (8, 16) or isinstance(depth, bool):
        raise ValueError(f"depth must be 8 or 16, got {depth!r}")
    return array


def _tiles(array):
    """((block row, block column), (row, column, height, width)) of every chunk."""
    rows = np.cumsum((0,) + array.chunks[0])
    columns = np.cumsum((0,) + array.chunks[1])
    for i, height in enumerate(array.chunks[0]):
        for j, width in enumerate(array.chunks[1]):
            yield (i, j), (int(rows[i]), int(columns[j]), int(height), int(width))


def _with_sources(array, seed, after=None):
    """(index, tile, source, origin) per chunk; source is the lazy slice of
    a fresh copy of the array's graph, so this pass reads its own chunks and
    none is kept for a later pass. With `after` (a lazy statistic), the
    copy's reads wait for it: otherwise the scheduler, its workers idle
    while a whole-image reduction finishes, would read every source of the
    passes behind it early and hold them all."""
    # clone() keeps the old name of an input a Blockwise layer reads (from
    # from_zarr), which the cloned graph no longer has; the materialised
    # graph of the same array clones soundly.
    graph = HighLevelGraph.from_collections(array.name, dict(array.__dask_graph__()), dependencies=())
    materialised = da.Array(graph, array.name, array.chunks, dtype=array.dtype)
    lazy = after is not None and dask.is_dask_collection(after)
    fresh = bind(materialised, after, seed=seed) if lazy else clone(materialised, seed=seed)
    for index, tile in _tiles(array):
        row, column, height, width = _tiled.tile_source_area(tile, array.shape)
        yield index, tile, fresh[row:row + height, column:column + width], (row, column)


def _magnitudes(source, origin, tile, shape, alpha, median, threads):
    if alpha is not None:
        return _tiled.tile_magnitudes_fixed(source, origin, tile, shape, alpha, threads)
    return _tiled.tile_magnitudes_adaptive(source, origin, tile, shape, median, threads)


def _tile_range(source, origin, tile, shape, alpha, median, threads):
    return _tiled.magnitude_range(_magnitudes(source, origin, tile, shape, alpha, median, threads))


def _tile_result(source, origin, tile, shape, alpha, median, whole_range, depth, threads):
    magnitudes = _magnitudes(source, origin, tile, shape, alpha, median, threads)
    if depth == 16:
        return _tiled.stretch_tile_words(magnitudes, whole_range, threads)
    return _tiled.stretch_tile(magnitudes, whole_range, threads)


def _upper_histogram(source, origin, tile, shape, threads):
    return _tiled.upper_bits_histogram(_tiled.tile_variance(source, origin, tile, shape, threads))


def _lower_histogram(source, origin, tile, shape, bucket, threads):
    return _tiled.lower_bits_histogram(_tiled.tile_variance(source, origin, tile, shape, threads), bucket)


# Tasks are module-level Python functions: a worker process unpickles them
# by name, which the extension's built-in functions do not allow.
def _median_bucket(upper):
    return _tiled.median_bucket(upper)


def _median_from_lower(bucket, lower):
    return _tiled.median_from_lower(bucket, lower)


def _sum(*histograms):
    return np.sum(histograms, axis=0, dtype=np.uint64)


def _merge(*ranges):
    return (min(r[0] for r in ranges), max(r[1] for r in ranges))


def _pair(median, whole_range):
    return median, whole_range


def _reduce(parts, combine):
    """A tree of delayed combine calls, _FAN_IN parts per call."""
    while len(parts) > 1:
        parts = [dask.delayed(combine, pure=True)(*parts[k:k + _FAN_IN]) for k in range(0, len(parts), _FAN_IN)]
    return parts[0]


def _median(array, threads):
    shape = array.shape
    task = dask.delayed(_upper_histogram, pure=True)
    upper = _reduce([task(s, o, t, shape, threads) for _, t, s, o in _with_sources(array, 1)], _sum)
    bucket = dask.delayed(_median_bucket, pure=True)(upper)
    task = dask.delayed(_lower_histogram, pure=True)
    lower = _reduce([task(s, o, t, shape, bucket, threads) for _, t, s, o in _with_sources(array, 2, bucket)],
                    _sum)
    return dask.delayed(_median_from_lower, pure=True)(bucket, lower)


def whole_image_statistics(array, alpha=None, threads=1):
    """The whole image's statistics as a lazy (median, range) pair: the
    median of the positive variances (None for a fixed alpha) and the
    (lo, hi) range of the magnitudes. Compute it once, then ``stretch``."""
    array = _check(array, alpha, threads)
    median = None if alpha is not None else _median(array, threads)
    task = dask.delayed(_tile_range, pure=True)
    ranges = [task(s, o, t, array.shape, alpha, median, threads) for _, t, s, o in _with_sources(array, 3, median)]
    return dask.delayed(_pair, pure=True)(median, _reduce(ranges, _merge))


def stretch(array, alpha, statistics, threads=1, depth=8):
    """The enhanced dask array, of the array's shape and chunks, from the
    (median, range) of ``whole_image_statistics`` (lazy or computed): uint8,
    or uint16 stretched onto 0..65535 for depth 16."""
    array = _check(array, alpha, threads, depth)
    median, whole_range = statistics[0], statistics[1]
    task = dask.delayed(_tile_result, pure=True)
    dtype = np.uint16 if depth == 16 else np.uint8
    blocks = {}
    for index, tile, source, origin in _with_sources(array, 4, statistics):
        result = task(source, origin, tile, array.shape, alpha, median, whole_range, depth, threads)
        blocks[index] = da.from_delayed(result, shape=tile[2:], dtype=dtype)
    rows, columns = len(array.chunks[0]), len(array.chunks[1])
    return da.block([[blocks[i, j] for j in range(columns)] for i in range(rows)])


def enhance(array, alpha=None, depth=8, threads=1):
    """Enhance a 2-D dask array (uint8, uint16 or float32 grey values) as
    ``fracenhance.enhance`` does the whole array, bit for bit.

    alpha:   None for the adaptive order, or a finite number above 0.
    depth:   8 for uint8 results, 16 for uint16 results stretched onto
             0..65535 (the tool's --depth 16).
    threads: OpenMP threads of each task (1 by default); None for OpenMP's
             default team.

    Returns a lazy dask array of the same shape and chunks, computed in the
    passes the statistics need (fixed: 2, adaptive: 4) on whatever
    scheduler is active. Raises ValueError for a wrong number of
    dimensions, an unsupported dtype, an empty array, a bad alpha or depth.
    """
    _check(array, alpha, threads, depth)
    return stretch(array, alpha, whole_image_statistics(array, alpha, threads), threads, depth)


def read(path, chunk=None):
    """A zarr array or a TIFF file (read through its zarr view) as a 2-D
    dask array, rechunked to chunk x chunk when chunk is given."""
    path = str(path)
    if path.lower().endswith((".tif", ".tiff")):
        import tifffile
        array = da.from_zarr(tifffile.imread(path, aszarr=True), inline_array=True)
    else:
        array = da.from_zarr(path, inline_array=True)
    if chunk:
        array = array.rechunk((chunk, chunk))
    return array


def write(array, path, compute=True):
    """Writes a 2-D dask array to a zarr directory or, for a .tif/.tiff
    path, to a tiled TIFF, one band of chunks at a time."""
    path = str(path)
    if not path.lower().endswith((".tif", ".tiff")):
        return da.to_zarr(array, path, overwrite=True, compute=compute)
    import tifffile
    # TIFF tiles are multiples of 16 on each side.
    side = max(16, -(-max(array.chunksize) // 16) * 16)
    array = array.rechunk((side, side))

    def tiles():
        for i in range(len(array.chunks[0])):
            band = dask.compute(*[array.blocks[i, j] for j in range(len(array.chunks[1]))])
            for block in band:
                tile = np.zeros((side, side), dtype=array.dtype)
                tile[:block.shape[0], :block.shape[1]] = block
                yield tile

    tifffile.imwrite(path, tiles(), shape=array.shape, dtype=array.dtype, tile=(side, side))
