#!/usr/bin/env bash
# Builds the benchmarks in trees of their own (Release, no sanitizers), runs
# them all and prints one table. Environment:
#   VELNOR_BENCH_REPETITIONS  repetitions per figure (default 9; medians)
#   VELNOR_BENCH_NO_WINDOWS=1 native and scipy only
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
REPS=${VELNOR_BENCH_REPETITIONS:-9}
JOBS=$(nproc 2>/dev/null || echo 2)
[ "$JOBS" -le 4 ] || JOBS=4
OUT="$ROOT/build/bench-results"
mkdir -p "$OUT"
log() { printf '==> %s\n' "$*" >&2; }
# Single-threaded throughput figures run on one CPU: moving between CPUs
# showed as noise of tens of per cent between repetitions here. (The
# Windows engine benchmark pins its throughput part itself.)
PIN=()
if command -v taskset >/dev/null 2>&1; then PIN=(taskset -c "$(( $(nproc) - 1 ))"); fi

build() {  # build <dir> <targets...> [-- cmake args]
    local dir=$1; shift
    local targets=() args=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do targets+=("$1"); shift; done
    [ $# -gt 0 ] && { shift; args=("$@"); }
    [ -f "$dir/CMakeCache.txt" ] || cmake -S "$ROOT" -B "$dir" "${args[@]}" >"$dir.configure.log" 2>&1 || {
        tail -n 30 "$dir.configure.log"; exit 1; }
    for t in "${targets[@]}"; do
        cmake --build "$dir" --target "$t" -j "$JOBS" >"$dir.build.log" 2>&1 || {
            tail -n 40 "$dir.build.log"; log "building $t in $dir failed"; exit 1; }
    done
}

log "native kernel benchmarks"
build build/bench-native velnor_kernel_bench -- -DCMAKE_BUILD_TYPE=Release -DVELNOR_SANITIZE=OFF
"${PIN[@]}" build/bench-native/bin/velnor_kernel_bench \
    --benchmark_repetitions="$REPS" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_min_time=0.05 \
    --benchmark_out="$OUT/native.json" --benchmark_out_format=json >"$OUT/native.txt" 2>&1

log "scipy peer"
# Debian's interpreter, which has numpy and scipy (a python3 earlier on PATH may not).
/usr/bin/python3 "$ROOT/bench/peers/scipy_peer.py" --repetitions "$REPS" >"$OUT/scipy.json"

WINDOWS=()
GRAPH=()
if [ "${VELNOR_BENCH_NO_WINDOWS:-0}" != 1 ]; then
    for arch in x64 x86; do
        case $arch in
            x64) tc=cmake/toolchain-mingw-x86_64.cmake ;;
            x86) tc=cmake/toolchain-mingw-i686.cmake ;;
        esac
        dir=build/bench-$arch
        log "Windows $arch benchmarks under Wine"
        build "$dir" velnor_engine_bench -- -DCMAKE_TOOLCHAIN_FILE="$ROOT/$tc" -DCMAKE_BUILD_TYPE=Release
        (cd "$dir/bin" && ../wine-run ./velnor_engine_bench.exe --repetitions "$REPS") \
            >"$OUT/windows-$arch.jsonl" 2>"$OUT/windows-$arch.err" || log "engine bench $arch failed"
        WINDOWS+=("$OUT/windows-$arch.jsonl")
        if grep -q '^velnor_graph_bench:' "$dir/Makefile"; then
            cmake --build "$dir" --target velnor velnor_graph_bench -j "$JOBS" >"$dir.build.log" 2>&1 || {
                tail -n 40 "$dir.build.log"; exit 1; }
            # Registered in this tree's own prefix; the program also times the page's paint.
            (cd "$dir/bin" && ../wine-run regsvr32 /s velnor.dll && ../wine-run ./velnor_graph_bench.exe) \
                >"$OUT/graph-$arch.jsonl" 2>"$OUT/graph-$arch.err" || log "graph bench $arch failed"
            # The page's CPU cost to a real-time player: 6 minutes of wall time.
            (cd "$dir/bin" && ../wine-run ./velnor_graph_bench.exe --page-cpu 60) \
                >>"$OUT/graph-$arch.jsonl" 2>>"$OUT/graph-$arch.err" || log "page CPU bench $arch failed"
            GRAPH+=("$OUT/graph-$arch.jsonl")
        fi
    done
fi

log "velnor-meter over whole files"
# Its own table: the hour on one core and 100 files with -j (figures only).
VELNOR_BENCH_REPETITIONS=$(( REPS < 5 ? REPS : 5 )) bench/meter/meter_bench.sh >"$OUT/meter.md" 2>"$OUT/meter.err" ||
    log "meter bench failed (see $OUT/meter.err)"

{
    echo "Machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')"
    echo
    /usr/bin/python3 "$ROOT/bench/report.py" --native "$OUT/native.json" --scipy "$OUT/scipy.json" \
        ${WINDOWS[@]:+--windows "${WINDOWS[@]}"} ${GRAPH[@]:+--graph "${GRAPH[@]}"}
    echo
    echo "velnor-meter (bench/meter/meter_bench.sh):"
    echo
    sed '1,2d' "$OUT/meter.md"
} | tee "$OUT/table.md"
