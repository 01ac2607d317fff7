#!/usr/bin/env bash
# Meters the default programme, or the WAV file given, live: registers the
# freshly built velnor.dll in a private Wine prefix and runs velnor-host.
# With a display it opens the meter window there; without one it runs under
# Xvfb and leaves PNG snapshots of the window in build/demo. Either way it
# leaves the readout there, a plot of it and an animation of the snapshots.
# It plays to the user's sound server where one answers, else into a private
# PulseAudio server with a null sink that it starts and stops itself.
# Usage: tools/demo.sh [velnor-host options] [file.wav]
#
# Paths are the user's: the player runs in the folder the user stands in
# (VELNOR_USER_DIR, set by ./velnor, else the current folder), where Wine
# resolves relative and absolute Unix paths alike, and it names them as given.
# The exit status is the player's; the demo's own errors use the same codes.
# Overrides (for tests): VELNOR_DEMO_BIN, VELNOR_DEMO_OUT, VELNOR_DEMO_PREFIX.
# VELNOR_DEMO_PREFIX_ONLY=1 only makes the Wine prefix, which ./velnor does
# while it builds.
set -uo pipefail
USER_DIR=${VELNOR_USER_DIR:-$(pwd)}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${VELNOR_DEMO_BIN:-$ROOT/build/windows-x64/bin}
OUT=${VELNOR_DEMO_OUT:-$ROOT/build/demo}
DLL=$BIN/velnor.dll
HOST=$BIN/velnor-host.exe

# The player's exit codes (velnor-host --help).
readonly EXIT_FAILURE=1 EXIT_USAGE=2 EXIT_NOT_REGISTERED=5

say() { printf '==> %s\n' "$*" >&2; }
die() { local code=$1; shift; printf 'demo: %s\n' "$*" >&2; exit "$code"; }
# A path as the user would type it from where they stand.
shown() { realpath -m --relative-base="$USER_DIR" "$1"; }

usage() {
    cat <<EOF
Usage: ./velnor demo [velnor-host options] [file.wav]

Plays the default programme, or the file, through Velnor in a private Wine
prefix. With a display the meter window opens there; without one the player
runs under Xvfb, and unless --no-window or --snapshots is given the demo adds
--snapshots $(shown "$OUT/snapshots"). --readout is always on. Paths are
taken from the folder you run it in. Exit codes are the player's, below.

EOF
}

# What the command line asks for, without taking it apart: the player
# parses it and reports what is wrong with it (exit 2).
no_window=0 own_snapshots=0 info= renderer=auto form=dshow
scan_args() {
    local a
    while [ $# -gt 0 ]; do
        a=$1; shift
        case $a in
            --) break ;;
            --no-window) no_window=1 ;;
            --snapshots) own_snapshots=1; [ $# -gt 0 ] && shift ;;
            --snapshots=*) own_snapshots=1 ;;
            --renderer) [ $# -gt 0 ] && { renderer=$1; shift; } ;;
            --renderer=*) renderer=${a#--renderer=} ;;
            --form) [ $# -gt 0 ] && { form=$1; shift; } ;;
            --form=*) form=${a#--form=} ;;
            --adjust | --snapshot-interval | --duration) [ $# -gt 0 ] && shift ;;
            --help | -h | '/?') info=help ;;
            --version) info=${info:-version} ;;
        esac
    done
}
scan_args "$@"

if [ "${VELNOR_DEMO_PREFIX_ONLY:-0}" != 1 ]; then
    [ -f "$HOST" ] || die $EXIT_FAILURE "$HOST is missing: build the windows-x64 preset first (./velnor build windows-x64)"
    [ -f "$DLL" ] || die $EXIT_FAILURE "$DLL is missing: the windows-x64 build did not produce the plug-in"
    cd "$USER_DIR" || die $EXIT_FAILURE "cannot enter $USER_DIR"
fi

export WINEPREFIX=${VELNOR_DEMO_PREFIX:-$ROOT/build/demo-prefix}
export WINEDEBUG=-all
# No Mono or Gecko install prompts, and no desktop menu entries from this prefix.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
if [ ! -e "$WINEPREFIX/.velnor-ready" ]; then
    say "making a private Wine prefix in $(shown "$WINEPREFIX") (once)"
    rm -rf "$WINEPREFIX"
    mkdir -p "$(dirname "$WINEPREFIX")"
    wineboot -i >/dev/null 2>&1 || die $EXIT_FAILURE "wineboot could not make $WINEPREFIX"
    wineserver -w
    touch "$WINEPREFIX/.velnor-ready"
fi
[ "${VELNOR_DEMO_PREFIX_ONLY:-0}" != 1 ] || exit 0

# Wine's ALSA probe complains on machines without a sound card, and Xlib when
# Xvfb goes away; the player falls back to a Null Renderer and says so itself.
quiet() { grep --line-buffered -v -e '^ALSA lib' -e '^X connection to' -e '^wine: .*wine32'; }

