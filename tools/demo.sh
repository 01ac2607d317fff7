#!/usr/bin/env bash
# Meters the default programme, or the WAV file given, live: registers the
# freshly built velnor.dll in a private Wine prefix and runs velnor-host.
# With a display it opens the meter window there; without one it runs under
# Xvfb and leaves PNG snapshots of the window and the readout in build/demo.
# Usage: tools/demo.sh [file.wav] [velnor-host options]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BIN=$ROOT/build/windows-x64/bin
OUT=$ROOT/build/demo
DLL=$BIN/velnor.dll
HOST=$BIN/velnor-host.exe

say() { printf '==> %s\n' "$*" >&2; }
die() { printf 'demo: %s\n' "$*" >&2; exit 1; }

[ -f "$HOST" ] || die "$HOST is missing: build the windows-x64 preset first (./velnor build windows-x64)"
[ -f "$DLL" ] || die "$DLL is missing: the windows-x64 build did not produce the plug-in"

export WINEPREFIX=$ROOT/build/demo-prefix
export WINEDEBUG=-all
# No Mono or Gecko install prompts, and no desktop menu entries from this prefix.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
if [ ! -e "$WINEPREFIX/.velnor-ready" ]; then
    say "making a private Wine prefix in build/demo-prefix (once)"
    rm -rf "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || die "wineboot could not make $WINEPREFIX"
    wineserver -w
    touch "$WINEPREFIX/.velnor-ready"
fi

say "registering build/windows-x64/bin/velnor.dll in that prefix"
wine regsvr32 /s "$(winepath -w "$DLL")" || die "regsvr32 failed to register $DLL"
# A wineserver started without a display would keep a desktop that cannot
# create windows; let it exit before the host runs under Xvfb.
[ -n "${DISPLAY:-}" ] || wineserver -w

args=()
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
    [ -f "$1" ] || die "no such file: $1"
    file=$(winepath -w "$(readlink -f "$1")")
    shift
    args=("$file")
fi

if [ -n "${DISPLAY:-}" ]; then
    say "playing in a window on $DISPLAY (close it to stop)"
    # Wine's ALSA probe complains on machines without a sound card; the host
    # falls back to a Null Renderer and says so itself.
    wine "$HOST" --readout "$@" "${args[@]}" 2> >(grep -v '^ALSA lib' >&2) | tr -d '\r'
    exit "${PIPESTATUS[0]}"
fi

mkdir -p "$OUT"
rm -rf "$OUT/snapshots"
say "no display: running under Xvfb, snapshots into build/demo/snapshots"
set +e
xvfb-run -a -s "-screen 0 1024x768x24" \
    wine "$HOST" --readout --snapshots "$(winepath -w "$OUT/snapshots")" --snapshot-interval 250 "$@" "${args[@]}" \
    2>&1 | grep --line-buffered -v -e '^ALSA lib' -e '^X connection to' | tr -d '\r' | tee "$OUT/readout.txt"
rc=${PIPESTATUS[0]}
set -e
frames=$(find "$OUT/snapshots" -name 'frame-*.png' 2>/dev/null | wc -l)
echo
echo "readout:   build/demo/readout.txt"
echo "snapshots: build/demo/snapshots/ ($frames PNG frames of the meter window, one every 250 ms)"
exit "$rc"
