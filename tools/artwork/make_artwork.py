#!/usr/bin/env python3
"""Draws the meter panel's two bitmaps: the meter face and the brushed-metal panel.

Usage: make_artwork.py [OUTDIR]     (default: page/res next to this tool)

Writes meter_face.bmp (180 x 146) and panel.bmp (390 x 166) for 100 % and the
same pair drawn afresh for each larger display scale the page picks from
(meter_face_125.bmp, panel_125.bmp, ... 150, 200; SCALES below), 24-bit
BI_RGB, bottom-up, as LoadImage expects. Every length is the 100 % one times
the scale; integer lengths are rounded half up, as page/meter_scale.cpp
rounds them, so needles computed there land on these marks. The output is fully determined by this file,
the DejaVu fonts (fonts-dejavu-core and fonts-dejavu-extra), Pillow and NumPy: the only randomness
is a fixed-seed generator of our own, and the BMP writer is our own so the
bytes do not depend on Pillow's encoder defaults.
"""

import math
import os
import struct
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFont

FONT_DIR = "/usr/share/fonts/truetype/dejavu"
FONT_LABEL = os.path.join(FONT_DIR, "DejaVuSansCondensed-Bold.ttf")
FONT_LEGEND = os.path.join(FONT_DIR, "DejaVuSans-Bold.ttf")

SS = 8  # supersampling factor; 8 x 8 box average gives exact area coverage

SCALES = (100, 125, 150, 200)   # percent; the page's kArtworkPercents


def scale_len(length, percent):
    """An integer 100 % length at percent, rounded half up."""
    return (length * percent + 50) // 100


# The lengths below are those of 100 %; configure() sets them for a scale.
FACE_W, FACE_H = 180, 146
PANEL_W, PANEL_H = 390, 166
FACE_ORIGINS = ((10, 10), (200, 10))
K = 1.0   # the scale as a factor, for lengths that need not be whole pixels

# Needle geometry of the page: pivot 90 px from the face's left edge
# ((0 + 180) >> 1) and 160 px below its top, needle 140 px, 5 degrees per
# scale unit with the scale value offset by 4, and the same slightly short
# degrees-to-radians factor the page uses, so marks sit where needles land.
PIVOT = (FACE_W >> 1, 160)
NEEDLE_LEN = 140
DEG_TO_RAD = 0.017453292222222222

# The scale arc: centre 53 px below the pivot, radius chosen so the line's
# centre is 49 px below the top on the centre line; it meets the left edge
# about 76 px down.
ARC_CENTRE_DY = 53
ARC_R = 164.5
LINE_W = 3.0   # black line
BAND_W = 6.0   # red band, inner side of the arc, outer edges flush

CREAM = (255, 255, 227)
BLACK = (20, 18, 16)
RED = (206, 28, 22)
SHADOW_EDGE = 143.0 / 255.0   # cream darkened to (143, 143, 127) at the edge
SHADOW_W = 10.0

PERCENT = 100

MAJOR = (-10, -7, -5, -3, 0, 3)
MINOR = (-6, -4, -2, -1, 1, 2)


def needle_tip(s):
    """The tip the page computes for scale value s, in face pixels."""
    t = (s + 4) * 5 * DEG_TO_RAD
    return (PIVOT[0] + int(NEEDLE_LEN * math.sin(t)),
            PIVOT[1] - int(NEEDLE_LEN * math.cos(t)))


def ray(s):
    """Unit direction from the pivot toward the page's tip for reading s.

    Pixel (x, y) covers [x, x+1) x [y, y+1); a line between pixel centres
    runs through (x + 0.5, y + 0.5). The direction uses the truncated tip,
    so a drawn needle points along its mark, not along the exact angle."""
    tx, ty = needle_tip(s)
    dx, dy = tx - PIVOT[0], ty - PIVOT[1]
    n = math.hypot(dx, dy)
    return dx / n, dy / n


