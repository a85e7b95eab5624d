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

``read_tiff`` reads a TIFF file's first page lazily, grey as the tool reads
it, every task opening the file by its path; ``write`` writes a zarr
directory or a tiled TIFF under a temporary name that replaces the output
only once it is complete.
"""
import bisect
import math
import os

import dask
import dask.array as da
import numpy as np
from dask.base import tokenize
from dask.delayed import Delayed
from dask.graph_manipulation import bind, clone
from dask.highlevelgraph import HighLevelGraph

from .. import check_alpha
from .._fracenhance import tiled as _tiled
from . import outputs as _outputs
from . import tiff_input as _tiff_input
from . import tiff_output as _tiff_output

__all__ = ["enhance", "whole_image_statistics", "stretch", "read", "read_tiff", "write"]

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
        # Higher orders overflow the magnitudes of the depth's largest value,
        # refused at the same orders as fracenhance.enhance refuses them; a
        # float32 tile is checked against its own values as it is enhanced.
        if array.dtype != np.float32 and depth in (8, 16):
            check_alpha(alpha, depth)
    if threads is not None and (isinstance(threads, bool) or not isinstance(threads, int) or threads < 1):
        raise ValueError(f"threads must be None or at least 1, got {threads!r}")
    if depth not in (8, 16) or isinstance(depth, bool):
        raise ValueError(f"depth must be 8 or 16, got {depth!r}")
    return array


def _grey(array, depth):
    """The grey values the enhancement reads: at depth 8 the high byte of
    16-bit values, as the tool reads a 16-bit image."""
    if array.dtype == np.uint16 and depth == 8:
        return (array >> 8).astype(np.uint8)
    return array


def _tiles(array):
    """((block row, block column), (row, column, height, width)) of every chunk."""
    rows = np.cumsum((0,) + array.chunks[0])
    columns = np.cumsum((0,) + array.chunks[1])
    for i, height in enumerate(array.chunks[0]):
        for j, width in enumerate(array.chunks[1]):
            yield (i, j), (int(rows[i]), int(columns[j]), int(height), int(width))


def _fresh_copy(array, seed, after):
    """A fresh copy of the array's graph, so that a pass reads its own
    chunks and none is kept for a later pass. With `after` (a lazy
    statistic), the copy's reads wait for it: otherwise the scheduler, its
    workers idle while a whole-image reduction finishes, would read every
    source of the passes behind it early and hold them all."""
    # clone() keeps the old name of an input a Blockwise layer reads (from
    # from_zarr), which the cloned graph no longer has; the materialised
    # graph of the same array clones soundly.
    graph = HighLevelGraph.from_collections(array.name, dict(array.__dask_graph__()), dependencies=())
    materialised = da.Array(graph, array.name, array.chunks, dtype=array.dtype)
    if after is not None and dask.is_dask_collection(after):
        return bind(materialised, after, seed=seed)
    return clone(materialised, seed=seed)


def _source(blocks, rows, columns):
    """A tile's source area from the chunks that cover it: of each, the
    (start, stop) rows and columns it gives, so that only the area is
    copied, never the whole chunks."""
    parts = [[block[r0:r1, c0:c1] for block, (c0, c1) in zip(row, columns)] for row, (r0, r1) in zip(blocks, rows)]
    return parts[0][0] if len(parts) == 1 and len(parts[0]) == 1 else np.block(parts)


def _tile_pass(array, name, seed, after, task):
    """One task per chunk, keyed (name, block row, block column): task(source,
    origin, tile) gives it, where source is the task that cuts the tile's
    source area from the few chunks of a fresh copy of the array covering
    it. Each task names only those chunks, so the graph grows with the
    chunk count, never with its square. Returns the tasks and the copy."""
    fresh = _fresh_copy(array, seed, after)
    keys = fresh.__dask_keys__()
    rows = [0] + [int(r) for r in np.cumsum(array.chunks[0])]
    columns = [0] + [int(c) for c in np.cumsum(array.chunks[1])]
    layer = {}
    for (i, j), tile in _tiles(array):
        row, column, height, width = _tiled.tile_source_area(tile, array.shape)
        top, bottom = bisect.bisect_right(rows, row) - 1, bisect.bisect_left(rows, row + height)
        left, right = bisect.bisect_right(columns, column) - 1, bisect.bisect_left(columns, column + width)
        blocks = [[keys[a][b] for b in range(left, right)] for a in range(top, bottom)]
        cut_rows = [(max(row, rows[a]) - rows[a], min(row + height, rows[a + 1]) - rows[a])
                    for a in range(top, bottom)]
        cut_columns = [(max(column, columns[b]) - columns[b], min(column + width, columns[b + 1]) - columns[b])
                       for b in range(left, right)]
        source = (_source, blocks, cut_rows, cut_columns)
        layer[(name, i, j)] = task(source, (row, column), tile)
    return layer, fresh


def _reduce(layer, name, parts, combine):
    """Adds to layer a tree of combine tasks over the parts' keys, _FAN_IN
    parts per task; returns the key of its root."""
    level = 0
    while len(parts) > 1:
        parts_above = []
        for k in range(0, len(parts), _FAN_IN):
            key = (f"{name}-{level}", k // _FAN_IN)
            layer[key] = (combine,) + tuple(parts[k:k + _FAN_IN])
            parts_above.append(key)
        parts, level = parts_above, level + 1
    return parts[0]


def _delayed(name, layer, key, dependencies):
    graph = HighLevelGraph.from_collections(name, layer, dependencies=[d for d in dependencies if d is not None])
    return Delayed(key, graph, layer=name)


def _magnitudes(source, origin, tile, shape, alpha, median, threads):
    if alpha is not None:
        return _tiled.tile_magnitudes_fixed(source, origin, tile, shape, alpha, threads)
    return _tiled.tile_magnitudes_adaptive(source, origin, tile, shape, median, threads)


def _tile_range(source, origin, tile, shape, alpha, median, threads):
    return _tiled.magnitude_range(_magnitudes(source, origin, tile, shape, alpha, median, threads))


def _tile_result(source, origin, tile, shape, alpha, statistics, depth, threads):
    median, whole_range = statistics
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


def _median(array, threads, token):
    """The median of the positive variances, lazy: two histogram passes."""
    shape = array.shape
    name = f"fracenhance-upper-{token}"
    layer, fresh = _tile_pass(array, name, 1, None,
                              lambda s, o, t: (_upper_histogram, s, o, t, shape, threads))
    layer[name] = (_median_bucket, _reduce(layer, name, list(layer), _sum))
    bucket = _delayed(name, layer, name, [fresh])
    name = f"fracenhance-lower-{token}"
    layer, fresh = _tile_pass(array, name, 2, bucket,
                              lambda s, o, t: (_lower_histogram, s, o, t, shape, bucket.key, threads))
    layer[name] = (_median_from_lower, bucket.key, _reduce(layer, name, list(layer), _sum))
    return _delayed(name, layer, name, [fresh, bucket])


def whole_image_statistics(array, alpha=None, threads=1, depth=8):
    """The whole image's statistics as a lazy (median, range) pair: the
    median of the positive variances (None for a fixed alpha) and the
    (lo, hi) range of the magnitudes. Compute it once, then ``stretch``
    at the same depth."""
    array = _grey(_check(array, alpha, threads, depth), depth)
    token = tokenize(array.name, alpha, threads)
    median = None if alpha is not None else _median(array, threads, token)
    median_key = None if median is None else median.key
    shape = array.shape
    name = f"fracenhance-statistics-{token}"
    layer, fresh = _tile_pass(array, name, 3, median,
                              lambda s, o, t: (_tile_range, s, o, t, shape, alpha, median_key, threads))
    layer[name] = (_pair, median_key, _reduce(layer, name, list(layer), _merge))
    return _delayed(name, layer, name, [fresh, median])


def stretch(array, alpha, statistics, threads=1, depth=8):
    """The enhanced dask array, of the array's shape and chunks, from the
    (median, range) of ``whole_image_statistics`` (lazy or computed): uint8,
    or uint16 stretched onto 0..65535 for depth 16."""
    array = _grey(_check(array, alpha, threads, depth), depth)
    if not isinstance(statistics, Delayed):
        statistics = tuple(statistics)
        if any(dask.is_dask_collection(s) for s in statistics):
            statistics = dask.delayed(statistics)
    lazy = isinstance(statistics, Delayed)
    given = statistics.key if lazy else statistics
    shape = array.shape
    name = f"fracenhance-stretch-{tokenize(array.name, alpha, given, threads, depth)}"
    layer, fresh = _tile_pass(array, name, 4, statistics if lazy else None,
                              lambda s, o, t: (_tile_result, s, o, t, shape, alpha, given, depth, threads))
    graph = HighLevelGraph.from_collections(name, layer, dependencies=[fresh] + ([statistics] if lazy else []))
    return da.Array(graph, name, array.chunks, dtype=np.uint16 if depth == 16 else np.uint8)


def enhance(array, alpha=None, depth=8, threads=1):
    """Enhance a 2-D dask array (uint8, uint16 or float32 grey values) as
    ``fracenhance.enhance`` does the whole array, bit for bit: uint16
    values at depth 8 by their high byte, as the tool reads a 16-bit image.

    alpha:   None for the adaptive order, or a finite number above 0, up
             to about 444 (223 for uint16 values at depth 16): the
             magnitudes of higher orders overflow single precision.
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
    return stretch(array, alpha, whole_image_statistics(array, alpha, threads, depth), threads, depth)


