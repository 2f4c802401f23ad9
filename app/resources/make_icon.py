#!/usr/bin/env python3
"""Draws pdxkeep's icon, a database drum with a backup arrow, and writes it
as pdxkeep.ico: two images, 32x32 and 16x16, 16 colours each (4 bits per
pixel, the standard 16-colour palette, AND mask for transparency).

The picture is described in unit coordinates and sampled at pixel centres
for each size, so both images come from one drawing.

Usage: make_icon.py [OUTPUT.ico]   (default: pdxkeep.ico beside this script)
"""
import os
import struct
import sys

# The standard 16-colour palette, as (r, g, b).
PALETTE = [
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]
BLACK, GREEN, NAVY, TEAL, GRAY, LIME, AQUA, WHITE = 0, 2, 4, 6, 8, 10, 14, 15
TRANSPARENT = None

# The drum: a cylinder between two ellipses.
CX, RX, RY = 0.38, 0.31, 0.11
TOP, BOTTOM = 0.17, 0.80
BANDS = (0.38, 0.59)


def in_ellipse(x, y, cy):
    return ((x - CX) / RX) ** 2 + ((y - cy) / RY) ** 2 <= 1.0


def in_drum(x, y):
    return (abs(x - CX) <= RX and TOP <= y <= BOTTOM) or in_ellipse(x, y, TOP) \
        or in_ellipse(x, y, BOTTOM)


def in_arrow(x, y):
    """An arrow pointing right, out of the drum's lower right side."""
    shaft = 0.50 <= x <= 0.78 and 0.62 <= y <= 0.80
    head = 0.74 <= x <= 0.99 and abs(y - 0.71) <= (0.99 - x) * 0.95
    return shaft or head


def drum_colour(x, y, px):
    """Colour of a point inside the drum; px is one pixel in unit size."""
    if in_ellipse(x, y, TOP):
        inner = ((x - CX) / (RX - px)) ** 2 + ((y - TOP) / (RY - px)) ** 2 <= 1.0
        return AQUA if inner else NAVY
    for band in BANDS:
        # The front half of the ellipse at the band, one pixel thick: the
        # ring between two drums.
        t = 1.0 - ((x - CX) / RX) ** 2
        if t > 0 and 0 <= y - (band + RY * t ** 0.5) < px:
            return NAVY
    if x < CX - RX + 2.2 * px:
        return WHITE if x > CX - RX + px else NAVY
    if x > CX + RX - px:
        return NAVY
    if y > BOTTOM and not in_ellipse(x, y, BOTTOM - px):
        return NAVY
    return TEAL


def edge(inside, x, y, px):
    return not all(inside(x + dx, y + dy) for dx, dy in ((px, 0), (-px, 0), (0, px), (0, -px)))


def colour(x, y, px):
    if in_arrow(x, y):
        return BLACK if edge(in_arrow, x, y, px) else LIME
    if in_drum(x, y):
        return drum_colour(x, y, px)
    return TRANSPARENT


def draw(size):
    """Rows top to bottom of palette indexes, None for transparent."""
    px = 1.0 / size
    return [[colour((i + 0.5) * px, (j + 0.5) * px, px) for i in range(size)]
            for j in range(size)]


def padded(row):
    return row + b"\0" * ((-len(row)) % 4)


def image_bytes(pixels):
    size = len(pixels)
    xor_rows, and_rows = [], []
    for row in reversed(pixels):               # bitmaps are stored bottom-up
        nibbles = [0 if c is None else c for c in row]
        xor_rows.append(padded(bytes((nibbles[i] << 4) | nibbles[i + 1]
                                     for i in range(0, size, 2))))
        bits = [1 if c is None else 0 for c in row]
        and_rows.append(padded(bytes(sum(bits[i + k] << (7 - k) for k in range(8))
                                     for i in range(0, size, 8))))
    xor, mask = b"".join(xor_rows), b"".join(and_rows)
    # BITMAPINFOHEADER: the height counts the XOR and the AND bitmap.
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 4, 0,
                         len(xor) + len(mask), 0, 0, 16, 0)
    palette = b"".join(struct.pack("BBBB", b, g, r, 0) for r, g, b in PALETTE)
    return header + palette + xor + mask


def icon_file(sizes):
    images = [image_bytes(draw(s)) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))      # ICONDIR: type 1, icon
    offset = 6 + 16 * len(images)
    for s, data in zip(sizes, images):
        # ICONDIRENTRY: width, height, 16 colours, planes 1, 4 bits per pixel.
        out += struct.pack("<BBBBHHII", s, s, 16, 0, 1, 4, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "pdxkeep.ico")
    with open(target, "wb") as f:
        f.write(icon_file([32, 16]))


if __name__ == "__main__":
    main()