def pivot_c():
    return PIVOT[0] + 0.5, PIVOT[1] + 0.5


def arc_distance(u, r):
    """Distance from the pivot along unit u to the circle of radius r."""
    px, py = pivot_c()
    cx, cy = px, py + ARC_CENTRE_DY
    ox, oy = px - cx, py - cy
    b = u[0] * ox + u[1] * oy
    c = ox * ox + oy * oy - r * r
    return -b + math.sqrt(b * b - c)


# ---------------------------------------------------------------- coverage

def ss_grid(w, h):
    """Continuous coordinates of the sample centres of a w x h image at SS."""
    xs = (np.arange(w * SS, dtype=np.float64) + 0.5) / SS
    ys = (np.arange(h * SS, dtype=np.float64) + 0.5) / SS
    return np.meshgrid(xs, ys)


def downsample(a):
    h, w = a.shape[0] // SS, a.shape[1] // SS
    return a.reshape(h, SS, w, SS).mean(axis=(1, 3))


def over(dst, colour, alpha):
    """Paints colour with coverage alpha (h x w) over the float RGB image."""
    a = alpha[..., None]
    dst *= 1.0 - a
    dst += a * np.asarray(colour, dtype=np.float64)[None, None, :]


def bar_mask(X, Y, origin, u, d0, d1, width):
    """Samples inside a bar along unit u from origin, d0..d1 along, width across."""
    rx, ry = X - origin[0], Y - origin[1]
    along = rx * u[0] + ry * u[1]
    across = -rx * u[1] + ry * u[0]
    return (along >= d0) & (along <= d1) & (np.abs(across) <= width / 2)


def side_of(X, Y, origin, u):
    """Positive where a sample lies clockwise (to the right) of the ray."""
    return (X - origin[0]) * (-u[1]) + (Y - origin[1]) * u[0]


def load_font(path, size):
    # Basic layout: no dependence on whether libraqm happens to be present.
    return ImageFont.truetype(path, size, layout_engine=ImageFont.Layout.BASIC)


def run_box(d, runs):
    """Ink box of runs [(text, path, px size)] set on one baseline from the
    origin, and the pen x and font of each run."""
    x = 0
    pens, boxes = [], []
    for text, path, size in runs:
        font = load_font(path, size)
        pens.append((x, font))
        boxes.append(d.textbbox((x, 0), text, font=font, anchor="ls"))
        x += int(round(font.getlength(text)))
    l, t, r, b = zip(*boxes)
    return (min(l), min(t), max(r), max(b)), pens


def text_mask(w, h, items):
    """Coverage of text, items: (runs, centre). Text is rendered at 1x with
    the font's hinting, which is crisper at these sizes than a downscaled
    supersample; the ink box is centred on whole pixels so the hinted glyphs
    stay on the grid."""
    img = Image.new("L", (w, h), 0)
    d = ImageDraw.Draw(img)
    boxes = []
    for runs, (cx, cy) in items:
        (l, t, r, b), pens = run_box(d, runs)
        # Keep the ink off the face's rim and out of the left shadow; the
        # outermost label then sits above its tick rather than on the ray.
        half = (r - l) / 2
        cx = min(max(cx, LABEL_MIN_X + half), w - LABEL_MARGIN - half)
        ox = int(math.floor(cx - (l + r) / 2 + 0.5))
        oy = int(math.floor(cy - (t + b) / 2 + 0.5))
        for (text, _, _), (px, font) in zip(runs, pens):
            d.text((ox + px, oy), text, font=font, fill=255, anchor="ls")
        boxes.append((ox + l, oy + t, ox + r, oy + b))
    return np.asarray(img, dtype=np.float64) / 255.0, boxes


# ---------------------------------------------------------------- the face

NUM_SIZE, UNIT_SIZE = 10, 7   # px, number and "dB" of a label
LEGEND_SIZE = 15
MAJOR_LEN, MAJOR_W = 9.0, 2.2
LABEL_MIN_X, LABEL_MARGIN = 9.0, 2.5
MINOR_LEN, MINOR_W = 5.5, 1.5


