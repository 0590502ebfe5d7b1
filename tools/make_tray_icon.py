#!/usr/bin/env python3
"""Draws the tray icon: a microphone glyph, black on transparent, 300 x 300 RGBA PNG; or,
with --app-icon, the application's icon: the same glyph in white on a dark rounded square,
256 x 256, for the desktop entry and the notifications.

The glyph is a union of simple shapes given as signed distance functions, so edges get
one pixel of anti-aliasing without supersampling. Only the standard library is used.

Usage: make_tray_icon.py [--app-icon] OUTPUT.png
"""
import math
import struct
import sys
import zlib

SIZE = 300


def capsule(px, py, x, y_top, y_bottom, radius):
    """Distance to a vertical capsule whose round ends are centred at y_top and y_bottom."""
    cy = min(max(py, y_top), y_bottom)
    return math.hypot(px - x, py - cy) - radius


def box(px, py, x0, y0, x1, y1, radius=0.0):
    """Distance to an axis-aligned rectangle with rounded corners."""
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - radius, (y1 - y0) / 2 - radius
    qx, qy = abs(px - cx) - hx, abs(py - cy) - hy
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def holder(px, py):
    """The U-shaped cradle under the head: a ring's lower half with short upright arms."""
    cx, cy, mid_radius, half_width = 150.0, 140.0, 76.0, 8.0
    if py >= cy:
        return abs(math.hypot(px - cx, py - cy) - mid_radius) - half_width
    # Above the centre line the arms run straight up to y = 112 with round tips.
    arm_top = 112.0
    best = float("inf")
    for ax in (cx - mid_radius, cx + mid_radius):
        best = min(best, capsule(px, py, ax, arm_top, cy, half_width))
    return best


def glyph(px, py):
    return min(
        capsule(px, py, 150.0, 78.0, 140.0, 42.0),  # head
        holder(px, py),
        box(px, py, 142.0, 216.0, 158.0, 258.0),  # stem
        box(px, py, 98.0, 252.0, 202.0, 268.0, 8.0),  # base
    )


def render():
    rows = []
    for y in range(SIZE):
        row = bytearray([0])  # filter type: none
        for x in range(SIZE):
            distance = glyph(x + 0.5, y + 0.5)
            alpha = min(max(0.5 - distance, 0.0), 1.0)
            row += bytes((0, 0, 0, round(alpha * 255)))
        rows.append(bytes(row))
    return b"".join(rows)


APP_SIZE = 256
BACKGROUND = (0x18, 0x18, 0x1B)


def render_app_icon():
    """The glyph at 70 % of the square, centred, over a square with rounded corners."""
    scale = SIZE / (APP_SIZE * 0.7)  # glyph units per icon pixel
    offset = (APP_SIZE - SIZE / scale) / 2
    rows = []
    for y in range(APP_SIZE):
        row = bytearray([0])
        for x in range(APP_SIZE):
            px, py = x + 0.5, y + 0.5
            square = box(px, py, 8.0, 8.0, APP_SIZE - 8.0, APP_SIZE - 8.0, 48.0)
            back = min(max(0.5 - square, 0.0), 1.0)
            shape = min(max(0.5 - glyph((px - offset) * scale, (py - offset) * scale) / scale, 0.0), 1.0) * back
            colour = [round(c * (1 - shape) + 255 * shape) for c in BACKGROUND]
            row += bytes((*colour, round(back * 255)))
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main():
    app_icon = sys.argv[1:2] == ["--app-icon"]
    arguments = sys.argv[2:] if app_icon else sys.argv[1:]
    if len(arguments) != 1:
        sys.exit(__doc__)
    size = APP_SIZE if app_icon else SIZE
    pixels = render_app_icon() if app_icon else render()
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b"")
    with open(arguments[0], "wb") as out:
        out.write(png)


if __name__ == "__main__":
    main()
