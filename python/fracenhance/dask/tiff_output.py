"""A grey image written as a tiled TIFF: tiles of 512 x 512, deflate with
the horizontal predictor, a BigTIFF when the file could pass 4 GiB, the
layout of the tool's own TIFF output. The tiles stream in row by row, so
the writer holds one band of them, never the image."""
import collections
import concurrent.futures
import struct
import zlib

import numpy as np

TILE = 512

# Field types and the tags written, in the ascending order TIFF wants.
_SHORT, _LONG, _LONG8 = 3, 4, 16
_WIDTH, _HEIGHT, _BITS, _COMPRESSION, _PHOTOMETRIC, _SAMPLES, _PLANAR = 256, 257, 258, 259, 262, 277, 284
_PREDICTOR, _TILE_WIDTH, _TILE_HEIGHT, _TILE_OFFSETS, _TILE_BYTE_COUNTS, _SAMPLE_FORMAT = \
    317, 322, 323, 324, 325, 339
_DEFLATE, _MINISBLACK, _HORIZONTAL, _UINT = 8, 1, 2, 1


# zlib's level: the tool's choice for its PNG and TIFF outputs (the
# predictor already turns a result's smooth parts into runs; higher levels
# cost several times the time for a few per cent).
_LEVEL = 1

# A classic TIFF addresses 4 GiB; the margin covers the header, the
# directory and the tile tables.
_CLASSIC_LIMIT = (1 << 32) - (1 << 24)


def needs_bigtiff(shape, dtype):
    """Whether a file of this image could pass 4 GiB: every tile at the
    largest size deflate can give it (stored blocks: 5 bytes per 16 KiB,
    the zlib header and check), the tool's own rule."""
    tiles = -(-shape[0] // TILE) * -(-shape[1] // TILE)
    tile_bytes = TILE * TILE * np.dtype(dtype).itemsize
    return tiles * (tile_bytes + 5 * (tile_bytes // 16384 + 1) + 6) > _CLASSIC_LIMIT


def _encoded(tile):
    """One tile's bytes: horizontal differences along each row, modulo the
    sample's range, little-endian, deflated."""
    differences = tile.copy()
    differences[:, 1:] -= tile[:, :-1]
    return zlib.compress(differences.astype(differences.dtype.newbyteorder("<"), copy=False).tobytes(), _LEVEL)


def _tiles_of(band):
    """The band's tiles, left to right, padded with zeros to whole tiles."""
    for x in range(0, band.shape[1], TILE):
        tile = np.zeros((TILE, TILE), dtype=band.dtype)
        piece = band[:, x:x + TILE]
        tile[:piece.shape[0], :piece.shape[1]] = piece
        yield tile


def write_tiled(file, shape, dtype, bands):
    """Writes to the binary file, open at its start, the image of shape and
    dtype (uint8 or uint16) whose rows come as bands of TILE rows (the last
    one may be shorter) from the iterable bands."""
    dtype = np.dtype(dtype)
    big = needs_bigtiff(shape, dtype)
    offset_format, entry_format = ("Q", "<HHQQ") if big else ("I", "<HHII")
    # Header; the directory's offset is filled in once the tiles are down.
    file.write(b"II+\0" + struct.pack("<HHQ", 8, 0, 0) if big else b"II*\0" + struct.pack("<I", 0))
    position = file.tell()
    offsets, counts = [], []
    across = -(-shape[1] // TILE)
    pending = collections.deque()

    def write_oldest():
        nonlocal position
        data = pending.popleft().result()
        offsets.append(position)
        counts.append(len(data))
        file.write(data)
        position += len(data)

    # Tiles are compressed on a pool (zlib lets go of the interpreter while
    # it works) while the next band is computed; they are written in order,
    # and at most a band's worth waits.
    with concurrent.futures.ThreadPoolExecutor() as pool:
        for band in bands:
            for tile in _tiles_of(band):
                pending.append(pool.submit(_encoded, tile))
            while len(pending) > across or (pending and pending[0].done()):
                write_oldest()
        while pending:
            write_oldest()
    if position % 2:
        file.write(b"\0")
        position += 1
    array_type = _LONG8 if big else _LONG
    inline = 8 if big else 4

    def values_at(values):
        """The offsets (or counts) as an entry's value: inline when they fit,
        else written here and pointed at."""
        nonlocal position
        data = struct.pack(f"<{len(values)}{offset_format}", *values)
        if len(data) <= inline:
            return data.ljust(inline, b"\0")
        file.write(data)
        at = position
        position += len(data)
        return struct.pack(f"<{offset_format}", at)

    tile_offsets, tile_counts = values_at(offsets), values_at(counts)
    short = lambda v: struct.pack("<H", v).ljust(inline, b"\0")
    long = lambda v: struct.pack("<I", v).ljust(inline, b"\0")
    entries = [(_WIDTH, _LONG, 1, long(shape[1])), (_HEIGHT, _LONG, 1, long(shape[0])),
               (_BITS, _SHORT, 1, short(8 * dtype.itemsize)), (_COMPRESSION, _SHORT, 1, short(_DEFLATE)),
               (_PHOTOMETRIC, _SHORT, 1, short(_MINISBLACK)), (_SAMPLES, _SHORT, 1, short(1)),
               (_PLANAR, _SHORT, 1, short(1)), (_PREDICTOR, _SHORT, 1, short(_HORIZONTAL)),
               (_TILE_WIDTH, _SHORT, 1, short(TILE)), (_TILE_HEIGHT, _SHORT, 1, short(TILE)),
               (_TILE_OFFSETS, array_type, len(offsets), tile_offsets),
               (_TILE_BYTE_COUNTS, array_type, len(counts), tile_counts),
               (_SAMPLE_FORMAT, _SHORT, 1, short(_UINT))]
    directory = position
    file.write(struct.pack("<Q" if big else "<H", len(entries)))
    for tag, kind, count, value in entries:
        file.write(struct.pack(entry_format[:-1], tag, kind, count) + value)
    file.write(struct.pack(f"<{offset_format}", 0))
    file.seek(8 if big else 4)
    file.write(struct.pack(f"<{offset_format}", directory))
    file.seek(0, 2)
