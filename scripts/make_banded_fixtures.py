#!/usr/bin/python3
"""Writes the fixtures of tests/fixtures/banded: small TIFF files whose bands
meet awkward places (one row, narrower and shorter than the filter's reach,
tiles that do not divide the page, strips stored in reverse order, a large
strip read row by row, values whose variances tie across bands) and pages
the reader refuses with a reason. Needs python3-tifffile and python3-numpy.
Usage: make_banded_fixtures.py DIR"""
import os, struct, sys

import numpy as np
import tifffile

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
path = lambda name: os.path.join(out, name)
rng = np.random.default_rng(20)


def picture(w, h, top=255, dtype=np.uint8):
    y, x = np.mgrid[0:h, 0:w]
    smooth = (x * 37 + y * 91) % (top + 1)
    noise = rng.integers(0, top // 8 + 1, size=(h, w))
    return np.clip(smooth + noise, 0, top).astype(dtype)


def strips_tiff(name, samples, rows_per_strip, order, bits=8, photometric=1, spp=1, extra=()):
    """A little-endian TIFF of uncompressed strips, stored in the file in the
    given order of strip numbers; extra adds (tag, type, count, value) entries."""
    h = samples.shape[0]
    w = samples.shape[1]
    strips = [samples[y:y + rows_per_strip].tobytes() for y in range(0, h, rows_per_strip)]
    data, offsets = b'', [0] * len(strips)
    start = 8
    for i in order:
        offsets[i] = start + len(data)
        data += strips[i]
    after = start + len(data)
    offsets_at, counts_at = after, after + 4 * len(strips)
    directory_at = counts_at + 4 * len(strips)
    # Up to two 16-bit values fit inside the entry.
    assert spp <= 2
    bits_value = bits | (bits << 16 if spp == 2 else 0)
    entries = [(256, 4, 1, w), (257, 4, 1, h), (258, 3, spp, bits_value), (259, 3, 1, 1), (262, 3, 1, photometric),
               (273, 4, len(strips), offsets_at if len(strips) > 1 else offsets[0]), (277, 3, 1, spp),
               (278, 4, 1, rows_per_strip), (279, 4, len(strips), counts_at if len(strips) > 1 else len(strips[0]))]
    entries = sorted(entries + list(extra))
    directory = struct.pack('<H', len(entries)) + b''.join(struct.pack('<HHII', *e) for e in entries) + b'\0' * 4
    with open(path(name), 'wb') as f:
        f.write(b'II*\0' + struct.pack('<I', directory_at) + data + struct.pack('<%dI' % len(strips), *offsets) +
                struct.pack('<%dI' % len(strips), *[len(s) for s in strips]))
        f.seek(directory_at)
        f.write(directory)

grey = picture(40, 23)
strips_tiff('reverse_strips.tif', grey, 3, list(reversed(range(8))))
tifffile.imwrite(path('one_row.tif'), picture(50, 1), photometric='minisblack')
tifffile.imwrite(path('narrow.tif'), picture(5, 30), photometric='minisblack', rowsperstrip=4)
tifffile.imwrite(path('short.tif'), picture(60, 4), photometric='minisblack', compression='zlib')
tifffile.imwrite(path('tiles16.tif'), picture(300, 45, 65535, np.uint16), photometric='minisblack',
                 tile=(16, 32), compression='zlib')
ties = np.where(rng.integers(0, 2, size=(40, 64)) == 0, 10, 200).astype(np.uint8)
tifffile.imwrite(path('ties.tif'), ties, photometric='minisblack', rowsperstrip=2, compression='zlib')
tifffile.imwrite(path('rgb_strips.tif'), np.dstack([picture(120, 50), picture(120, 50), picture(120, 50)]),
                 photometric='rgb', rowsperstrip=2, compression='zlib')
y, x = np.mgrid[0:2050, 0:2100]
tifffile.imwrite(path('single_strip_large.tif'), ((x // 7 + y // 5) % 256).astype(np.uint8),
                 photometric='minisblack', rowsperstrip=2050, compression='zlib')

# Refused with a reason.
strips_tiff('bits12.tif', np.zeros((4, 6), np.uint8), 4, [0], bits=12)
strips_tiff('photometric99.tif', np.zeros((4, 6), np.uint8), 4, [0], photometric=99)
strips_tiff('rgb_two_samples.tif', np.zeros((4, 12), np.uint8), 4, [0], photometric=2, spp=2)
