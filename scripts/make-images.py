#!/usr/bin/env python3
"""Draws the program's bitmap images: the app logo in icons/ and the default
camera pictures in assets/. Uses only the standard library, so it runs
anywhere; shapes are drawn from signed distances, which gives smooth edges
without supersampling.

    python3 scripts/make-images.py            # writes into the source tree
    python3 scripts/make-images.py --out DIR  # writes DIR/icons and DIR/assets
"""

import argparse
import math
import struct
import zlib
from pathlib import Path

# The logo, on a 64 x 64 grid (the same drawing as ui/src/assets/logo.svg).
LOGO_TOP_LEFT = (139, 92, 246)  # violet
LOGO_BOTTOM_RIGHT = (219, 39, 119)  # magenta
WHITE = (255, 255, 255)
BACKGROUND_TOP = (26, 26, 46)  # the interface's loading background
BACKGROUND_BOTTOM = (38, 22, 52)


def clamp(value, low=0.0, high=1.0):
    return low if value < low else high if value > high else value


def mix(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


class Canvas:
    """Straight-alpha RGBA pixels as floats in 0..1 (colours in 0..255)."""

    def __init__(self, width, height, fill=(0, 0, 0), alpha=0.0):
        self.width = width
        self.height = height
        self.rgb = [list(fill) for _ in range(width * height)]
        self.alpha = [alpha] * (width * height)

    def fill_with(self, colour_of):
        for y in range(self.height):
            for x in range(self.width):
                self.rgb[y * self.width + x] = list(colour_of(x + 0.5, y + 0.5))
                self.alpha[y * self.width + x] = 1.0

    def blend(self, index, colour, coverage):
        if coverage <= 0:
            return
        below = self.alpha[index]
        out = coverage + below * (1 - coverage)
        rgb = self.rgb[index]
        for channel in range(3):
            rgb[channel] = (colour[channel] * coverage + rgb[channel] * below * (1 - coverage)) / out
        self.alpha[index] = out

    def draw(self, box, distance_of, colour_of, opacity=1.0, softness=0.5):
        """Fills the shape whose signed distance (pixels, negative inside) is
        distance_of(x, y), within the box (x0, y0, x1, y1)."""
        x0, y0, x1, y1 = (int(math.floor(box[0])), int(math.floor(box[1])),
                          int(math.ceil(box[2])), int(math.ceil(box[3])))
        for y in range(max(0, y0), min(self.height, y1 + 1)):
            for x in range(max(0, x0), min(self.width, x1 + 1)):
                px, py = x + 0.5, y + 0.5
                coverage = clamp(0.5 - distance_of(px, py) / (2 * softness)) * opacity
                if coverage > 0:
                    self.blend(y * self.width + x, colour_of(px, py), coverage)

    def png(self):
        rows = bytearray()
        for y in range(self.height):
            rows.append(0)  # no filter
            for x in range(self.width):
                index = y * self.width + x
                r, g, b = self.rgb[index]
                rows += bytes((round(clamp(r, 0, 255)), round(clamp(g, 0, 255)), round(clamp(b, 0, 255)),
                               round(clamp(self.alpha[index]) * 255)))

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

        header = struct.pack(">IIBBBBB", self.width, self.height, 8, 6, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def rounded_rect(cx, cy, half_width, half_height, radius):
    def distance(x, y):
        qx = abs(x - cx) - half_width + radius
        qy = abs(y - cy) - half_height + radius
        return math.hypot(max(qx, 0), max(qy, 0)) + min(max(qx, qy), 0) - radius
    return distance


def polyline(points, half_width):
    """A stroke with round caps and joins through the points."""
    segments = list(zip(points, points[1:]))

    def distance(x, y):
        best = math.inf
        for (ax, ay), (bx, by) in segments:
            dx, dy = bx - ax, by - ay
            length = dx * dx + dy * dy
            t = clamp(((x - ax) * dx + (y - ay) * dy) / length) if length else 0.0
            best = min(best, math.hypot(x - ax - t * dx, y - ay - t * dy))
        return best - half_width
    return distance


def bounds(points, margin):
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    return (min(xs) - margin, min(ys) - margin, max(xs) + margin, max(ys) + margin)


def bezier(p0, p1, p2, p3, steps=32):
    points = []
    for i in range(steps + 1):
        t = i / steps
        u = 1 - t
        points.append(tuple(u ** 3 * a + 3 * u * u * t * b + 3 * u * t * t * c + t ** 3 * d
                            for a, b, c, d in zip(p0, p1, p2, p3)))
    return points


def draw_logo(canvas, left, top, size):
    """The logo tile scaled from its 64-unit grid to size pixels."""
    scale = size / 64

    def at(x, y):
        return (left + x * scale, top + y * scale)

    def tile_colour(x, y):
        t = clamp(((x - left) + (y - top)) / (2 * size))
        return mix(LOGO_TOP_LEFT, LOGO_BOTTOM_RIGHT, t)

    cx, cy = at(32, 32)
    canvas.draw((left, top, left + size, top + size),
                rounded_rect(cx, cy, 30 * scale, 30 * scale, 14 * scale), tile_colour)

    strokes = [
        (bezier(at(12, 40), at(20, 20), at(44, 20), at(52, 40)), 4.5, 1.0),
        ([at(9, 40), at(55, 40)], 4.5, 1.0),
        ([at(22, 29.5), at(22, 40)], 3.0, 1.0),
        ([at(32, 26), at(32, 40)], 3.0, 1.0),
        ([at(42, 29.5), at(42, 40)], 3.0, 1.0),
        ([at(20, 48), at(44, 48)], 3.0, 0.7),
    ]
    for points, width, opacity in strokes:
        half = width * scale / 2
        canvas.draw(bounds(points, half + 1), polyline(points, half), lambda x, y: WHITE, opacity)


def icon(size):
    canvas = Canvas(size, size)
    draw_logo(canvas, 0, 0, size)
    return canvas


def backdrop(width, height):
    canvas = Canvas(width, height)

    def colour(x, y):
        # A vertical gradient with a soft light in the middle.
        t = y / height
        base = mix(BACKGROUND_TOP, BACKGROUND_BOTTOM, t)
        glow = math.exp(-(((x - width / 2) / (width * 0.35)) ** 2 + ((y - height / 2) / (height * 0.45)) ** 2))
        return mix(base, (70, 40, 90), glow * 0.45)

    canvas.fill_with(colour)
    return canvas


def placeholder(width=1280, height=720):
    """The default camera picture: the logo on the app's dark backdrop."""
    canvas = backdrop(width, height)
    size = height * 0.3
    left, top = (width - size) / 2, (height - size) / 2 - height * 0.04
    # A faint halo behind the tile.
    cx, cy = left + size / 2, top + size / 2
    canvas.draw((cx - size, cy - size, cx + size, cy + size),
                lambda x, y: math.hypot(x - cx, y - cy) - size * 0.62,
                lambda x, y: LOGO_BOTTOM_RIGHT, 0.10, softness=size * 0.25)
    draw_logo(canvas, left, top, size)
    line_y = top + size + height * 0.08
    points = [(width / 2 - size * 0.6, line_y), (width / 2 + size * 0.6, line_y)]
    canvas.draw(bounds(points, 4), polyline(points, 1.5), lambda x, y: WHITE, 0.25)
    return canvas


def stroke_pulse(width=1280, height=720):
    """A pulse line across the frame, glowing on the dark backdrop."""
    canvas = backdrop(width, height)
    mid = height / 2
    unit = width / 32
    shape = [(0, 0), (11, 0), (12.2, -1.2), (13.4, 0), (14.2, 0), (15.0, 1.6), (16.2, -6.4),
             (17.6, 4.2), (18.6, 0), (19.8, 0), (21.2, -1.6), (22.6, 0), (32, 0)]
    points = [(x * unit, mid + y * unit) for x, y in shape]

    def colour(x, y):
        return mix(LOGO_TOP_LEFT, LOGO_BOTTOM_RIGHT, clamp(x / width))

    for half, opacity, softness in ((18, 0.10, 12), (8, 0.25, 5), (3, 1.0, 0.5)):
        canvas.draw(bounds(points, half + softness * 2), polyline(points, half), colour, opacity, softness)
    return canvas


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent.parent,
                        help="folder that receives icons/ and assets/ (default: the source tree)")
    arguments = parser.parse_args()

    images = {
        "icons/32x32.png": lambda: icon(32),
        "icons/128x128.png": lambda: icon(128),
        "icons/icon.png": lambda: icon(512),
        "assets/placeholder.png": placeholder,
        "assets/stroke-pulse.png": stroke_pulse,
    }
    for name, draw in images.items():
        path = arguments.out / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(draw().png())
        print(f"wrote {path}")


if __name__ == "__main__":
    main()
