"""The first page of a TIFF file as a lazy grey dask array, read through
libtiff by the rule the tool applies to TIFF input, so that a task gives
the very samples the tool would enhance.

Every task opens the file by its path and decodes only the strips or tiles
its chunk covers: nothing open is shipped to a worker, so any scheduler
runs it, and a worker holds a chunk, never the image.

The rule: 8- and 16-bit grey (min-is-white inverted, extra samples such as
alpha dropped), RGB and RGBA (luma (77 R + 150 G + 29 B) >> 8 of the
samples), 8-bit palette (the luma of the colour map's 8-bit colours); at
depth 8 the high byte of 16-bit values, at depth 16 every value as it is.
Any other page libtiff can render (bilevel or 4-bit, YCbCr, CMYK, ...)
goes through libtiff's 8-bit RGBA reader and the same luma.
"""
import ctypes
import ctypes.util
import errno
import os
import socket

import numpy as np

# Tags and values of the TIFF format that the reader asks about.
_WIDTH, _HEIGHT, _BITS, _PHOTOMETRIC, _SAMPLES = 256, 257, 258, 262, 277
_ORIENTATION, _ROWS_PER_STRIP, _PLANAR, _COLOUR_MAP = 274, 278, 284, 320
_TILE_WIDTH, _TILE_HEIGHT, _SAMPLE_FORMAT = 322, 323, 339
_MINISWHITE, _MINISBLACK, _RGB, _PALETTE = 0, 1, 2, 3
_SEPARATE = 2
_UINT, _VOID = 1, 4
_TOPLEFT = 1

# A page claiming more samples per pixel is not a photograph or scan of a
# known kind, as the tool decides too.
_MAX_DIRECT_SAMPLES = 8

_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p,
                            ctypes.c_void_p)


@_HANDLER
def _quiet(tif, user, module, fmt, args):
    # libtiff's own messages would go to standard error; the reader
    # reports one line of its own instead.
    return 1


def _library():
    lib = ctypes.CDLL(ctypes.util.find_library("tiff") or "libtiff.so.6")
    p, u32, u16, size = ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint16, ctypes.c_int64
    for name, result, arguments in (
            ("TIFFOpenOptionsAlloc", p, []),
            ("TIFFOpenOptionsFree", None, [p]),
            ("TIFFOpenOptionsSetErrorHandlerExtR", None, [p, _HANDLER, p]),
            ("TIFFOpenOptionsSetWarningHandlerExtR", None, [p, _HANDLER, p]),
            ("TIFFOpenExt", p, [ctypes.c_char_p, ctypes.c_char_p, p]),
            ("TIFFClose", None, [p]),
            ("TIFFIsTiled", ctypes.c_int, [p]),
            ("TIFFComputeTile", u32, [p, u32, u32, u32, u16]),
            ("TIFFComputeStrip", u32, [p, u32, u16]),
            ("TIFFReadEncodedTile", size, [p, u32, p, size]),
            ("TIFFReadEncodedStrip", size, [p, u32, p, size]),
            ("TIFFTileSize64", ctypes.c_uint64, [p]),
            ("TIFFScanlineSize64", ctypes.c_uint64, [p]),
            ("TIFFRGBAImageOK", ctypes.c_int, [p, ctypes.c_char_p]),
            ("TIFFReadRGBATile", ctypes.c_int, [p, u32, u32, p]),
            ("TIFFReadRGBAStrip", ctypes.c_int, [p, u32, p]),
            ("TIFFReadRGBAImageOriented", ctypes.c_int, [p, u32, u32, p, ctypes.c_int, ctypes.c_int])):
        function = getattr(lib, name)
        function.restype, function.argtypes = result, arguments
    lib.TIFFGetField.restype = ctypes.c_int
    return lib


_lib = None


def _tiff():
    global _lib
    if _lib is None:
        _lib = _library()
    return _lib


class _Open:
    """The TIFF at path, open for reading, closed on leaving the block."""

    def __init__(self, path):
        self.path = path

    def __enter__(self):
        lib = _tiff()
        # Opened once by the system first: its error names the reason
        # (missing, not permitted, a directory) where libtiff says nothing.
        try:
            os.close(os.open(self.path, os.O_RDONLY))
            if os.path.isdir(self.path):
                raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR))
        except OSError as e:
            raise _failure(self.path, e.strerror, type(e)) from None
        options = lib.TIFFOpenOptionsAlloc()
        lib.TIFFOpenOptionsSetErrorHandlerExtR(options, _quiet, None)
        lib.TIFFOpenOptionsSetWarningHandlerExtR(options, _quiet, None)
        self.tif = lib.TIFFOpenExt(os.fsencode(self.path), b"rm", options)
        lib.TIFFOpenOptionsFree(options)
        if not self.tif:
            raise _failure(self.path, "not a TIFF file libtiff can read")
        return self.tif

    def __exit__(self, *exception):
        _tiff().TIFFClose(self.tif)


