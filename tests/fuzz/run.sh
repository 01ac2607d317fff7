#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each one.
#
#   tests/fuzz/run.sh [--out DIR] [--runs N] [target ...]
#
# Targets: stream_record envelope media_type (default: all). Each run first replays
# every input in regressions/<target>/ and the seeds in corpus/<target>/,
# then fuzzes for N executions (default 20000) with a fixed seed, writing
# new inputs into a scratch corpus under DIR, never into the source tree.
# A crash leaves its input in DIR/crashes/<target>/; copy it into
# regressions/<target>/ once the fault is mended.
# Exit status: 0 all passed, 1 a target failed, 77 no clang with libFuzzer.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
OUT=$ROOT/build/fuzz
RUNS=20000
TARGETS=()
while [ $# -gt 0 ]; do
    case $1 in
        --out) OUT=$2; shift 2 ;;
        --runs) RUNS=$2; shift 2 ;;
        -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
        *) TARGETS+=("$1"); shift ;;
    esac
done
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=(stream_record envelope media_type)

CXX=${FUZZ_CXX:-clang++}
if ! command -v "$CXX" >/dev/null 2>&1; then
    echo "fuzz: $CXX not found" >&2
    exit 77
fi
mkdir -p "$OUT"
probe=$OUT/probe.cpp
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe"
if ! "$CXX" -fsanitize=fuzzer "$probe" -o "$OUT/probe" 2>/dev/null; then
    echo "fuzz: $CXX cannot link libFuzzer (package libclang-rt-*-dev)" >&2
    exit 77
fi

# Same floating-point rules as the product: no contraction into FMA.
FLAGS=(-std=c++17 -O1 -g -fno-omit-frame-pointer -ffp-contract=off
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -I"$ROOT/engine" -I"$ROOT/params" -I"$ROOT/plugin_core" -I"$ROOT/tests/engine" -I"$ROOT/tests/support")

sources_for() {
    case $1 in
        stream_record) echo "$ROOT/params/stream_record.cpp" ;;
        envelope) echo "$ROOT/engine/ballistics.cpp $ROOT/engine/envelope.cpp $ROOT/engine/envelope_rest.cpp" ;;
        media_type) echo "$ROOT/plugin_core/wave_format_check.cpp" ;;
        *) echo "fuzz: unknown target $1" >&2; exit 2 ;;
    esac
}

status=0
for t in "${TARGETS[@]}"; do
    bin=$OUT/fuzz_$t
    # The AVX form of the kernel is the one file built with -mavx.
    objects=()
    if [ "$t" = envelope ]; then
        "$CXX" "${FLAGS[@]}" -mavx -c "$ROOT/engine/envelope_avx.cpp" -o "$OUT/envelope_avx.o"
        objects=("$OUT/envelope_avx.o")
    fi
    # shellcheck disable=SC2046
    "$CXX" "${FLAGS[@]}" "$HERE/fuzz_$t.cpp" $(sources_for "$t") "${objects[@]}" -o "$bin"
    mkdir -p "$OUT/scratch/$t" "$OUT/crashes/$t"
    dirs=("$OUT/scratch/$t")
    for d in "$HERE/corpus/$t" "$HERE/regressions/$t"; do [ -d "$d" ] && dirs+=("$d"); done
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

    # Every regression input once, as a plain replay.
    regressions=()
    [ -d "$HERE/regressions/$t" ] && mapfile -t regressions < <(find "$HERE/regressions/$t" -type f ! -name '.*' | sort)
    if [ ${#regressions[@]} -gt 0 ]; then
        "$bin" -runs=1 "${regressions[@]}" >"$OUT/$t.replay.log" 2>&1 || {
            echo "fuzz: $t: a regression input fails again" >&2
            tail -n 30 "$OUT/$t.replay.log" >&2
            status=1
            continue
        }
    fi

    start=$(date +%s%N)
    if "$bin" -seed=1 -runs="$RUNS" -max_len=4096 -rss_limit_mb=2048 -timeout=20 \
            -artifact_prefix="$OUT/crashes/$t/" -print_final_stats=1 \
            "${dirs[@]}" >"$OUT/$t.log" 2>&1; then
        end=$(date +%s%N)
        execs=$(awk '/stat::number_of_executed_units/ {print $2}' "$OUT/$t.log")
        cov=$(grep -ho 'cov: [0-9]*' "$OUT/$t.log" | tail -n 1 || true)
        printf 'fuzz: %-14s %s executions in %.1f s, %s, %d regression inputs replayed, scratch corpus %d inputs\n' \
            "$t" "${execs:-?}" "$(awk -v a="$start" -v b="$end" 'BEGIN {print (b - a) / 1e9}')" "${cov:-cov: ?}" "${#regressions[@]}" \
            "$(find "$OUT/scratch/$t" -type f | wc -l)"
    else
        echo "fuzz: $t FAILED; input in $OUT/crashes/$t/" >&2
        tail -n 40 "$OUT/$t.log" >&2
        status=1
    fi
done
exit $status