def configure(percent):
    """Sets every length of the artwork for one display scale. At 100 % the
    factor is exactly 1.0, so the bitmaps are those drawn before scales."""
    global FACE_W, FACE_H, PANEL_W, PANEL_H, FACE_ORIGINS, K, PIVOT, NEEDLE_LEN
    global ARC_CENTRE_DY, ARC_R, LINE_W, BAND_W, SHADOW_W
    global NUM_SIZE, UNIT_SIZE, LEGEND_SIZE, MAJOR_LEN, MAJOR_W
    global LABEL_MIN_X, LABEL_MARGIN, MINOR_LEN, MINOR_W
    k = percent / 100.0
    K = k
    FACE_W, FACE_H = scale_len(180, percent), scale_len(146, percent)
    m = scale_len(10, percent)
    PANEL_W, PANEL_H = 2 * FACE_W + 3 * m, FACE_H + 2 * m
    FACE_ORIGINS = ((m, m), (2 * m + FACE_W, m))
    PIVOT = (FACE_W >> 1, scale_len(160, percent))
    NEEDLE_LEN = scale_len(140, percent)
    ARC_CENTRE_DY, ARC_R = 53 * k, 164.5 * k
    LINE_W, BAND_W, SHADOW_W = 3.0 * k, 6.0 * k, 10.0 * k
    # Type in whole pixel sizes, hinted at the size it is shown at.
    NUM_SIZE, UNIT_SIZE = scale_len(10, percent), scale_len(7, percent)
    LEGEND_SIZE = scale_len(15, percent)
    MAJOR_LEN, MAJOR_W = 9.0 * k, 2.2 * k
    LABEL_MIN_X, LABEL_MARGIN = 9.0 * k, 2.5 * k
    MINOR_LEN, MINOR_W = 5.5 * k, 1.5 * k


def label_runs(db):
    return [("%d" % db, FONT_LABEL, NUM_SIZE), ("dB", FONT_LABEL, UNIT_SIZE)]


def label_y(x):
    """Height of a label's centre: a curve flatter than the arc, so the
    outer labels stay high and clear of their ticks."""
    return 28.5 * K + 7.5 * K * ((x - 95.0 * K) / (75.0 * K)) ** 2


def label_layout():
    """Label centres on the extension of each major tick's ray."""
    px, py = pivot_c()
    out = []
    for db in MAJOR:
        u = ray(db)
        lo, hi = 0.0, 200.0 * K
        for _ in range(60):   # the ray's y falls as x moves off centre
            mid = (lo + hi) / 2
            x, y = px + u[0] * mid, py + u[1] * mid
            if y > label_y(x):
                lo = mid
            else:
                hi = mid
        out.append((db, (px + u[0] * lo, py + u[1] * lo)))
    return out


