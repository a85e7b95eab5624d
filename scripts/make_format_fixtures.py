#!/usr/bin/python3
"""Writes tests/fixtures/formats: one tiny valid file per format the loader
accepts (and a few variants: 16-bit, palette, grey+alpha, RLE). The loader
tests read them and the AFL++ run starts from them. The JPEG files need
cjpeg (libjpeg-turbo-progs). Usage: make_format_fixtures.py DIR"""
import os, struct, subprocess, sys, zlib

W, H = 5, 4
out = sys.argv[1]
os.makedirs(out, exist_ok=True)

def rgb(x, y):
    return ((x * 50) & 255, (y * 60) & 255, ((x + y) * 30) & 255)

def put(name, data):
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)

def png(name, colour_type, depth, rows, palette=None):
    def chunk(kind, body):
        return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body))
    raw = b''.join(b'\0' + r for r in rows)
    data = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', W, H, depth, colour_type, 0, 0, 0))
    if palette:
        data += chunk(b'PLTE', palette)
    data += chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b'')
    put(name, data)

png('grey8.png', 0, 8, [bytes(x * 60 for x in range(W)) for y in range(H)])
png('rgb8.png', 2, 8, [b''.join(bytes(rgb(x, y)) for x in range(W)) for y in range(H)])
png('rgba16.png', 6, 16, [b''.join(struct.pack('>HHHH', x * 9000, y * 9000, 300, 65535) for x in range(W)) for y in range(H)])
png('greyalpha8.png', 4, 8, [bytes(v for x in range(W) for v in (x * 40, 200)) for y in range(H)])
png('palette4.png', 3, 4, [bytes([(0x12 * (y + 1)) & 0xff] * 3) for y in range(H)], palette=bytes(range(48)))

def bmp(name, bits):
    def row(y):
        r = b''.join(bytes(reversed(rgb(x, y))) + (b'\xff' if bits == 32 else b'') for x in range(W))
        return r + b'\0' * ((-len(r)) % 4)
    pixels = b''.join(row(y) for y in range(H))
    header = struct.pack('<IiiHHIIiiII', 40, W, H, 1, bits, 0, len(pixels), 2835, 2835, 0, 0)
    put(name, b'BM' + struct.pack('<IHHI', 14 + len(header) + len(pixels), 0, 0, 14 + len(header)) + header + pixels)

bmp('rgb24.bmp', 24)
bmp('rgb32.bmp', 32)

def tga(name, kind, body, bpp):
    put(name, struct.pack('<BBBHHBHHHHBB', 0, 0, kind, 0, 0, 0, 0, 0, W, H, bpp, 0) + body)

tga('rgb24.tga', 2, b''.join(bytes(reversed(rgb(x, y))) for y in range(H) for x in range(W)), 24)
tga('grey_rle.tga', 11, bytes([0x80 | (W * H - 1), 99]), 8)

put('grey.pgm', b'P5\n%d %d\n255\n' % (W, H) + bytes((x * y * 9) & 255 for y in range(H) for x in range(W)))
put('grey16.pgm', b'P5\n%d %d\n65535\n' % (W, H) + b''.join(struct.pack('>H', x * 3000) for y in range(H) for x in range(W)))
ppm = b'P6\n%d %d\n255\n' % (W, H) + b''.join(bytes(rgb(x, y)) for y in range(H) for x in range(W))
put('rgb.ppm', ppm)

put('flat.hdr', b'#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y %d +X %d\n' % (H, W) +
    b''.join(bytes([x * 40, y * 50, 20, 128]) for y in range(H) for x in range(W)))
put('rle.hdr', b'#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 8\n' + bytes([2, 2, 0, 8]) +
    b''.join(bytes([128 + 8, v]) for v in (100, 50, 25, 129)))

# GIF: 2-colour palette, LZW with a 2-bit minimum code size, every pixel 1.
def gif_lzw_ones(count):
    bits, code_size, codes = [], 3, [4]  # clear
    codes += [1] * count + [5]           # literal 1s, then end
    value, nbits, data = 0, 0, bytearray()
    for c in codes:
        value |= c << nbits
        nbits += code_size
        while nbits >= 8:
            data.append(value & 255); value >>= 8; nbits -= 8
    if nbits:
        data.append(value & 255)
    return bytes(data)
# Emitting literals only keeps the code size at 3 bits for up to 3 codes
# added to the table; keep the image tiny.
lzw = gif_lzw_ones(2)
put('tiny.gif', b'GIF89a' + struct.pack('<HHBBB', 2, 1, 0x80, 0, 0) + bytes([0, 0, 0, 255, 255, 255]) +
    b',' + struct.pack('<HHHHB', 0, 0, 2, 1, 0) + bytes([2, len(lzw)]) + lzw + b'\0;')

def psd(name, compression):
    header = b'8BPS' + struct.pack('>H6xHIIHH', 1, 3, H, W, 8, 3) + struct.pack('>III', 0, 0, 0)
    planes = [bytes(rgb(x, y)[c] for y in range(H) for x in range(W)) for c in range(3)]
    if compression == 0:
        body = struct.pack('>H', 0) + b''.join(planes)
    else:
        rows = [bytes([W - 1]) + p[y * W:(y + 1) * W] for p in planes for y in range(H)]
        body = struct.pack('>H', 1) + b''.join(struct.pack('>H', len(r)) for r in rows) + b''.join(rows)
    put(name, header + body)

psd('raw.psd', 0)
psd('packbits.psd', 1)

# Softimage PIC: uncompressed packet with red, green and blue.
pic = struct.pack('>I', 0x5380F634) + b'\0' * 84 + b'PICT' + struct.pack('>HHfHH', W, H, 1.0, 3, 0)
pic += bytes([0, 8, 0, 0xE0])
pic += b''.join(bytes(rgb(x, y)) for y in range(H) for x in range(W))
put('rgb.pic', pic)

try:
    for flag, name in (([], 'baseline.jpg'), (['-progressive'], 'progressive.jpg'), (['-grayscale'], 'grey.jpg')):
        data = subprocess.run(['cjpeg', '-quality', '90'] + flag, input=ppm, capture_output=True, check=True).stdout
        put(name, data)
except (OSError, subprocess.CalledProcessError) as e:
    print('no JPEG fixtures:', e, file=sys.stderr)
