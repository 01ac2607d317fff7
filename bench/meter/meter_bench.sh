#!/usr/bin/env bash
# velnor-meter's throughput: one hour of 48 kHz stereo 16-bit from the page
# cache on one core, and 100 files of one minute with -j 1, 2, 4, 8. Figures
# only, never pass/fail. Builds the command in build/bench-native (Release, no
# sanitizers). Environment:
#   VELNOR_BENCH_REPETITIONS  runs per figure (default 5; the median is shown)
#   VELNOR_METER_BENCH_DIR    where the test files go (default: a temporary
#                             folder; about 1.9 GB, removed at the end)
#   VELNOR_BENCH_CPU          the CPU the one-core runs are pinned to
#                             (default: the last; pick an idle one on a
#                             shared machine)
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
REPS=${VELNOR_BENCH_REPETITIONS:-5}
DIR=${VELNOR_METER_BENCH_DIR:-$(mktemp -d)}
mkdir -p "$DIR"
trap 'rm -rf "$DIR"' EXIT
BUILD=build/bench-native
[ -f "$BUILD/CMakeCache.txt" ] || cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVELNOR_SANITIZE=OFF >/dev/null
cmake --build "$BUILD" --target velnor-meter -j 4 >/dev/null
# The kernel alone (4096 frames a call), for the floor of the
# hour on this machine at this moment (when Google Benchmark is installed).
KERNEL=""
if cmake --build "$BUILD" --target velnor_kernel_bench -j 4 >/dev/null 2>&1; then KERNEL=$ROOT/$BUILD/bin/velnor_kernel_bench; fi
METER=$ROOT/$BUILD/bin/velnor-meter
CPU=${VELNOR_BENCH_CPU:-$(( $(nproc) - 1 ))}

/usr/bin/python3 bench/meter/make_wav.py "$DIR/hour.wav" 3600 48000
mkdir -p "$DIR/minutes"
/usr/bin/python3 bench/meter/make_wav.py "$DIR/minute.wav" 60 48000
for i in $(seq -w 1 100); do cp "$DIR/minute.wav" "$DIR/minutes/m$i.wav"; done
cat "$DIR/hour.wav" "$DIR"/minutes/*.wav >/dev/null  # into the page cache

# median <command...>: wall seconds, user+sys seconds and peak RSS (KiB) of
# the median run by wall time.
median() {
    local runs=()
    for _ in $(seq "$REPS"); do
        /usr/bin/time -o "$DIR/time.txt" -f '%e %U %S %M' "$@" >/dev/null 2>&1
        runs+=("$(tail -n 1 "$DIR/time.txt")")
    done
    printf '%s\n' "${runs[@]}" | sort -n | sed -n "$(( (REPS + 1) / 2 ))p"
}

row() {  # row <label> <median output>
    read -r wall user sys rss <<<"$2"
    printf '| %s | %s | %.2f | %d |\n' "$1" "$wall" "$(echo "$user + $sys" | bc)" "$(( rss / 1024 ))"
}

echo "Machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'); one-core runs on CPU $CPU"
echo
echo "| run | wall s | CPU s | peak RSS MiB |"
echo "|---|---|---|---|"
row "1 h, 48 kHz stereo 16-bit, summary, one core" "$(median taskset -c $CPU "$METER" "$DIR/hour.wav")"
row "1 h, the same with --csv /dev/null" "$(median taskset -c $CPU "$METER" "$DIR/hour.wav" --csv /dev/null)"
row "1 min, the same file shape, summary, one core" "$(median taskset -c $CPU "$METER" "$DIR/minute.wav")"
# The form the engine picks at run time on this CPU.
FORM=sse2
grep -qw avx /proc/cpuinfo && FORM=avx
if [ -n "$KERNEL" ]; then
    taskset -c $CPU "$KERNEL" --benchmark_filter="^$FORM/s16/2/4096\$" --benchmark_min_time=0.5 \
        --benchmark_repetitions="$REPS" --benchmark_report_aggregates_only=true --benchmark_format=json 2>/dev/null |
        /usr/bin/python3 -c 'import json, sys
b = [x for x in json.load(sys.stdin)["benchmarks"] if x.get("aggregate_name") == "median"][0]
rate = b["items_per_second"]
print("| the engine kernel alone (%s), stereo 16-bit, 4096 frames a call: %.0f M frames/s, so for 1 h at 48 kHz | %.2f | | |"
      % (sys.argv[1], rate / 1e6, 3600 * 48000 / rate))' "$FORM"
fi
for j in 1 2 4 8; do
    row "100 files of 1 min, -j $j" "$(median "$METER" "$DIR"/minutes/*.wav -j $j)"
done
