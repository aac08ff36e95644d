#!/usr/bin/env python3
"""Renders the Wurlix icon (packaging/wurlix.svg's design: a white die showing
five, tilted on a dark rounded tile) as PNG files, standard library only:

    python3 scripts/make_icon.py [output_dir]     # wurlix-<size>.png, 48/128/256
"""

import math
import os
import struct
import sys
import zlib

SAMPLES = 4  # per axis, for smooth edges


def rounded_rect(x, y, left, top, size_w, size_h, radius):
    cx = min(max(x, left + radius), left + size_w - radius)
    cy = min(max(y, top + radius), top + size_h - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius and left <= x <= left + size_w and top <= y <= top + size_h


def hex_rgb(text):
    return tuple(int(text[i:i + 2], 16) for i in (1, 3, 5))


def blend(under, over, alpha):
    return tuple(u + (o - u) * alpha for u, o in zip(under, over))


def colour_at(x, y):
    """Colour and opacity of the 256x256 design at (x, y)."""
    rgba = (0.0, 0.0, 0.0, 0.0)
    if not rounded_rect(x, y, 8, 8, 240, 240, 44):
        return rgba
    t = (y - 8) / 240
    colour = blend(hex_rgb("#2b2b44"), hex_rgb("#1e1e2e"), t)
    # Into the die's frame: rotate by +12 degrees about the centre.
    a = math.radians(12)
    dx, dy = x - 128, y - 128
    u = 128 + dx * math.cos(a) - dy * math.sin(a)
    v = 128 + dx * math.sin(a) + dy * math.cos(a)
    if rounded_rect(u, v, 58, 66, 148, 148, 30):
        colour = blend(colour, hex_rgb("#11111b"), 0.45)
    if rounded_rect(u, v, 47, 47, 162, 162, 33):
        colour = hex_rgb("#89b4fa")
        if rounded_rect(u, v, 53, 53, 150, 150, 27):
            colour = blend(hex_rgb("#ffffff"), hex_rgb("#dfe3f0"), ((u - 53) + (v - 53)) / 300)
            for px, py in ((90, 90), (166, 90), (128, 128), (90, 166), (166, 166)):
                if (u - px) ** 2 + (v - py) ** 2 <= 15 * 15:
                    colour = hex_rgb("#11111b")
    return colour + (255.0,)


def render(size):
    scale = 256 / size
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter type none
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    r, g, b, alpha = colour_at((px + (sx + 0.5) / SAMPLES) * scale,
                                               (py + (sy + 0.5) / SAMPLES) * scale)
                    acc[0] += r * alpha
                    acc[1] += g * alpha
                    acc[2] += b * alpha
                    acc[3] += alpha
            n = SAMPLES * SAMPLES
            alpha = acc[3] / n
            if acc[3] > 0:
                row += bytes(int(round(c / acc[3])) for c in acc[:3])
            else:
                row += b"\0\0\0"
            row.append(int(round(alpha)))
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "packaging")
    for size in (48, 128, 256):
        with open(os.path.join(out_dir, "wurlix-%d.png" % size), "wb") as out:
            out.write(render(size))


if __name__ == "__main__":
    main()