def _where():
    """Where a failure happened: the host, when it is a worker of a cluster."""
    try:
        from distributed import get_worker
        get_worker()
    except (ImportError, ValueError):
        return ""
    return f", on worker host {socket.gethostname()}"


def _failure(path, reason, kind=OSError):
    """The one-line error of a file that does not load; an OSError of the
    system's kind (FileNotFoundError, PermissionError) where there is one."""
    return kind(f"Failed to load: {path} ({reason}{_where()})")


def _field(tif, tag, ctype, default=None):
    value = ctype()
    if _tiff_get(tif, tag, ctypes.byref(value)):
        return value.value
    return default


def _tiff_get(tif, tag, *pointers):
    # Variadic: the fixed arguments typed here, the pointers as they come.
    return _tiff().TIFFGetField(ctypes.c_void_p(tif), ctypes.c_uint32(tag), *pointers)


def page_layout(path):
    """The first page's layout as a dict of plain values (it travels with
    every task), or OSError naming path and what the tool would refuse."""
    with _Open(path) as tif:
        width = _field(tif, _WIDTH, ctypes.c_uint32)
        height = _field(tif, _HEIGHT, ctypes.c_uint32)
        samples = _field(tif, _SAMPLES, ctypes.c_uint16, 1)
        if not width or not height or width > 0x7fffffff or height > 0x7fffffff or samples == 0:
            raise _failure(path, "truncated or corrupt data")
        layout = {
            "width": width, "height": height, "samples": samples,
            "bits": _field(tif, _BITS, ctypes.c_uint16, 1),
            "format": _field(tif, _SAMPLE_FORMAT, ctypes.c_uint16, _UINT),
            "separate": _field(tif, _PLANAR, ctypes.c_uint16, 1) == _SEPARATE and samples > 1,
            "photometric": _field(tif, _PHOTOMETRIC, ctypes.c_uint16, _RGB if samples >= 3 else _MINISBLACK),
            "orientation": _field(tif, _ORIENTATION, ctypes.c_uint16, _TOPLEFT),
            "tiled": bool(_tiff().TIFFIsTiled(tif)),
        }
        if layout["format"] not in (_UINT, _VOID):
            raise _failure(path, "a kind of image this tool does not read (floating-point, signed or mixed samples)")
        if samples > _MAX_DIRECT_SAMPLES:
            raise _failure(path, f"a kind of image this tool does not read ({samples} samples per pixel)")
        bits, photometric = layout["bits"], layout["photometric"]
        direct = bits in (8, 16) and (photometric in (_MINISBLACK, _MINISWHITE) or
                                      (photometric == _RGB and samples >= 3) or
                                      (photometric == _PALETTE and bits == 8))
        layout["direct"] = direct
        if layout["tiled"]:
            layout["block"] = (_field(tif, _TILE_HEIGHT, ctypes.c_uint32, 0), _field(tif, _TILE_WIDTH, ctypes.c_uint32, 0))
            # A tile may extend past a small image, but not without bound.
            if 0 in layout["block"] or layout["block"][0] * layout["block"][1] > max(4 * width * height, 1 << 20):
                raise _failure(path, "truncated or corrupt data")
        else:
            rows = _field(tif, _ROWS_PER_STRIP, ctypes.c_uint32, height)
            layout["block"] = (max(1, min(rows, height)), width)
        if direct:
            per_pixel = 1 if layout["separate"] else samples
            item = bits // 8
            expected = layout["block"][0] * layout["block"][1] * per_pixel * item if layout["tiled"] \
                else width * per_pixel * item
            measured = _tiff().TIFFTileSize64(tif) if layout["tiled"] else _tiff().TIFFScanlineSize64(tif)
            if measured != expected:
                raise _failure(path, "truncated or corrupt data")
        else:
            if bits > 16:
                raise _failure(path, f"a kind of image this tool does not read ({bits} bits per sample)")
            message = ctypes.create_string_buffer(1024)
            if not _tiff().TIFFRGBAImageOK(tif, message):
                reason = message.value.decode(errors="replace") or "not an image of a known kind"
                raise _failure(path, f"a kind of image this tool does not read ({reason})")
        return layout


def _luma(r, g, b):
    return (r.astype(np.uint32) * 77 + g.astype(np.uint32) * 150 + b.astype(np.uint32) * 29) >> 8


def _stored(values, bits, depth):
    """Grey values of a file with bits per sample, as the tool stores them."""
    if depth == 16:
        return values.astype(np.uint16)
    return (values >> 8 if bits == 16 else values).astype(np.uint8)


def _blocks(layout, top, left, height, width):
    """(row, column) of every strip or tile that the area touches."""
    block_height, block_width = layout["block"]
    for y in range(top - top % block_height, top + height, block_height):
        for x in range(left - left % block_width, left + width, block_width):
            yield y, x


