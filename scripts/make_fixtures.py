#!/usr/bin/python3
"""Writes the small image files that the command-line tests read.

Every encoder here is written by hand with the standard library only, so the
files can be regenerated anywhere:

    python3 scripts/make_fixtures.py [output-dir]

The default output directory is tests/fixtures/ beside this script's parent.
The images are tiny (mostly 13 x 7) with texture on every row and column, so
a flipped, transposed or mis-strided decode shows up in the results.
"""

import math
import os
import struct
import sys
import zlib

W, H = 13, 7


def texture(x, y, salt=0):
    """Deterministic busy pattern in 0..255."""
    return (x * 37 + y * 91 + ((x * y + salt) % 7) * 29 + salt * 53) % 256


def grey_rows():
    return [[texture(x, y) for x in range(W)] for y in range(H)]


def rgb_rows():
    return [[(texture(x, y, 1), texture(x, y, 2), texture(x, y, 3))
             for x in range(W)] for y in range(H)]


# ---------------------------------------------------------------- PNG

def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(width, height, bit_depth, colour_type, rows, extra_chunks=()):
    """rows: list of bytes objects, one per row, already packed."""
    raw = b"".join(b"\x00" + r for r in rows)  # filter type 0 on every row
    ihdr = struct.pack(">IIBBBBB", width, height, bit_depth, colour_type, 0, 0, 0)
    out = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr)
    for kind, data in extra_chunks:
        out += png_chunk(kind, data)
    out += png_chunk(b"IDAT", zlib.compress(raw, 9)) + png_chunk(b"IEND", b"")
    return out


def png_grey8(rows):
    return png(len(rows[0]), len(rows), 8, 0, [bytes(r) for r in rows])


def png_grey16():
    rows = []
    for y in range(H):
        # High byte carries the texture, low byte noise that 8-bit reduction drops.
        rows.append(b"".join(struct.pack(">H", texture(x, y) * 256 + (x * 11 + y * 5) % 256)
                             for x in range(W)))
    return png(W, H, 16, 0, rows)


def png_rgb16():
    rows = []
    for row in rgb_rows():
        rows.append(b"".join(struct.pack(">HHH", r * 257, g * 256 + 7, b * 256 + 200)
                             for r, g, b in row))
    return png(W, H, 16, 2, rows)


def png_palette():
    palette = [(i * 5 % 256, 255 - i * 7 % 256, i * 13 % 256) for i in range(40)]
    plte = b"".join(bytes(c) for c in palette)
    rows = [bytes(texture(x, y) % len(palette) for x in range(W)) for y in range(H)]
    return png(W, H, 8, 3, rows, [(b"PLTE", plte)])


def png_grey_alpha():
    rows = [b"".join(bytes((texture(x, y), texture(x, y, 4))) for x in range(W)) for y in range(H)]
    return png(W, H, 8, 4, rows)


def png_rgba():
    rgb = rgb_rows()
    rows = [b"".join(bytes(rgb[y][x] + (texture(x, y, 5),)) for x in range(W)) for y in range(H)]
    return png(W, H, 8, 6, rows)


# ---------------------------------------------------------------- BMP, TGA, PNM

def bmp_rgb():
    stride = (W * 3 + 3) & ~3
    pixels = b""
    for row in reversed(rgb_rows()):  # bottom-up
        line = b"".join(bytes((b, g, r)) for r, g, b in row)
        pixels += line + b"\x00" * (stride - len(line))
    header = struct.pack("<2sIHHI", b"BM", 14 + 40 + len(pixels), 0, 0, 14 + 40)
    info = struct.pack("<IiiHHIIiiII", 40, W, H, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return header + info + pixels


def tga_rgb():
    # Uncompressed true colour, origin at the bottom left (rows bottom-up).
    header = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, W, H, 24, 0)
    pixels = b"".join(bytes((b, g, r)) for row in reversed(rgb_rows()) for r, g, b in row)
    return header + pixels


def pgm():
    return b"P5\n# grey\n%d %d\n255\n" % (W, H) + b"".join(bytes(r) for r in grey_rows())


def ppm():
    return b"P6\n%d %d\n255\n" % (W, H) + b"".join(bytes(px) for row in rgb_rows() for px in row)


# ---------------------------------------------------------------- GIF

def gif():
    palette = [(i, (i * 3) % 256, 255 - i) for i in range(256)]
    out = b"GIF89a" + struct.pack("<HHBBB", W, H, 0xF7, 0, 0)
    out += b"".join(bytes(c) for c in palette)
    out += b"\x2c" + struct.pack("<HHHHB", 0, 0, W, H, 0)
    # LZW with a minimum code size of 8. Every pixel is sent as its own
    # literal code and a clear code restarts the table well before it grows
    # past 9-bit codes, so no compression logic is needed.
    clear, end = 256, 257
    codes = [clear]
    for i, value in enumerate(v for row in grey_rows() for v in row):
        if i and i % 200 == 0:
            codes.append(clear)
        codes.append(value)
    codes.append(end)
    acc = nbits = 0
    data = bytearray()
    for c in codes:
        acc |= c << nbits
        nbits += 9
        while nbits >= 8:
            data.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8
    if nbits:
        data.append(acc & 0xFF)
    out += b"\x08"
    for i in range(0, len(data), 255):
        block = data[i:i + 255]
        out += bytes((len(block),)) + bytes(block)
    return out + b"\x00\x3b"


# ---------------------------------------------------------------- progressive JPEG

ZIGZAG = [
    0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6, 7, 14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
]


def jpeg_category(v):
    v = abs(v)
    n = 0
    while v:
        n += 1
        v >>= 1
    return n


