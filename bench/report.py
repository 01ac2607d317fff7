"""Joins the benchmark outputs of one run into one table (Markdown).

Usage: report.py --native native.json --scipy scipy.json [--windows x64.jsonl ...]
"""
import argparse
import json
import os


def load_native(path):
    """Google Benchmark JSON: median items_per_second by name."""
    with open(path) as f:
        data = json.load(f)
    out = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name", "median") != "median":
            continue
        name = b.get("run_name", b["name"]).replace("_median", "")
        out[name] = b["items_per_second"]
        if "limit_ratio" in b:  # measured in pairs with the limit
            out[name + "/limit"] = b["limit_ratio"]
    return out, data.get("context", {})


def load_lines(path):
    rows = []
    if path and os.path.exists(path):
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line.startswith("{"):
                    rows.append(json.loads(line))
    return rows


def m(v):
    return "-" if v is None else f"{v / 1e6:.1f}"


def r(a, b):
    return "-" if a is None or b is None or b == 0 else f"{a / b:.2f}"


def to_limit(paired, v, lim):
    """The ratio measured in pairs with the limit where there is one, else v / lim."""
    return r(v, lim) if paired is None else f"{paired:.2f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--native", required=True)
    ap.add_argument("--scipy")
    ap.add_argument("--windows", nargs="*", default=[])
    ap.add_argument("--graph", nargs="*", default=[])
    args = ap.parse_args()

    native, _ = load_native(args.native)
    scipy = {}
    if args.scipy and os.path.exists(args.scipy):
        with open(args.scipy) as f:
            for row in json.load(f)["results"]:
                scipy[(row["format"], row["channels"], row["frames"])] = row["frames_per_second"]

    frames_list = [64, 512, 4096, 65536]
    print("Throughput in millions of frames per second (medians), 44100 Hz; ratios from this run.")
    print("engine: the product's kernel (RunEnvelope*) natively, or the whole ProcessFloat32/ProcessPcm16")
    print("path through CAudioTransform under Wine; ring: the memory-ring form; limit: the bare")
    print("two-section recurrence of one channel. Each ratio to the limit is measured in pairs of")
    print("stretches with the limit, run back to back, and is the median of the pairs' ratios.")
    print()
    print("| where | format | ch | frames | engine | ring | limit | engine/limit | ring/limit "
          "| textbook | engine/textbook | scipy | engine/scipy |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for fmt in ("f32", "s16"):
        for ch in (2, 1):
            for n in frames_list:
                e = native.get(f"engine/{fmt}/{ch}/{n}")
                g = native.get(f"ring/{fmt}/{ch}/{n}")
                lim = native.get(f"limit/{n}")
                t = native.get(f"textbook/{fmt}/{ch}/{n}")
                s = scipy.get((fmt, ch, n))
                pe = native.get(f"engine/{fmt}/{ch}/{n}/limit")
                pg = native.get(f"ring/{fmt}/{ch}/{n}/limit")
                print(f"| native kernel | {fmt} | {ch} | {n} | {m(e)} | {m(g)} | {m(lim)} | {to_limit(pe, e, lim)} "
                      f"| {to_limit(pg, g, lim)} | {m(t)} | {r(e, t)} | {m(s)} | {r(e, s)} |")
    others = []
    for path in args.windows:
        rows = load_lines(path)
        by = {}
        for row in rows:
            k = row["kind"]
            if k in ("engine", "kernel", "ring"):
                by[(k, row["format"], row["channels"], row["frames"])] = row["fps"]
                # Measured in pairs with the limit, so the ratio is the median of the pairs'.
                if "ratio" in row:
                    by[(k + "/limit", row["format"], row["channels"], row["frames"])] = row["ratio"]
            elif k == "limit":
                by[("limit", row["frames"])] = row["fps"]
            else:
                others.append(row)
        arch = rows[0]["arch"] if rows else os.path.basename(path)
        for fmt in ("f32", "s16"):
            for ch in (2, 1):
                for n in frames_list:
                    lim = by.get(("limit", n))
                    e = by.get(("engine", fmt, ch, n))
                    k = by.get(("kernel", fmt, ch, n))
                    g = by.get(("ring", fmt, ch, n))
                    pe, pk, pg = (by.get((kind + "/limit", fmt, ch, n)) for kind in ("engine", "kernel", "ring"))
                    print(f"| Wine {arch} engine path | {fmt} | {ch} | {n} | {m(e)} | {m(g)} | {m(lim)} "
                          f"| {to_limit(pe, e, lim)} | {to_limit(pg, g, lim)} | - | - | - | - |")
                    print(f"| Wine {arch} kernel | {fmt} | {ch} | {n} | {m(k)} | {m(g)} | {m(lim)} "
                          f"| {to_limit(pk, k, lim)} | {to_limit(pg, g, lim)} | - | - | - | - |")
    for path in args.graph:
        others.extend(load_lines(path))

    if others:
        print()
        print("| figure | arch | value |")
        print("|---|---|---|")
    for row in others:
        k, arch = row["kind"], row.get("arch", "?")
        if k == "getlevels":
            what = "with a streaming thread" if row["streaming"] else "idle"
            print(f"| GetLevels per call, {what} | {arch} | median {row['median_ns']:.0f} ns, p99 "
                  f"{row['p99_ns']:.0f} ns (its counter read alone: {row['qpc_ns']:.0f} ns; "
                  f"{row.get('buffers_meanwhile', 0)} buffers meanwhile) |")
        elif k == "alloc":
            print(f"| allocations per buffer, {row['frames']} frames | {arch} | "
                  f"{row['allocations'] / row['buffers']:.3f} allocations, {row['frees'] / row['buffers']:.3f} "
                  f"frees ({row['buffers']} buffers) |")
        elif k == "heap":
            ok = "" if row["walk_ok"] else " (heap walk incomplete)"
            print(f"| process heap over {row['buffers']} buffers | {arch} | busy blocks {row['blocks_before']}"
                  f" -> {row['blocks_after']}, bytes {row['bytes_before']} -> {row['bytes_after']}; "
                  f"{row['allocations']} allocations, {row['frees']} frees{ok} |")
        elif k == "platform":
            print(f"| per-buffer platform calls, each | {arch} | performance counter {row['qpc_ns']:.0f} ns, "
                  f"block HeapAlloc + HeapFree {row['heap_pair_ns']:.0f} ns, critical section enter + leave "
                  f"{row['lock_pair_ns']:.0f} ns (a buffer: one counter read and one lock; a block only "
                  f"while the slots fill) |")
        elif k == "call":
            print(f"| ProcessFloat32 per call, stereo, {row['frames']} frames | {arch} | median "
                  f"{row['engine_ns']:.0f} ns, the kernel alone {row['kernel_ns']:.0f} ns: the call adds "
                  f"{row['overhead_ns']:.0f} ns (p99 {row['engine_p99_ns']:.0f} ns; {row['allocations']} "
                  f"allocations in {row['calls']} calls) |")
        elif k == "graph":
            print(f"| graph CPU time, with Velnor / without | {arch} | {row['ratio']:.3f} (median of "
                  f"{row['runs']} pairs; {row['with_ms']:.1f} ms / {row['without_ms']:.1f} ms for "
                  f"{row['seconds']} s of audio) |")
        elif k == "paint":
            # Older runs printed one row, the whole page's paint cycle.
            what = row.get("what", "cycle, whole page invalidated").strip()
            print(f"| page paint per frame, {what} | {arch} | median "
                  f"{row['median_us']:.1f} us, p99 {row['p99_us']:.1f} us ({row['frames']} frames) |")
        elif k == "page_cpu":
            print(f"| page CPU, {row['signal']}, page open minus closed | {arch} | {row['page_pct']:.2f} % of a core "
                  f"({row['open_pct']:.2f} % open, {row['closed_pct']:.2f} % closed, over {row['seconds']} s; "
                  f"{row['meter_paints']} meter paints in {row['ticks']} ticks; a bare 15 ms timer alone "
                  f"{row['bare_timer_pct']:.2f} %) |")
        elif k == "skipped":
            print(f"| {row['what']} | {arch} | not measured: {row['why']} |")


if __name__ == "__main__":
    main()
