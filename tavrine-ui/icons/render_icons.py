#!/usr/bin/env python3
"""Renders the tray's three icons as 256x256 RGBA PNG files into this folder.

The logo is three overlay nodes joined into a ring on a rounded teal tile; the attention icon adds
a yellow badge with a cross at the lower right, the update icon a blue badge with an upward arrow.
Drawn with 4x4 supersampling and written with zlib alone, so that the committed files can be
rendered again on any machine with python3: `python3 render_icons.py`.
"""
import math
import os
import struct
import zlib

SIZE = 256
SS = 4  # samples per pixel side


def inside_rounded_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and x0 <= x <= x1 and y0 <= y <= y1


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


NODES = [(128, 70), (70, 172), (186, 172)]


def logo(x, y):
    """Colour (r, g, b, a) of the logo at a sample point, or None outside it."""
    if not inside_rounded_rect(x, y, 8, 8, 248, 248, 48):
        return None
    colour = (17, 122, 139, 255)  # teal tile
    for (ax, ay), (bx, by) in zip(NODES, NODES[1:] + NODES[:1]):
        if seg_dist(x, y, ax, ay, bx, by) <= 9:
            colour = (236, 248, 250, 255)
    for nx, ny in NODES:
        d = math.hypot(x - nx, y - ny)
        if d <= 30:
            colour = (236, 248, 250, 255)
        if d <= 18:
            colour = (255, 176, 59, 255)
    return colour


def badge(kind):
    cx, cy, r = 192, 192, 60
    fill = (250, 204, 21, 255) if kind == "attention" else (37, 99, 235, 255)
    mark = (32, 32, 32, 255) if kind == "attention" else (255, 255, 255, 255)

    def at(x, y):
        d = math.hypot(x - cx, y - cy)
        if d > r:
            return None
        if d > r - 6:
            return (255, 255, 255, 255)  # a white rim keeps the badge apart from the tile
        u, v = x - cx, y - cy
        if kind == "attention":
            if seg_dist(u, v, -22, -22, 22, 22) <= 8 or seg_dist(u, v, -22, 22, 22, -22) <= 8:
                return mark
        else:
            if seg_dist(u, v, 0, 28, 0, -22) <= 8 or seg_dist(u, v, 0, -30, -22, -6) <= 8 \
                    or seg_dist(u, v, 0, -30, 22, -6) <= 8:
                return mark
        return fill

    return at


def render(kind):
    top = badge(kind) if kind != "normal" else None
    rows = []
    for py in range(SIZE):
        row = bytearray([0])  # filter type: none
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    x = px + (sx + 0.5) / SS
                    y = py + (sy + 0.5) / SS
                    c = (top(x, y) if top else None) or logo(x, y)
                    if c:
                        a = c[3] / 255.0
                        for i in range(3):
                            acc[i] += c[i] * a
                        acc[3] += a
            n = SS * SS
            alpha = acc[3] / n
            if alpha > 0:
                rgb = [round(acc[i] / acc[3]) for i in range(3)]
            else:
                rgb = [0, 0, 0]
            row += bytes(rgb + [round(alpha * 255)])
        rows.append(bytes(row))
    return png(SIZE, SIZE, b"".join(rows))


def png(width, height, raw):
    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for kind in ("normal", "attention", "update"):
        with open(os.path.join(here, f"tavrine-{kind}.png"), "wb") as f:
            f.write(render(kind))


if __name__ == "__main__":
    main()
