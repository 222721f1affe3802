#!/usr/bin/env python3
"""Draws the program's 32 x 32 icon (a blue rounded square with a white double note) as an RGBA PNG.

Usage: make_icon.py OUT.png. Run by hand when the picture changes; the PNG is kept in the tree.
"""
import math
import struct
import sys
import zlib

SIZE = 32
SS = 8  # samples per pixel side


def inside(x, y):
    """0 outside, 1 background square, 2 note."""
    # Rounded square, corner radius 7, 1 px margin.
    r, lo, hi = 7.0, 1.0, 31.0
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    if not (lo <= x <= hi and lo <= y <= hi) or (x - cx) ** 2 + (y - cy) ** 2 > r * r:
        return 0
    # Two note heads (tilted ellipses), two stems and a slanted beam.
    for hx, hy in ((11.5, 22.5), (21.5, 20.5)):
        dx, dy = x - hx, y - hy
        a = math.radians(-20)
        u = dx * math.cos(a) - dy * math.sin(a)
        v = dx * math.sin(a) + dy * math.cos(a)
        if (u / 3.6) ** 2 + (v / 2.7) ** 2 <= 1:
            return 2
    if 14.2 <= x <= 16.0 and 9.5 <= y <= 22.5:
        return 2
    if 24.2 <= x <= 26.0 and 7.5 <= y <= 20.5:
        return 2
    top = 9.5 + (x - 14.2) * (7.5 - 9.5) / (26.0 - 14.2)
    if 14.2 <= x <= 26.0 and top - 0.3 <= y <= top + 3.2:
        return 2
    return 1


def pixel(px, py):
    counts = [0, 0, 0]
    for i in range(SS):
        for j in range(SS):
            counts[inside(px + (i + 0.5) / SS, py + (j + 0.5) / SS)] += 1
    n = SS * SS
    alpha = (counts[1] + counts[2]) / n
    if alpha == 0:
        return (0, 0, 0, 0)
    white = counts[2] / (counts[1] + counts[2])
    blue = (0x00, 0x67, 0xC0)
    rgb = tuple(round(b + (255 - b) * white) for b in blue)
    return rgb + (round(alpha * 255),)


def main():
    rows = b""
    for y in range(SIZE):
        rows += b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(SIZE))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(rows, 9))
    png += chunk(b"IEND", b"")
    with open(sys.argv[1], "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
