#!/bin/bash
# tools/demo.sh as a user meets it, from a folder of the user's own: the
# player's exit status comes through unchanged, the demo's own errors use the
# same codes, relative paths are the user's and messages name them as given,
# and the options the README lists work with a display and without.
# Usage: demo_test.sh <bin dir with velnor.dll and velnor-host.exe> <Wine prefix> <work dir>
set -u
BIN=$(cd "$1" && pwd) PREFIX=$2 WORK=$3
SRC=$(cd "$(dirname "$0")/../.." && pwd)
DEMO=$SRC/tools/demo.sh

rm -rf "$WORK/user" "$WORK/out"
mkdir -p "$WORK/user/music" "$WORK/out"
export VELNOR_DEMO_BIN=$BIN VELNOR_DEMO_OUT=$WORK/out VELNOR_DEMO_PREFIX=$PREFIX
export VELNOR_USER_DIR=$WORK/user

# 0.4 s of a 1 kHz tone at 11025 Hz, a text file, and a header cut short.
python3 - "$WORK/user/music" <<'PY'
import math, struct, sys
d = sys.argv[1]
frames = 4410
data = b"".join(struct.pack("<hh", int(12000 * math.sin(2 * math.pi * 1000 * i / 11025)), 0) for i in range(frames))
hdr = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 2, 11025, 44100, 4, 16)
open(d + "/tone.wav", "wb").write(hdr + b"data" + struct.pack("<I", len(data)) + data)
open(d + "/notes.wav", "w").write("just some text, not audio")
open(d + "/cut.wav", "wb").write(hdr[:30])
PY

fail=0
# case <name> <expected exit> <stdout+stderr must contain> <display: yes|no> <args...>
case_() {
    local name=$1 want=$2 says=$3 display=$4; shift 4
    local out rc
    if [ "$display" = yes ]; then
        out=$(cd /tmp && "$DEMO" "$@" 2>&1)
    else
        out=$(cd /tmp && env -u DISPLAY "$DEMO" "$@" 2>&1)
    fi
    rc=$?
    local ok=1
    [ "$rc" = "$want" ] || { echo "FAIL: $name: exit $rc, expected $want"; ok=0; }
    grep -qF -- "$says" <<<"$out" || { echo "FAIL: $name: output lacks '$says'"; ok=0; }
    # The user's own paths, never Wine's drive form of them.
    if grep -q 'Z:\\' <<<"$out"; then echo "FAIL: $name: output shows a Wine path"; ok=0; fi
    if [ $ok = 1 ]; then echo "ok:   $name (exit $rc)"; else fail=1; printf '%s\n' "$out" | sed 's/^/      | /'; fi
}

if [ -n "${DISPLAY:-}" ]; then D=yes; else D=no; fi
case_ "a missing file exits 3 and is named as given" 3 "file not found: music/none.wav" $D music/none.wav
case_ "not a WAV file exits 4" 4 "music/notes.wav: not a RIFF/WAVE file" $D --no-window music/notes.wav
case_ "a truncated header exits 4" 4 "music/cut.wav:" $D --no-window music/cut.wav
case_ "a bad option exits 2" 2 "unknown option '--frobnicate'" $D --frobnicate
case_ "--help exits 0 and lists the exit codes" 0 "5  Velnor not registered" $D --help
case_ "a relative file plays from the user's folder" 0 "file: music/tone.wav" $D --no-window --adjust 0 music/tone.wav
case_ "--no-window works without a display" 0 "stopped after" no --no-window music/tone.wav
case_ "--no-window without a display starts no Xvfb" 0 "no window: none needed" no --no-window music/tone.wav
case_ "--loop and --duration work without a display" 0 "loops)" no --loop --duration 1.2 --no-window music/tone.wav
case_ "the window runs without a display, with the demo's snapshots" 0 "snapshots: " no music/tone.wav
# Beside the readout: the plot and the animation, a few MB at most.
for f in levels.png meter.apng; do
    size=$(stat -c %s "$WORK/out/$f" 2>/dev/null || echo 0)
    if [ "$size" -gt 1000 ] && [ "$size" -lt 5000000 ]; then echo "ok:   the demo left $f ($size bytes)"
    else echo "FAIL: the demo left no $f of a sensible size ($size bytes)"; fail=1; fi
