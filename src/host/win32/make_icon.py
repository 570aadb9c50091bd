#!/usr/bin/env python3
"""Writes the program icon: a white download arrow over a tray on a teal tile,
as one .ico with 48, 32 and 16 pixel images at 4, 8 and 24 bits per pixel.
Usage: make_icon.py OUTPUT.ico"""
import struct
import sys

# The 16 colours every display has; the 4- and 8-bit images index into them.
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128), (0, 128, 128),
    (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255),
    (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
NAVY, TEAL, AQUA, WHITE = 4, 6, 14, 15
SIZES = (48, 32, 16)
DEPTHS = (4, 8, 24)


def pixel(x, y, size):
    """Palette index at (x, y), top-down, or None where the tile is transparent."""
    u, v = (x + 0.5) / size, (y + 0.5) / size
    margin, radius = 0.03, 0.2
    cx = min(max(u, margin + radius), 1 - margin - radius)
    cy = min(max(v, margin + radius), 1 - margin - radius)
    distance = ((u - cx) ** 2 + (v - cy) ** 2) ** 0.5
    if u < margin or u > 1 - margin or v < margin or v > 1 - margin or distance > radius:
        return None
    if distance > radius - 1.2 / size or min(u - margin, 1 - margin - u, v - margin, 1 - margin - v) < 1.2 / size:
        return NAVY
    if 0.42 <= u <= 0.58 and 0.16 <= v <= 0.52:
        return WHITE
    if 0.46 <= v <= 0.72 and abs(u - 0.5) <= (0.72 - v) * 1.05:
        return WHITE
    if 0.77 <= v <= 0.85 and 0.2 <= u <= 0.8:
        return AQUA
    return TEAL


def row_bytes(bits):
    return (bits + 31) // 32 * 4


def image(size, depth):
    rows = [[pixel(x, y, size) for x in range(size)] for y in range(size)]
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, depth, 0, 0, 0, 0,
                         16 if depth == 4 else 256 if depth == 8 else 0, 0)
    palette = b''
    if depth in (4, 8):
        entries = PALETTE + [(0, 0, 0)] * ((1 << depth) - len(PALETTE))
        palette = b''.join(struct.pack('BBBB', b, g, r, 0) for r, g, b in entries)
    colour = bytearray()
    mask = bytearray()
    for row in reversed(rows):  # bitmaps are stored bottom-up
        line = bytearray()
        if depth == 24:
            for index in row:
                r, g, b = PALETTE[index if index is not None else 0]
                line += bytes((b, g, r))
        elif depth == 8:
            line += bytes(index or 0 for index in row)
        else:
            for x in range(0, size, 2):
                line.append(((row[x] or 0) << 4) | (row[x + 1] or 0))
        colour += line + b'\0' * (row_bytes(size * depth) - len(line))
        bits = bytearray(row_bytes(size))
        for x, index in enumerate(row):
            if index is None:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + palette + bytes(colour) + bytes(mask)


def main():
    images = [(size, depth, image(size, depth)) for size in SIZES for depth in DEPTHS]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, depth, data in images:
        out += struct.pack('<BBBBHHII', size, size, 16 if depth == 4 else 0, 0, 1, depth, len(data), offset)
        offset += len(data)
    out += b''.join(data for _, _, data in images)
    with open(sys.argv[1], 'wb') as f:
        f.write(out)


if __name__ == '__main__':
    main()
