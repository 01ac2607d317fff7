#!/usr/bin/python3
"""Writes a 16-bit stereo WAV of the given length for the meter benchmark:
one minute of a tone with a slow swell and noise, repeated, so the meter
sees moving levels and the file is written quickly."""
import struct
import sys

import numpy as np


def main():
    path, seconds, rate = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    block = min(seconds, 60)
    t = np.arange(block * rate) / rate
    rng = np.random.default_rng(1)
    swell = 0.5 + 0.5 * np.sin(2 * np.pi * t / block)
    left = 0.7 * swell * np.sin(2 * np.pi * 440 * t) + 0.01 * rng.standard_normal(t.size)
    right = 0.3 * np.sin(2 * np.pi * 97 * t) + 0.01 * rng.standard_normal(t.size)
    frames = np.clip(np.stack([left, right], axis=1) * 32767, -32768, 32767).astype('<i2').tobytes()
    data_bytes = seconds * rate * 4
    with open(path, 'wb') as f:
        f.write(b'RIFF' + struct.pack('<I', 36 + data_bytes) + b'WAVEfmt ')
        f.write(struct.pack('<IHHIIHH', 16, 1, 2, rate, rate * 4, 4, 16))
        f.write(b'data' + struct.pack('<I', data_bytes))
        left_to_write = data_bytes
        while left_to_write:
            chunk = frames[:left_to_write]
            f.write(chunk)
            left_to_write -= len(chunk)


if __name__ == '__main__':
    main()
