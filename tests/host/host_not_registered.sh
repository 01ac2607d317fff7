#!/bin/bash
# velnor-host in a Wine prefix where Velnor was never registered: it must say
# so, say how to fix it, and exit 5. The prefix is this test's own, so the
# registration other tests of the build tree rely on is never touched.
# Usage: host_not_registered.sh <velnor-host.exe> <prefix dir>
set -u
host=$1
export WINEPREFIX=$2
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -e "$WINEPREFIX/.ready" ]; then
    rm -rf "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 && wineserver -w && touch "$WINEPREFIX/.ready" || { echo "cannot make $WINEPREFIX"; exit 1; }
fi
# Whatever an earlier run may have left: no Velnor class (filter or DMO) in either view.
for view in 64 32; do
    for clsid in 9BC03304-4AA1-495A-80AC-4D06D5FA28DA F0A15D74-C6A0-4DE7-A903-BAC8F1297937; do
        wine reg delete "HKLM\\Software\\Classes\\CLSID\\{$clsid}" /f /reg:$view >/dev/null 2>&1
    done
done
wav=$(mktemp --suffix=.wav)
trap 'rm -f "$wav" "$wav.err"' EXIT
# 0.1 s of 16-bit stereo silence at 8 kHz.
python3 - "$wav" <<'PY'
import struct, sys
frames = 800
data = b"\0" * (frames * 4)
hdr = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 2, 8000, 32000, 4, 16)
open(sys.argv[1], "wb").write(hdr + b"data" + struct.pack("<I", len(data)) + data)
PY
run() {
    if [ -z "${DISPLAY:-}" ]; then xvfb-run -a wine "$@"; else wine "$@"; fi
}
status=0
for args in "--no-window" "" "--no-window --form dmo"; do
    run "$host" $args "$(winepath -w "$wav")" >/dev/null 2>"$wav.err"
    rc=$?
    msg=$(tr -d '\r' <"$wav.err")
    echo "args '$args': exit $rc: $msg"
    [ $rc -eq 5 ] || { echo "FAIL: expected exit code 5"; status=1; }
    grep -q "Velnor is not registered: run regsvr32 velnor.dll" <<<"$msg" || { echo "FAIL: message"; status=1; }
done
exit $status