def _is_tiff(path):
    return str(path).lower().endswith((".tif", ".tiff"))


def read_tiff(path, depth=8, chunk=2048):
    """The first page of a TIFF file as a lazy 2-D dask array of the grey
    values the tool enhances for that file: uint8, or uint16 with depth 16
    (16-bit samples as they are, 8-bit ones 0..255). RGB, RGBA and palette
    pages reduce to grey by the tool's rule.

    Every task opens the file by its absolute path and decodes only the
    strips or tiles of its chunk, so it runs on any scheduler as long as
    the workers reach the path; where one does not, the computation fails
    with one line naming the path and the worker's host. Chunks are about
    chunk x chunk, rounded up to whole strips or tiles of the file.
    Raises OSError with the tool's one-line message for a file it would not
    read.
    """
    if depth not in (8, 16) or isinstance(depth, bool):
        raise ValueError(f"depth must be 8 or 16, got {depth!r}")
    if isinstance(chunk, bool) or not isinstance(chunk, int) or chunk < 1:
        raise ValueError(f"chunk must be at least 1, got {chunk!r}")
    path = os.path.abspath(os.fspath(path))
    layout = _tiff_input.page_layout(path)
    height, width = layout["height"], layout["width"]
    block_height, block_width = layout["block"]
    side_rows = -(-chunk // block_height) * block_height
    side_columns = -(-chunk // block_width) * block_width if layout["tiled"] else chunk
    chunks = (_sides(height, side_rows), _sides(width, side_columns))
    status = os.stat(path)
    name = f"read-tiff-{tokenize(path, status.st_mtime_ns, status.st_size, depth, chunks)}"
    rows = np.cumsum((0,) + chunks[0])
    columns = np.cumsum((0,) + chunks[1])
    layer = {(name, i, j): (_tiff_input.read_area, path, layout, int(rows[i]), int(columns[j]), h, w, depth)
             for i, h in enumerate(chunks[0]) for j, w in enumerate(chunks[1])}
    return da.Array(layer, name, chunks, dtype=np.uint16 if depth == 16 else np.uint8)


def _sides(size, side):
    return (side,) * (size // side) + ((size % side,) if size % side else ())


def read(path, chunk=None, depth=8):
    """A zarr array or a TIFF file (by read_tiff, at depth) as a 2-D dask
    array, rechunked to chunk x chunk when chunk is given."""
    if _is_tiff(path):
        return read_tiff(path, depth, chunk or 2048)
    array = da.from_zarr(str(path), inline_array=True)
    if chunk:
        array = array.rechunk((chunk, chunk))
    return array


def _bands(array):
    """The array's rows in bands of whole TIFF tiles, each chunk computed
    once: a row of chunks at a time, its rows kept until a band is whole."""
    pending = np.empty((0, array.shape[1]), dtype=array.dtype)
    for i in range(len(array.chunks[0])):
        pending = np.concatenate([pending, dask.compute(array.blocks[i])[0]])
        whole = len(pending) // _tiff_output.TILE * _tiff_output.TILE
        for top in range(0, whole, _tiff_output.TILE):
            yield pending[top:top + _tiff_output.TILE]
        pending = pending[whole:]
    if len(pending):
        yield pending


def write(array, path, compute=None):
    """Writes a 2-D uint8 or uint16 dask array to a zarr directory or, for
    a .tif/.tiff path, to a TIFF tiled 512 x 512, deflate with the
    horizontal predictor, a BigTIFF when the file could pass 4 GiB.

    The result goes to a temporary name beside path and replaces path only
    once it is complete (a zarr directory: the new one swapped in, the old
    one removed last), so a failure leaves an old output as it was.
    compute(collection) computes the zarr's store (dask.compute by
    default; a progress bar's wrapper, say). A TIFF is computed a row of
    chunks at a time: give it an array whose statistics are computed
    (``stretch`` with computed statistics), else each row computes them
    anew.
    """
    path = os.fspath(path)
    if not _is_tiff(path):
        from .zarr_output import StoreInPlace
        run = compute or dask.compute
        return _outputs.replace_directory(
            path, lambda directory: run(da.to_zarr(array, StoreInPlace(directory, path), compute=False)))
    if array.ndim != 2 or array.dtype not in (np.uint8, np.uint16):
        raise ValueError(f"a TIFF output holds a 2-D uint8 or uint16 array, got {array.ndim} dimensions of "
                         f"{array.dtype}")
    _outputs.replace_file(path, lambda file: _tiff_output.write_tiled(file, array.shape, array.dtype,
                                                                      _bands(array)))