def _direct_samples(tif, path, layout, top, left, height, width, planes):
    """The area's samples of the given planes, (height, width, planes), in
    the file's bits per sample."""
    lib = _tiff()
    dtype = np.uint8 if layout["bits"] == 8 else np.uint16
    per_pixel = 1 if layout["separate"] else layout["samples"]
    block_height, block_width = layout["block"]
    out = np.empty((height, width, len(planes)), dtype=dtype)
    block = np.empty((block_height, block_width, per_pixel), dtype=dtype)
    size = block.nbytes
    for plane_index, plane in enumerate(planes if layout["separate"] else [0]):
        for y, x in _blocks(layout, top, left, height, width):
            if layout["tiled"]:
                read = lib.TIFFReadEncodedTile(tif, lib.TIFFComputeTile(tif, x, y, 0, plane), block.ctypes.data, size)
            else:
                rows = min(block_height, layout["height"] - y)
                size = rows * block_width * per_pixel * block.itemsize
                read = lib.TIFFReadEncodedStrip(tif, lib.TIFFComputeStrip(tif, y, plane), block.ctypes.data, size)
            if read != size:
                raise _failure(path, "truncated or corrupt data")
            y0, y1 = max(y, top), min(y + block_height, top + height)
            x0, x1 = max(x, left), min(x + block_width, left + width)
            piece = block[y0 - y:y1 - y, x0 - x:x1 - x]
            if layout["separate"]:
                out[y0 - top:y1 - top, x0 - left:x1 - left, plane_index] = piece[..., 0]
            else:
                out[y0 - top:y1 - top, x0 - left:x1 - left] = piece[..., planes]
    return out


def _colour_map(tif, path, bits):
    entries = 1 << bits
    pointers = [ctypes.POINTER(ctypes.c_uint16)() for _ in range(3)]
    if not _tiff_get(tif, _COLOUR_MAP, *[ctypes.byref(p) for p in pointers]):
        raise _failure(path, "truncated or corrupt data")
    maps = [np.ctypeslib.as_array(p, shape=(entries,)).copy() for p in pointers]
    # Colour maps hold 16-bit values; a few writers put 8-bit ones there,
    # which libtiff's own reader recognises the same way.
    shift = 0 if all((m < 256).all() for m in maps) else 8
    return [m >> shift for m in maps]


def _direct_area(tif, path, layout, top, left, height, width, depth):
    photometric, bits = layout["photometric"], layout["bits"]
    if photometric == _PALETTE:
        index = _direct_samples(tif, path, layout, top, left, height, width, [0])[..., 0]
        red, green, blue = _colour_map(tif, path, bits)
        return _stored(_luma(red[index], green[index], blue[index]), 8, depth)
    if photometric == _RGB:
        s = _direct_samples(tif, path, layout, top, left, height, width, [0, 1, 2])
        return _stored(_luma(s[..., 0], s[..., 1], s[..., 2]), bits, depth)
    v = _direct_samples(tif, path, layout, top, left, height, width, [0])[..., 0].astype(np.uint32)
    if photometric == _MINISWHITE:
        v = ((1 << bits) - 1) - v
    return _stored(v, bits, depth)


def _rgba_grey(raster):
    return _luma(raster & 0xff, (raster >> 8) & 0xff, (raster >> 16) & 0xff)


def _rgba_area(tif, path, layout, top, left, height, width, depth):
    """The area through libtiff's RGBA reader, strip by strip or tile by
    tile. Its blocks come bottom row first for a page stored top row first;
    a page stored in another orientation is read whole, turned as the
    reader turns it."""
    lib = _tiff()
    if layout["orientation"] != _TOPLEFT:
        raster = np.empty((layout["height"], layout["width"]), dtype=np.uint32)
        if not lib.TIFFReadRGBAImageOriented(tif, layout["width"], layout["height"], raster.ctypes.data, _TOPLEFT, 1):
            raise _failure(path, "truncated or corrupt data")
        return _stored(_rgba_grey(raster[top:top + height, left:left + width]), 8, depth)
    block_height, block_width = layout["block"]
    out = np.empty((height, width), dtype=np.uint32)
    raster = np.empty((block_height, block_width), dtype=np.uint32)
    for y, x in _blocks(layout, top, left, height, width):
        if layout["tiled"]:
            ok = lib.TIFFReadRGBATile(tif, x, y, raster.ctypes.data)
            rows = raster[::-1]
        else:
            ok = lib.TIFFReadRGBAStrip(tif, y, raster.ctypes.data)
            count = min(block_height, layout["height"] - y)
            rows = raster[:count][::-1]
        if not ok:
            raise _failure(path, "truncated or corrupt data")
        y0, y1 = max(y, top), min(y + block_height, top + height)
        x0, x1 = max(x, left), min(x + block_width, left + width)
        out[y0 - top:y1 - top, x0 - left:x1 - left] = rows[y0 - y:y1 - y, x0 - x:x1 - x]
    return _stored(_rgba_grey(out), 8, depth)


def read_area(path, layout, top, left, height, width, depth):
    """The grey values of one area of the first page: a task of read_tiff."""
    with _Open(path) as tif:
        if layout["direct"]:
            return _direct_area(tif, path, layout, top, left, height, width, depth)
        return _rgba_area(tif, path, layout, top, left, height, width, depth)
