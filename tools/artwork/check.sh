#!/bin/sh
# Fails when the committed meter artwork (every scale) differs from what the generator
# draws now, or when a committed bitmap is not the 24-bit bottom-up BI_RGB
# image of the expected size. Exits 77 (skip) when the generator's
# dependencies (Pillow, NumPy, the DejaVu fonts) are not installed.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
res="$here/../../page/res"

py=""
for cand in ${PYTHON:-} python3 /usr/bin/python3; do
    if "$cand" -c "import PIL, numpy" 2>/dev/null; then py=$cand; break; fi
done
if [ -z "$py" ] || [ ! -f /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf ] \
        || [ ! -f /usr/share/fonts/truetype/dejavu/DejaVuSansCondensed-Bold.ttf ]; then
    echo "artwork check skipped: needs python3-pil, python3-numpy, fonts-dejavu-core (DejaVu Sans Bold) and fonts-dejavu-extra (DejaVu Sans Condensed Bold)"
    exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$py" "$here/make_artwork.py" "$tmp"

"$py" - "$res" <<'PY'
import struct, sys, os
ok = True
def scaled(length, percent):
    return (length * percent + 50) // 100
# Each scale's face and panel, sized as page/meter_scale.cpp sizes them.
expected = []
for percent in (100, 125, 150, 200):
    suffix = "" if percent == 100 else "_%d" % percent
    fw, fh, m = scaled(180, percent), scaled(146, percent), scaled(10, percent)
    expected.append(("meter_face%s.bmp" % suffix, fw, fh))
    expected.append(("panel%s.bmp" % suffix, 2 * fw + 3 * m, fh + 2 * m))
assert expected[:2] == [("meter_face.bmp", 180, 146), ("panel.bmp", 390, 166)]
for name, w, h in expected:
    data = open(os.path.join(sys.argv[1], name), "rb").read()
    magic, size, _, _, off = struct.unpack_from("<2sIHHI", data, 0)
    hs, bw, bh, planes, bpp, comp = struct.unpack_from("<IiiHHI", data, 14)
    stride = (bw * 3 + 3) & ~3
    want = (b"BM", len(data), 54, 40, w, h, 1, 24, 0, 54 + stride * h)
    got = (magic, size, off, hs, bw, bh, planes, bpp, comp, len(data))
    if got != want:
        print("%s: header %r, expected %r" % (name, got, want))
        ok = False
sys.exit(0 if ok else 1)
PY

status=0
for f in meter_face.bmp panel.bmp meter_face_125.bmp panel_125.bmp meter_face_150.bmp panel_150.bmp \
        meter_face_200.bmp panel_200.bmp; do
    if ! cmp -s "$tmp/$f" "$res/$f"; then
        echo "page/res/$f differs from tools/artwork/make_artwork.py's output; rerun the generator and commit"
        status=1
    fi
done
[ $status -eq 0 ] && echo "artwork matches its generator"
exit $status
