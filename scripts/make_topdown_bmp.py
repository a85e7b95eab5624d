#!/usr/bin/python3
"""Writes the top-down form of an uncompressed bottom-up BMP: the same
picture with its rows stored top first and the header's height negated.
Common converters write only bottom-up BMPs.
Usage: make_topdown_bmp.py BOTTOM_UP.bmp TOP_DOWN.bmp"""
import struct, sys

data = open(sys.argv[1], 'rb').read()
offset = struct.unpack_from('<I', data, 10)[0]
header_size, width, height, planes, bits, compression = struct.unpack_from('<IiiHHI', data, 14)
if header_size < 40 or height <= 0 or compression != 0:
    sys.exit('needs an uncompressed bottom-up BMP')
stride = (width * bits + 31) // 32 * 4
rows = [data[offset + y * stride: offset + (y + 1) * stride] for y in range(height)]
header = bytearray(data[:offset])
struct.pack_into('<i', header, 22, -height)
open(sys.argv[2], 'wb').write(bytes(header) + b''.join(reversed(rows)) + data[offset + height * stride:])