def jpeg_bits(v, n):
    return v if v >= 0 else v + (1 << n) - 1


class BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, value, length):
        for i in range(length - 1, -1, -1):
            self.acc = (self.acc << 1) | ((value >> i) & 1)
            self.n += 1
            if self.n == 8:
                self.out.append(self.acc)
                if self.acc == 0xFF:
                    self.out.append(0)  # byte stuffing
                self.acc = self.n = 0

    def flush(self):
        while self.n:
            self.put(1, 1)  # pad with one bits
        return bytes(self.out)


def huffman_table(symbols):
    """Fixed-length canonical code for the given symbols (never all ones)."""
    symbols = sorted(set(symbols))
    length = max(1, math.ceil(math.log2(len(symbols) + 1)))
    counts = [0] * 16
    counts[length - 1] = len(symbols)
    codes = {s: (i, length) for i, s in enumerate(symbols)}
    return counts, symbols, codes


def dht(table_class, table_id, counts, symbols):
    body = bytes(((table_class << 4) | table_id,)) + bytes(counts) + bytes(symbols)
    return b"\xff\xc4" + struct.pack(">H", 2 + len(body)) + body


def sos(ss, se):
    return b"\xff\xda" + struct.pack(">HBBBBBB", 8, 1, 1, 0x00, ss, se, 0x00)


def progressive_jpeg():
    rows = grey_rows()
    bw, bh = (W + 7) // 8, (H + 7) // 8
    quant = [2] * 64
    blocks = []
    for by in range(bh):
        for bx in range(bw):
            px = [[rows[min(by * 8 + j, H - 1)][min(bx * 8 + i, W - 1)] - 128.0
                   for i in range(8)] for j in range(8)]
            coeffs = [0] * 64
            for v in range(8):
                for u in range(8):
                    s = 0.0
                    for j in range(8):
                        for i in range(8):
                            s += px[j][i] * math.cos((2 * i + 1) * u * math.pi / 16) \
                                 * math.cos((2 * j + 1) * v * math.pi / 16)
                    cu = math.sqrt(0.5) if u == 0 else 1.0
                    cv = math.sqrt(0.5) if v == 0 else 1.0
                    coeffs[v * 8 + u] = int(round(0.25 * cu * cv * s / quant[v * 8 + u]))
            blocks.append([coeffs[ZIGZAG[k]] for k in range(64)])

    out = b"\xff\xd8"
    out += b"\xff\xdb" + struct.pack(">HB", 67, 0) + bytes(quant)
    out += b"\xff\xc2" + struct.pack(">HBHHBBBB", 11, 8, H, W, 1, 1, 0x11, 0)

    # Scan 1: DC coefficients only.
    diffs, prev = [], 0
    for b in blocks:
        diffs.append(b[0] - prev)
        prev = b[0]
    counts, symbols, codes = huffman_table(jpeg_category(d) for d in diffs)
    out += dht(0, 0, counts, symbols) + sos(0, 0)
    w = BitWriter()
    for d in diffs:
        n = jpeg_category(d)
        w.put(*codes[n])
        if n:
            w.put(jpeg_bits(d, n), n)
    out += w.flush()

    # Scans 2 and 3: two spectral bands of the AC coefficients.
    for ss, se in ((1, 5), (6, 63)):
        events = []  # per block: list of (symbol, value, size)
        for b in blocks:
            ev, run = [], 0
            last = max([k for k in range(ss, se + 1) if b[k]] or [ss - 1])
            for k in range(ss, last + 1):
                if b[k] == 0:
                    run += 1
                    continue
                while run > 15:
                    ev.append((0xF0, 0, 0))
                    run -= 16
                n = jpeg_category(b[k])
                ev.append(((run << 4) | n, b[k], n))
                run = 0
            if last < se:
                ev.append((0x00, 0, 0))  # end of band
            events.append(ev)
        counts, symbols, codes = huffman_table(e[0] for ev in events for e in ev)
        out += dht(1, 0, counts, symbols) + sos(ss, se)
        w = BitWriter()
        for ev in events:
            for symbol, value, n in ev:
                w.put(*codes[symbol])
                if n:
                    w.put(jpeg_bits(value, n), n)
        out += w.flush()
    return out + b"\xff\xd9"


# ---------------------------------------------------------------- exact-result images

def impulse9():
    """9 x 9 zeros with a single 1 in the middle."""
    return png_grey8([[1 if (x, y) == (4, 4) else 0 for x in range(9)] for y in range(9)])


def step9():
    """9 x 9, columns 0..3 at 0 and columns 4..8 at 100."""
    return png_grey8([[0 if x < 4 else 100 for x in range(9)] for y in range(9)])


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "tests", "fixtures")
    os.makedirs(target, exist_ok=True)
    files = {
        "texture_grey.png": png_grey8(grey_rows()),
        "texture_grey16.png": png_grey16(),
        "texture_rgb16.png": png_rgb16(),
        "texture_palette.png": png_palette(),
        "texture_grey_alpha.png": png_grey_alpha(),
        "texture_rgba.png": png_rgba(),
        "texture.bmp": bmp_rgb(),
        "texture.tga": tga_rgb(),
        "texture.pgm": pgm(),
        "texture.ppm": ppm(),
        "texture.gif": gif(),
        "texture_progressive.jpg": progressive_jpeg(),
        "impulse9.png": impulse9(),
        "step9.png": step9(),
        "flat.png": png_grey8([[200] * 5 for _ in range(4)]),
        "single_pixel.png": png_grey8([[77]]),
    }
    for name, data in files.items():
        with open(os.path.join(target, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
