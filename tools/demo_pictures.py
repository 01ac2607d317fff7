#!/usr/bin/env python3
"""Pictures of a demo run: the page's snapshots as one animated PNG, and both
channels' readings against time with the programme's segments marked.

    demo_pictures.py READOUT SNAPSHOT_DIR OUT_DIR

READOUT is the player's output with --readout (the legend, if the default
programme played, and the readout lines). Writes OUT_DIR/meter.apng (when
there are snapshots) and OUT_DIR/levels.png; prints what it wrote.
"""
import glob
import os
import re
import sys

REST_DB = -20.0
LINE = re.compile(r"^t=\s*([-\d.]+) s\s+L\s+(rest|[-\d.]+ dB)\s+R\s+(rest|[-\d.]+ dB)\s+needles")
SEGMENT = re.compile(r"^\s+([\d.]+) s  (.*)$")
# An animation of a few MB at most: at most this many frames, every other
# one dropped as needed.
MAX_FRAMES = 120


def reading(text):
    return None if text == "rest" else float(text.split()[0])


def parse(readout):
    lines, segments, in_legend = [], [], False
    with open(readout, encoding="utf-8", errors="replace") as f:
        for raw in f:
            raw = raw.rstrip("\n")
            if raw.startswith("Default programme"):
                in_legend = True
                continue
            m = SEGMENT.match(raw) if in_legend else None
            if m:
                segments.append((float(m.group(1)), m.group(2)))
                continue
            in_legend = False
            m = LINE.match(raw)
            if m:
                lines.append((float(m.group(1)), reading(m.group(2)), reading(m.group(3))))
    return lines, segments


def plot(lines, segments, out):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(11, 4.2), dpi=100)
    t = [l[0] for l in lines]
    for idx, name, colour, style in ((1, "left", "#c0392b", "-"), (2, "right", "#2471a3", "--")):
        # Rest is drawn at the rest figure, where the needle stands.
        ax.step(t, [REST_DB if l[idx] is None else l[idx] for l in lines], where="post",
                label=name, color=colour, linestyle=style, linewidth=1.3)
    end = t[-1] if t else 0
    limit = max(end, 1)
    for k, (start, text) in enumerate(segments):
        # A run cut short (--duration) never reached the later segments:
        # their labels would stand outside the axes.
        if text == "end" or start >= limit:
            continue
        stop = segments[k + 1][0] if k + 1 < len(segments) else end
        if k % 2:
            ax.axvspan(start, stop, color="#000000", alpha=0.05, linewidth=0)
        label = text.split(":")[0].split("(")[0].strip()
        ax.text(start + 0.05, 7.6, label, rotation=90, fontsize=6.5, va="top", ha="left", color="#444444")
    ax.axhline(0, color="#888888", linewidth=0.6)
    ax.set_xlim(0, limit)
    ax.set_ylim(REST_DB - 1, 8)
    ax.set_xlabel("time on the readout's clock (s)")
    ax.set_ylabel("reading (dB, -20 = rest)")
    ax.legend(loc="lower right", fontsize=8)
    ax.grid(True, axis="y", linewidth=0.3)
    fig.tight_layout()
    fig.savefig(out)
    plt.close(fig)


def animate(snapshot_dir, out, interval_ms):
    from PIL import Image

    files = sorted(glob.glob(os.path.join(snapshot_dir, "frame-*.png")))
    if not files:
        return 0
    step = 1
    while len(files) // step > MAX_FRAMES:
        step *= 2
    files = files[::step]
    frames = [Image.open(f).convert("RGB") for f in files]
    frames[0].save(out, format="PNG", save_all=True, append_images=frames[1:],
                   duration=interval_ms * step, loop=0, optimize=True)
    return len(frames)


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    readout, snapshots, out_dir = argv[1:]
    lines, segments = parse(readout)
    if not lines:
        sys.stderr.write("demo_pictures: no readout lines in %s\n" % readout)
        return 1
    os.makedirs(out_dir, exist_ok=True)
    levels = os.path.join(out_dir, "levels.png")
    plot(lines, segments, levels)
    print("plot:      %s (%d readout lines, %d segments)" % (levels, len(lines), max(len(segments) - 1, 0)))
    anim = os.path.join(out_dir, "meter.apng")
    n = animate(snapshots, anim, 250)
    if n:
        print("animation: %s (%d frames, %.1f MB)" % (anim, n, os.path.getsize(anim) / 1e6))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