def draw_face():
    W, H = FACE_W, FACE_H
    X, Y = ss_grid(W, H)
    img = np.empty((H * SS, W * SS, 3), dtype=np.float64)
    img[...] = np.asarray(CREAM, dtype=np.float64)

    px, py = pivot_c()
    cx, cy = px, py + ARC_CENTRE_DY
    r = np.hypot(X - cx, Y - cy)
    outer = ARC_R + LINE_W / 2
    u0 = ray(0)
    right_of_0 = side_of(X, Y, (px, py), u0) > 0

    black_line = (r >= outer - LINE_W) & (r <= outer) & ~right_of_0
    red_band = (r >= outer - BAND_W) & (r <= outer) & right_of_0

    black = black_line.astype(np.float64)
    red = red_band.astype(np.float64)
    for db in MAJOR + MINOR:
        u = ray(db)
        major = db in MAJOR
        length, width = (MAJOR_LEN, MAJOR_W) if major else (MINOR_LEN, MINOR_W)
        d_out = arc_distance(u, outer)
        # Ticks start at the arc's inner edge so they join it cleanly.
        inner = outer - (BAND_W if db > 0 else LINE_W)
        d_in = arc_distance(u, inner)
        m = bar_mask(X, Y, (px, py), u, d_in, d_out + length, width)
        if db > 0:
            red = np.maximum(red, m)
        else:
            black = np.maximum(black, m)

    labels = [(label_runs(db), c) for db, c in label_layout()]
    # The legend sits in the lower right corner, which no needle crosses
    # (the right stop is +50 degrees).
    labels.append(([("VU", FONT_LEGEND, LEGEND_SIZE)], (158.0 * K, 127.0 * K)))
    over(img, RED, red)
    over(img, BLACK, black)
    img = np.stack([downsample(img[..., k]) for k in range(3)], axis=-1)
    tmask, boxes = text_mask(W, H, labels)
    over(img, BLACK, tmask)

    # Inset shadow along the left and top edges: the face is recessed and
    # lit from the upper left. Distances are from pixel centres.
    xs = np.arange(W) + 0.5
    ys = np.arange(H) + 0.5

    def profile(dist):
        t = np.clip(dist / SHADOW_W, 0.0, 1.0)
        return 1.0 - (1.0 - SHADOW_EDGE) * (1.0 - t) ** 2 / (1.0 - 0.5 / SHADOW_W) ** 2

    fx = profile(xs)[None, :]
    fy = profile(ys)[:, None]
    f = np.minimum(fx, fy)
    img *= f[..., None]
    return img, boxes


# ---------------------------------------------------------------- the panel

class Rng:
    """xorshift32: tiny, fixed, identical on every machine and version."""

    def __init__(self, seed):
        self.s = seed & 0xFFFFFFFF or 1

    def uniform(self, n):
        out = np.empty(n, dtype=np.float64)
        s = self.s
        for i in range(n):
            s ^= (s << 13) & 0xFFFFFFFF
            s ^= s >> 17
            s ^= (s << 5) & 0xFFFFFFFF
            out[i] = s / 4294967296.0
        self.s = s
        return out * 2.0 - 1.0


def blur_rows(a, length):
    """Box blur along x, wrapping, so streaks have no edge artefacts."""
    k = np.ones(length) / length
    pad = length
    ext = np.concatenate([a[:, -pad:], a, a[:, :pad]], axis=1)
    out = np.apply_along_axis(lambda row: np.convolve(row, k, mode="same"), 1, ext)
    return out[:, pad:-pad]


def normalised(a):
    a = a - a.mean()
    return a / a.std()


