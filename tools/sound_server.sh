# Sourced by the demo and the sound tests: a private PulseAudio server that
# holds only a null sink, in a runtime folder of its own (mode 0700), so Wine's
# DirectSound has a device where no sound server runs, and its monitor gives
# back what was played. Only what is started here is ever stopped.
#   sound_server_user         true if a sound server of the user's answers
#   sound_server_daemon       true if there is a daemon to start: PulseAudio's
#                             own, else the one ./velnor demo unpacks into
#                             build/pulseaudio (sets SOUND_SERVER_DAEMON)
#   sound_server_start SINK   exports XDG_RUNTIME_DIR, PULSE_SERVER and
#                             PULSE_CLIENTCONFIG; sets SOUND_SERVER_DIR and
#                             SOUND_SERVER_PID; false if it would not start
#                             (its log: $SOUND_SERVER_DIR/log)
#   sound_server_record SINK FILE   records the sink's monitor into FILE
#   sound_server_stop         stops both and removes the folder; safe to repeat
SOUND_SERVER_DIR= SOUND_SERVER_PID= SOUND_SERVER_RECORDER=
SOUND_SERVER_DAEMON=()
SOUND_SERVER_UNPACKED=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/pulseaudio

# The programme's and the tests' format, so nothing resamples or converts.
SOUND_SERVER_SPEC="rate=44100 format=s16le channels=2"

# pactl asks the server without letting it spawn one. Before PulseAudio's
# tools are installed, a server named by PULSE_SERVER or the socket in the
# user's runtime folder (PulseAudio's or PipeWire's) stands for the answer:
# Wine's own client library finds the server the same way.
sound_server_user() {
    if command -v pactl >/dev/null; then
        local conf rc
        conf=$(mktemp) || return 1
        echo "autospawn = no" >"$conf"
        PULSE_CLIENTCONFIG=$conf pactl info >/dev/null 2>&1
        rc=$?
        rm -f "$conf"
        return $rc
    fi
    [ -n "${PULSE_SERVER:-}" ] || [ -S "${XDG_RUNTIME_DIR:-/nonexistent}/pulse/native" ]
}

# The unpacked daemon finds its core library and modules beside it: the
# package's paths are under the folder, and its ALSA plug-ins, which a null
# sink never loads, are not installed.
sound_server_daemon() {
    if command -v pulseaudio >/dev/null; then
        SOUND_SERVER_DAEMON=(pulseaudio)
        return 0
    fi
    local root=$SOUND_SERVER_UNPACKED core modules
    [ -x "$root/usr/bin/pulseaudio" ] || return 1
    core=$(find "$root/usr/lib" -name 'libpulsecore-*.so' -print -quit)
    modules=$(find "$root/usr/lib" -name module-null-sink.so -print -quit)
    [ -n "$core" ] && [ -n "$modules" ] || return 1
    # The modules link the protocol libraries that lie beside them.
    modules=$(dirname "$modules")
    SOUND_SERVER_DAEMON=(env "LD_LIBRARY_PATH=$(dirname "$core"):$modules" "$root/usr/bin/pulseaudio"
        --dl-search-path="$modules")
}

sound_server_start() {
    local sink=$1
    sound_server_daemon || return 1
    SOUND_SERVER_DIR=$(mktemp -d "${TMPDIR:-/tmp}/velnor-sound.XXXXXX") || return 1
    chmod 700 "$SOUND_SERVER_DIR"
    export XDG_RUNTIME_DIR=$SOUND_SERVER_DIR
    export PULSE_SERVER=unix:$SOUND_SERVER_DIR/native
    # No client (Wine's included) spawns a server of its own when this one is gone.
    export PULSE_CLIENTCONFIG=$SOUND_SERVER_DIR/client.conf
    echo "autospawn = no" >"$PULSE_CLIENTCONFIG"
    # Its state stays in the folder, away from the user's own, and it starts
    # no session bus. Should whoever started it be killed outright, it goes by
    # itself a minute after its last client.
    XDG_CONFIG_HOME=$SOUND_SERVER_DIR/config XDG_STATE_HOME=$SOUND_SERVER_DIR/state \
    DBUS_SESSION_BUS_ADDRESS=unix:path=$SOUND_SERVER_DIR/no-bus \
        "${SOUND_SERVER_DAEMON[@]}" --daemonize=yes --exit-idle-time=60 -n --use-pid-file=yes \
        --realtime=no --high-priority=no --log-target=file:"$SOUND_SERVER_DIR/log" \
        --load="module-null-sink sink_name=$sink $SOUND_SERVER_SPEC" \
        --load="module-native-protocol-unix auth-anonymous=1 socket=$SOUND_SERVER_DIR/native" \
        2>>"$SOUND_SERVER_DIR/log" || return 1
    SOUND_SERVER_PID=$(cat "$SOUND_SERVER_DIR/pulse/pid" 2>/dev/null)
    [ -n "$SOUND_SERVER_PID" ] && pactl info >/dev/null 2>&1
}

# Raw 16-bit stereo at 44.1 kHz, in small fragments, so the file grows as the
# sound arrives.
sound_server_record() {
    # shellcheck disable=SC2046  # one option per word of the sample format
    parec -d "$1.monitor" $(printf -- '--%s ' $SOUND_SERVER_SPEC) --latency-msec=10 --raw \
        >"$2" 2>>"$SOUND_SERVER_DIR/log" &
    SOUND_SERVER_RECORDER=$!
}

sound_server_stop() {
    [ -n "$SOUND_SERVER_DIR" ] || return 0
    [ -z "$SOUND_SERVER_RECORDER" ] || kill "$SOUND_SERVER_RECORDER" 2>/dev/null
    if [ -n "$SOUND_SERVER_PID" ] && kill -0 "$SOUND_SERVER_PID" 2>/dev/null; then
        pactl exit >/dev/null 2>&1
        local i
        for i in $(seq 50); do kill -0 "$SOUND_SERVER_PID" 2>/dev/null || break; sleep 0.1; done
        kill "$SOUND_SERVER_PID" 2>/dev/null
    fi
    [ -z "$SOUND_SERVER_RECORDER" ] || wait "$SOUND_SERVER_RECORDER" 2>/dev/null
    rm -rf "$SOUND_SERVER_DIR"
    SOUND_SERVER_DIR= SOUND_SERVER_PID= SOUND_SERVER_RECORDER=
}
