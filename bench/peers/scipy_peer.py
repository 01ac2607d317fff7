"""The same work with numpy and scipy: rectify up to two channels, run them
through the 4 Hz fourth-order low-pass as second-order sections carrying the
state from buffer to buffer, and take the per-1/60 s maxima. Prints JSON:
frames per second, median over repetitions, per format/channels/buffer size.
"""
import argparse
import json
import math
import time

import numpy as np
from scipy import signal as sps

RATE = 44100
SIGNAL_FRAMES = 1 << 18


def make_signal(channels):
    n = np.arange(SIGNAL_FRAMES)
    t = n / RATE
    rng = np.random.default_rng(12345)
    cols = []
    for c in range(channels):
        loud = 0.3 + 0.25 * np.sin(2 * np.pi * 0.7 * t + c)
        v = loud * (0.6 * np.sin(2 * np.pi * 220 * t + c) + 0.3 * np.sin(2 * np.pi * 1375 * t)
                    + 0.1 * rng.uniform(-1, 1, SIGNAL_FRAMES))
        cols.append(v)
    x = np.stack(cols, axis=1)
    return x.astype(np.float32), np.rint(x * 32767).astype(np.int16)


def tick_starts(frames):
    # Tick j closes after frame ceil((fs j + 1) / 60) - 1; each segment of
    # the maxima starts one frame after the previous tick.
    count = (frames * 60 + RATE - 1) // RATE
    ends = [((RATE * j + 1 + 59) // 60) - 1 for j in range(count)]
    return np.array([0] + [e + 1 for e in ends[:-1]], dtype=np.intp)


def bench(buf_all, frames, scale, sos, min_time, reps):
    channels = min(buf_all.shape[1], 2)
    starts = tick_starts(frames)
    zi = np.zeros((sos.shape[0], 2, channels))
    results = []
    for _ in range(reps):
        done = 0
        at = 0
        t0 = time.perf_counter()
        while True:
            if at + frames > SIGNAL_FRAMES:
                at = 0
            buf = buf_all[at:at + frames, :channels]
            x = np.abs(buf.astype(np.float64) * scale)
            y, zi = sps.sosfilt(sos, x, axis=0, zi=zi)
            entries = np.maximum.reduceat(y, starts, axis=0).astype(np.float32)
            at += frames
            done += frames
            elapsed = time.perf_counter() - t0
            if elapsed >= min_time:
                break
        results.append(done / elapsed)
    return float(np.median(results)), entries


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--min-time", type=float, default=0.1)
    ap.add_argument("--repetitions", type=int, default=9)
    ap.add_argument("--frames", type=int, nargs="*", default=[64, 512, 4096, 65536])
    args = ap.parse_args()
    sos = sps.butter(4, 4.0, btype="low", fs=RATE, output="sos")
    out = {"numpy": np.__version__, "scipy": __import__("scipy").__version__, "results": []}
    for channels in (1, 2):
        f32, s16 = make_signal(channels)
        for fmt, data, scale in (("f32", f32, 1.0), ("s16", s16, 1.0 / 32768.0)):
            for frames in args.frames:
                fps, _ = bench(data, frames, scale, sos, args.min_time, args.repetitions)
                out["results"].append({"format": fmt, "channels": channels, "frames": frames,
                                       "frames_per_second": fps})
    print(json.dumps(out))


if __name__ == "__main__":
    main()