def draw_panel():
    W, H = PANEL_W, PANEL_H
    rng = Rng(0x5EED1234)
    xs = (np.arange(W) + 0.5) / W
    ys = (np.arange(H) + 0.5) / H
    X, Y = np.meshgrid(xs, ys)

    # Sheen: lighter toward the upper left, a soft diagonal falloff.
    g = 1.0 - (0.62 * X + 0.38 * Y)
    base = 151.0 + 58.0 * g ** 1.25

    # Long streaks: independent noise per row, smeared far along x.
    long_ = normalised(blur_rows(blur_rows(rng.uniform(W * H).reshape(H, W), scale_len(61, PERCENT)),
                                 scale_len(37, PERCENT)))
    # Medium streaks and a per-row tone give the brushed line structure.
    mid = normalised(blur_rows(rng.uniform(W * H).reshape(H, W), scale_len(9, PERCENT)))
    row = normalised(rng.uniform(H))[:, None]
    fine = rng.uniform(W * H).reshape(H, W)

    v = base + 5.5 * long_ + 3.5 * mid + 3.0 * row + 1.5 * fine
    # A few brighter and darker scratches, as a brushed finish has.
    for _ in range(14):
        y = int((rng.uniform(1)[0] * 0.5 + 0.5) * H) % H
        x0 = int((rng.uniform(1)[0] * 0.5 + 0.5) * W)
        ln = int((40 + (rng.uniform(1)[0] * 0.5 + 0.5) * 160) * K)
        amp = 10.0 * rng.uniform(1)[0]
        idx = np.arange(x0, x0 + ln) % W
        env = np.sin(np.linspace(0.0, math.pi, ln))
        v[y, idx] += amp * env

    # Recess rims just outside each face: the chamfer above and left of the
    # opening faces away from the light, the one below and right toward it.
    # Two rings, each a pixel wide at 100 %, wider at larger scales.
    ring = scale_len(1, PERCENT)
    for fx, fy in FACE_ORIGINS:
        x0, y0, x1, y1 = fx, fy, fx + FACE_W, fy + FACE_H  # x1, y1 exclusive
        for i in range(ring):
            a, b = 1 + i, 1 + ring + i   # inner ring, outer ring
            v[y0 - a, x0 - a:x1 + a] *= 0.80
            v[y0 - a:y1 + a, x0 - a] *= 0.80
            v[y0 - b, x0 - b:x1 + b] *= 0.93
            v[y0 - b:y1 + b, x0 - b] *= 0.93
        for i in range(ring):
            a, b = i, ring + i
            v[y1 + a, x0 - 1 - a:x1 + 1 + a] = v[y1 + a, x0 - 1 - a:x1 + 1 + a] * 0.7 + 255 * 0.3
            v[y0 - a:y1 + 1 + a, x1 + a] = v[y0 - a:y1 + 1 + a, x1 + a] * 0.7 + 255 * 0.3
            v[y1 + b, x0 - 1 - b:x1 + 1 + b] = v[y1 + b, x0 - 1 - b:x1 + 1 + b] * 0.85 + 255 * 0.15
            v[y0 - b:y1 + 1 + b, x1 + b] = v[y0 - b:y1 + 1 + b, x1 + b] * 0.85 + 255 * 0.15

    return np.repeat(v[..., None], 3, axis=-1)


# ---------------------------------------------------------------- output

def to_bytes(img):
    return np.clip(np.floor(img + 0.5), 0, 255).astype(np.uint8)


def write_bmp(path, rgb):
    """24-bit BI_RGB, bottom-up, rows padded to 4 bytes."""
    h, w, _ = rgb.shape
    stride = (w * 3 + 3) & ~3
    pad = b"\0" * (stride - w * 3)
    bgr = rgb[:, :, ::-1]
    rows = [bgr[y].tobytes() + pad for y in range(h - 1, -1, -1)]
    data = b"".join(rows)
    off = 14 + 40
    header = struct.pack("<2sIHHI", b"BM", off + len(data), 0, 0, off)
    # 2835 px/m = 72 dpi; LoadImage ignores it.
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(data),
                       2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + data)


def file_names(percent):
    suffix = "" if percent == 100 else "_%d" % percent
    return "meter_face%s.bmp" % suffix, "panel%s.bmp" % suffix


def main(argv):
    global PERCENT
    here = os.path.dirname(os.path.abspath(__file__))
    out = argv[1] if len(argv) > 1 else os.path.join(here, "..", "..", "page", "res")
    os.makedirs(out, exist_ok=True)
    for percent in SCALES:
        PERCENT = percent
        configure(percent)
        face_name, panel_name = file_names(percent)
        face, boxes = draw_face()
        for (l, t, r, b) in boxes:
            if l < 0 or t < 0 or r > FACE_W or b > FACE_H:
                sys.exit("%s: label ink leaves the face: %r" % (face_name, (l, t, r, b)))
        write_bmp(os.path.join(out, face_name), to_bytes(face))
        write_bmp(os.path.join(out, panel_name), to_bytes(draw_panel()))
        if os.environ.get("ARTWORK_VERBOSE"):
            for (l, t, r, b) in boxes:
                print("%s ink box %.2f %.2f %.2f %.2f" % (face_name, l, t, r, b))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