if [ -n "$info" ]; then
    [ "$info" != help ] || usage
    wine "$HOST" "$@" 2> >(quiet >&2) | tr -d '\r'
    exit "${PIPESTATUS[0]}"
fi

say "registering $(shown "$DLL") in that prefix"
wine regsvr32 /s "$(winepath -w "$DLL")" 2> >(quiet >&2) ||
    die $EXIT_NOT_REGISTERED "regsvr32 failed to register $DLL"
# A wineserver started without a display would keep a desktop that cannot
# create windows; let it exit before the player runs under Xvfb.
[ -n "${DISPLAY:-}" ] || wineserver -w

# DirectSound needs a sound server: the user's own when one answers, else a
# private one with a null sink for as long as the demo runs (stopped however
# the demo ends), so the graph plays at a device's pace either way. ./velnor
# installs PulseAudio only for the private one. The Null Renderer needs none,
# nor the Media Session (--form mft), which presents to no device.
. "$ROOT/tools/sound_server.sh"
if [ "$renderer" != null ] && [ "$form" != mft ]; then
    if sound_server_user; then
        say "sound: your sound server"
    elif ! command -v pactl >/dev/null || ! sound_server_daemon; then
        say "sound: no sound server here, and no PulseAudio for a private one: the player plays to no device (./velnor demo installs it)"
    else
        trap sound_server_stop EXIT
        trap 'exit 130' INT TERM
        if sound_server_start velnor_demo; then
            say "sound: no sound server here, so a private one with a null sink (stopped at the end)"
        else
            say "sound: the private sound server would not start (see below); the player plays to no device"
            cat "$SOUND_SERVER_DIR/log" >&2
            sound_server_stop
        fi
    fi
fi

mkdir -p "$OUT" || die $EXIT_FAILURE "cannot create $OUT"
# Beside the readout: a plot of both readings with the programme's segments,
# and an animation of the page made from its snapshots (python3-matplotlib).
# Debian's python3, which the package serves, before any other on the PATH.
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || PYTHON=python3
pictures() {
    # ./velnor installs matplotlib while the demo plays: wait for it here.
    if [ -n "${VELNOR_PICTURES_SETUP:-}" ] && [ ! -e "$VELNOR_PICTURES_SETUP" ]; then
        say "waiting for matplotlib to finish installing (log: $(shown "$ROOT/build/pictures-setup.log"))"
        for _ in $(seq 1200); do [ -e "$VELNOR_PICTURES_SETUP" ] && break; sleep 0.5; done
    fi
    if "$PYTHON" -c 'import matplotlib, PIL' 2>/dev/null; then
        "$PYTHON" "$ROOT/tools/demo_pictures.py" "$(shown "$OUT/readout.txt")" "$(shown "$OUT/snapshots")" "$(shown "$OUT")"
    else
        echo "pictures:  none (python3-matplotlib is not installed)"
    fi
}

if [ -n "${DISPLAY:-}" ]; then
    [ $no_window = 1 ] || say "playing in a window on $DISPLAY (close it to stop)"
    rm -rf "$OUT/snapshots"
    wine "$HOST" --readout "$@" 2> >(quiet >&2) | tr -d '\r' | tee "$OUT/readout.txt"
    rc=${PIPESTATUS[0]}
    [ "$rc" != 0 ] || { echo; pictures; }
    exit "$rc"
fi

# Without a window the player needs no display at all; with one, Xvfb.
snap=() xvfb=()
if [ $no_window = 1 ]; then
    say "no display, and no window: none needed"
elif ! command -v xvfb-run >/dev/null; then
    die $EXIT_FAILURE "no display, and no Xvfb for the window (./velnor setup display installs it; --no-window needs none)"
else
    xvfb=(xvfb-run -a -s "-screen 0 1024x768x24")
    if [ $own_snapshots = 0 ]; then
        rm -rf "$OUT/snapshots"
        snap=(--snapshots "$OUT/snapshots" --snapshot-interval 250)
        say "no display: running under Xvfb, snapshots into $(shown "$OUT/snapshots")"
    else
        say "no display: running under Xvfb"
    fi
fi
"${xvfb[@]}" wine "$HOST" --readout "${snap[@]}" "$@" 2>&1 |
    quiet | tr -d '\r' | tee "$OUT/readout.txt"
rc=${PIPESTATUS[0]}
echo
echo "readout:   $(shown "$OUT/readout.txt")"
if [ ${#snap[@]} -gt 0 ]; then
    frames=$(find "$OUT/snapshots" -name 'frame-*.png' 2>/dev/null | wc -l)
    echo "snapshots: $(shown "$OUT/snapshots")/ ($frames PNG frames of the meter window, one every 250 ms)"
fi
[ "$rc" != 0 ] || pictures
exit "$rc"