done
case_ "--snapshots names a folder of the user's" 0 "PNG frames in shots" no --snapshots shots music/tone.wav
if ls "$WORK/user/shots"/frame-*.png >/dev/null 2>&1; then echo "ok:   snapshots landed in the user's folder"
else echo "FAIL: no snapshots in $WORK/user/shots"; fail=1; fi
# Sound. Where no server answers, the demo plays into a private null sink and
# stops it however it ends, Ctrl-C included; its folder goes under TMPDIR, so
# these checks see only this test's servers. The Null Renderer needs none.
SOUND_TMP=$WORK/tmp
rm -rf "$SOUND_TMP" && mkdir -p "$SOUND_TMP"
left_running() { pgrep -f -- "$SOUND_TMP/velnor-sound" >/dev/null; }
check_none_left() {
    local i
    for i in $(seq 50); do left_running || break; sleep 0.1; done
    if left_running; then echo "FAIL: $1: a sound server or recorder is still running"; fail=1
    else echo "ok:   $1: no sound server left running"; fi
}
TMPDIR=$SOUND_TMP case_ "the demo plays to a sound device and names the renderer" 0 \
    "renderer: DirectSound Renderer" no --no-window music/tone.wav
check_none_left "after the demo"
TMPDIR=$SOUND_TMP case_ "--renderer null plays without a device" 0 "renderer: Null Renderer" no \
    --renderer null --no-window music/tone.wav
TMPDIR=$SOUND_TMP case_ "a bad file ends the demo with its own sound server stopped" 4 "music/notes.wav:" no \
    --no-window music/notes.wav
check_none_left "after an error"
conf=$WORK/client.conf
echo "autospawn = no" >"$conf"
if PULSE_CLIENTCONFIG=$conf pactl info >/dev/null 2>&1; then
    echo "ok:   (a sound server of the user's answers: the demo starts none, so Ctrl-C has none to stop)"
else
    # Ctrl-C reaches the demo's whole process group, as in a terminal.
    set -m
    (cd /tmp && TMPDIR=$SOUND_TMP exec env -u DISPLAY "$DEMO" --no-window >"$WORK/ctrl-c.log" 2>&1) &
    demo=$!
    for _ in $(seq 600); do left_running && break; sleep 0.1; done
    if left_running; then
        sleep 2
        kill -INT -- -"$demo"
        wait "$demo"
        check_none_left "after Ctrl-C"
    else
        echo "FAIL: the demo started no sound server of its own"; fail=1
        kill -- -"$demo" 2>/dev/null
        wait "$demo"
    fi
    set +m
fi
# A sound server of the user's answers (one this test starts, named by
# PULSE_SERVER as a user's session names it): the demo plays into it through
# the DirectSound Renderer and starts none of its own.
. "$SRC/tools/sound_server.sh"
USER_TMP=$WORK/user-tmp
rm -rf "$USER_TMP" && mkdir -p "$USER_TMP"
(
    TMPDIR=$USER_TMP sound_server_start users_own ||
        { echo "FAIL: the user's stand-in sound server would not start"; cat "$SOUND_SERVER_DIR/log"; sound_server_stop; exit 1; }
    trap sound_server_stop EXIT
    TMPDIR=$SOUND_TMP case_ "a sound server of the user's is played into" 0 "sound: your sound server" no \
        --no-window music/tone.wav
    if grep -qF "renderer: DirectSound Renderer" "$WORK/out/readout.txt"; then
        echo "ok:   the user's sound server plays through the DirectSound Renderer"
    else
        echo "FAIL: the readout does not name the DirectSound Renderer with the user's sound server"; fail=1
    fi
    exit $fail
) || fail=1
check_none_left "with the user's sound server"
VELNOR_DEMO_BIN=$WORK/nowhere case_ "a missing build exits 1" 1 "velnor-host.exe is missing" $D
exit $fail
