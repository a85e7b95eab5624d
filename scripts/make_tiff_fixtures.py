#!/usr/bin/python3
"""Writes the TIFF fixtures of tests/fixtures/tiff: one small picture in each
layout the loader reads (grey, RGB, RGBA, palette at 8 and 16 bits; strips
and tiles; interleaved and separate planes; each compression), beside a PNG
of the same picture, and the files it refuses. Needs python3-tifffile,
python3-pil and tiffcp (libtiff-tools). Usage: make_tiff_fixtures.py DIR"""
import os, struct, subprocess, sys, zlib

import numpy as np
import tifffile
from PIL import Image

W, H = 37, 21   # odd sizes: tiles and strips of 16 end part-way
out = sys.argv[1]
os.makedirs(out, exist_ok=True)
path = lambda name: os.path.join(out, name)

y, x = np.mgrid[0:H, 0:W]
rgb16 = np.stack([(x * 1771 + y * 97) % 65536, (y * 3119 + x * 13) % 65536, ((x * y) * 211 + 5) % 65536],
                 axis=-1).astype(np.uint16)
rgb8 = (rgb16 >> 8).astype(np.uint8)
alpha8 = ((x * 7 + y * 5) % 256).astype(np.uint8)
grey16 = ((x * 1601 + y * 2903) % 65536).astype(np.uint16)
grey8 = (grey16 >> 8).astype(np.uint8)


def png(name, array, colour_type, depth, palette=None):
    """A PNG with exactly these samples, big-endian at 16 bits."""
    def chunk(kind, body):
        return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body))
    samples = array.astype('>u2' if depth == 16 else np.uint8)
    raw = b''.join(b'\0' + samples[r].tobytes() for r in range(array.shape[0]))
    data = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', W, H, depth, colour_type, 0, 0, 0))
    if palette is not None:
        data += chunk(b'PLTE', palette.astype(np.uint8).tobytes())
    data += chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b'')
    with open(path(name), 'wb') as f:
        f.write(data)


def tiffcp(source, name, *options):
    subprocess.run(['tiffcp', *options, path(source), path(name)], check=True)


# The pictures as PNG: what each TIFF must load like.
png('grey8.png', grey8, 0, 8)
png('grey16.png', grey16, 0, 16)
png('rgb8.png', rgb8, 2, 8)
png('rgb16.png', rgb16, 2, 16)
png('rgba8.png', np.dstack([rgb8, alpha8]), 6, 8)
palette = np.array([[(i * 37) % 256, (i * 91) % 256, (255 - i) % 256] for i in range(256)])
indices = ((x * 3 + y * 11) % 256).astype(np.uint8)
png('palette8.png', indices, 3, 8, palette)

# Uncompressed bases, then every layout by tiffcp.
tifffile.imwrite(path('grey8.tif'), grey8, photometric='minisblack')
tifffile.imwrite(path('grey8_miniswhite.tif'), 255 - grey8, photometric='miniswhite')
tifffile.imwrite(path('base_grey16.tif'), grey16, photometric='minisblack')
tifffile.imwrite(path('base_rgb8.tif'), rgb8, photometric='rgb')
tifffile.imwrite(path('base_rgb16.tif'), rgb16, photometric='rgb')
# tiffcp separates the planes of 8-bit images only.
tifffile.imwrite(path('base_rgb16_separate.tif'), rgb16.transpose(2, 0, 1), photometric='rgb',
                 planarconfig='separate')
tifffile.imwrite(path('rgba8.tif'), np.dstack([rgb8, alpha8]), photometric='rgb', extrasamples=[2])
colormap = (palette.T.astype(np.uint16) * 257)
tifffile.imwrite(path('palette8.tif'), indices, photometric='palette', colormap=colormap)

tiffcp('base_grey16.tif', 'grey16_tiles_deflate.tif', '-c', 'zip', '-t', '-w', '16', '-l', '16')
tiffcp('base_rgb8.tif', 'rgb8_strips_lzw.tif', '-c', 'lzw', '-r', '5')
tiffcp('base_rgb8.tif', 'rgb8_tiles_separate_packbits.tif', '-c', 'packbits', '-p', 'separate', '-t', '-w', '16',
       '-l', '16')
tiffcp('base_rgb16_separate.tif', 'rgb16_strips_separate_zstd.tif', '-c', 'zstd', '-r', '4')
tiffcp('base_rgb16.tif', 'rgb16_big_endian_predictor.tif', '-B', '-c', 'lzw:2')
tiffcp('base_rgb8.tif', 'rgb8_jpeg_ycbcr.tif', '-c', 'jpeg:90')
# Two pages: the first is grey8's picture.
subprocess.run(['tiffcp', path('grey8.tif'), path('base_rgb8.tif'), path('two_pages.tif')], check=True)
# Bilevel, CCITT group 4: loads as 0 and 255, like a 1-bit PNG.
bilevel = (grey8 > 127)
Image.fromarray(bilevel).save(path('bilevel_g4.tif'), compression='group4')
png('bilevel.png', bilevel.astype(np.uint8) * 255, 0, 8)

# Refused: floating-point and signed samples, a file cut short (tifffile
# puts the directory first, so the cut takes pixel data only).
tifffile.imwrite(path('float32.tif'), grey16.astype(np.float32) / 65535.0, photometric='minisblack')
tifffile.imwrite(path('int16.tif'), (grey16.astype(np.int32) - 32768).astype(np.int16), photometric='minisblack')
tifffile.imwrite(path('truncated.tif'), rgb8, photometric='rgb', rowsperstrip=1)
with open(path('truncated.tif'), 'r+b') as f:
    f.truncate(os.path.getsize(path('truncated.tif')) * 2 // 3)



def mixed_sample_formats(name):
    """2 x 1 RGB whose green samples claim to be floating point: written by
    hand, as no tool writes one."""
    pixels = bytes([10, 20, 30, 40, 50, 60])
    bits_at, formats_at = 8 + len(pixels), 8 + len(pixels) + 6
    directory_at = formats_at + 6
    entries = [(256, 4, 1, 2), (257, 4, 1, 1), (258, 3, 3, bits_at), (259, 3, 1, 1), (262, 3, 1, 2),
               (273, 4, 1, 8), (277, 3, 1, 3), (278, 4, 1, 1), (279, 4, 1, len(pixels)), (339, 3, 3, formats_at)]
    directory = struct.pack('<H', len(entries)) + b''.join(struct.pack('<HHII', *e) for e in entries) + b'\0' * 4
    with open(path(name), 'wb') as f:
        f.write(b'II*\0' + struct.pack('<I', directory_at) + pixels + struct.pack('<3H', 8, 8, 8) +
                struct.pack('<3H', 1, 3, 1) + directory)


mixed_sample_formats('mixed_sample_formats.tif')

for base in ('base_grey16.tif', 'base_rgb8.tif', 'base_rgb16.tif', 'base_rgb16_separate.tif'):
    os.remove(path(base))
