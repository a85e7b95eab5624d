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


def png(name, samples, colour, bits, chunks=(), palette=None, bad_crc=False, cgbi=False):
    """A PNG of rows of packed samples (a list of per-row byte strings),
    with extra chunks before IDAT; bad_crc spoils every chunk's CRC; cgbi
    makes an Apple CgBI file (a CgBI chunk first, raw deflate)."""
    import zlib

    def chunk(kind, body):
        crc = zlib.crc32(kind + body) ^ (0xffffffff if bad_crc else 0)
        return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', crc)
    h = len(samples)
    w = samples.shape[1] if hasattr(samples, 'shape') else None
    raw = b''.join(b'\0' + row for row in rows_of(samples, bits))
    data = zlib.compress(raw)
    if cgbi:
        data = data[2:-4]
    out_bytes = b'\x89PNG\r\n\x1a\n' + (chunk(b'CgBI', b'\x50\x00\x20\x06') if cgbi else b'')
    out_bytes += chunk(b'IHDR', struct.pack('>IIBBBBB', samples.shape[1] // channels_of(colour), h, bits, colour, 0, 0, 0))
    if palette is not None:
        out_bytes += chunk(b'PLTE', bytes(palette))
    for kind, body in chunks:
        out_bytes += chunk(kind, body)
    out_bytes += chunk(b'IDAT', data) + chunk(b'IEND', b'')
    with open(path(name), 'wb') as f:
        f.write(out_bytes)


def channels_of(colour):
    return {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]


def rows_of(samples, bits):
    """Each row's samples packed big-endian at bits per sample."""
    for row in samples:
        if bits == 16:
            yield row.astype('>u2').tobytes()
        elif bits == 8:
            yield row.astype(np.uint8).tobytes()
        else:
            packed, acc, n = bytearray(), 0, 0
            for v in row:
                acc = (acc << bits) | int(v)
                n += bits
                if n == 8:
                    packed.append(acc)
                    acc, n = 0, 0
            if n:
                packed.append(acc << (8 - n))
            yield bytes(packed)


y, x = np.mgrid[0:19, 0:23]
for bits in (1, 2, 4):
    png('grey%d.png' % bits, (x * 3 + y * 5) % (1 << bits), 0, bits)
png('grey8_trns_gama.png', ((x * 11 + y * 7) % 256).astype(np.uint8), 0, 8,
    chunks=[(b'gAMA', struct.pack('>I', 45455)), (b'tRNS', struct.pack('>H', 77))])
rgb = np.dstack([(x * 9) % 256, (y * 13) % 256, (x * y) % 256]).reshape(19, 23 * 3)
png('rgb8_trns_gama.png', rgb, 2, 8, chunks=[(b'gAMA', struct.pack('>I', 100000)),
                                            (b'tRNS', struct.pack('>HHH', 9, 13, 0))])
png('rgb16_gama.png', (rgb.astype(np.uint32) * 257 + 5).astype(np.uint16), 2, 16,
    chunks=[(b'gAMA', struct.pack('>I', 45455))])
png('grey_alpha16.png', np.dstack([(x * 2000) % 65536, (y * 3000) % 65536]).reshape(19, 46), 4, 16)
png('palette2_trns.png', (x + y) % 4, 3, 2, palette=[10, 20, 30, 200, 100, 0, 0, 255, 0, 90, 90, 90],
    chunks=[(b'tRNS', bytes([0, 128]))])
png('bad_crc.png', ((x * 5 + y) % 256).astype(np.uint8), 0, 8, bad_crc=True)
png('cgbi.png', np.dstack([(x * 9) % 256, (y * 13) % 256, (x * y) % 256, (x + y) % 256]).reshape(19, 23 * 4), 6, 8,
    cgbi=True)
