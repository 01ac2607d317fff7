"""Joins the benchmark outputs of one run into one table (Markdown).

Usage: report.py --native native.json --scipy scipy.json [--windows x64.jsonl ...]
"""
import argparse
import itertools
import json
import os

FORMATS = ("f32", "s16")
CHANNELS = (2, 1)  # stereo rows first
FORMS = ("avx", "sse2")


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


def native_figures(native, scipy):
    """The native kernel figures keyed as the Windows ones: (where, kind, impl, input, fmt, ch, n)."""
    out = {}
    for name, value in native.items():
        parts = name.split("/")
        if parts[0] == "limit" and len(parts) == 2:
            out[("native", "limit", int(parts[1]))] = value
            continue
        if len(parts) < 4:
            continue
        head, fmt, ch, n = parts[0], parts[1], int(parts[2]), int(parts[3])
        paired = len(parts) == 5
        if head.startswith("stream-"):
            _, what, impl = head.split("-")
            out[("native", "stream", impl, what, fmt, ch)] = value
            continue
        inp, impl = ("signal", head) if "-" not in head else head.split("-")
        out[("native", "ratio" if paired else "fps", impl, inp, fmt, ch, n)] = value
    for (fmt, ch, n), v in scipy.items():
        out[("native", "fps", "scipy", "signal", fmt, ch, n)] = v
    return out


def windows_figures(paths):
    out, others = {}, []
    for path in paths:
        for row in load_lines(path):
            k, arch = row["kind"], row.get("arch", "?")
            where = f"Wine {arch}"
            if k in ("kernel", "engine"):
                impl = "engine" if k == "engine" else row["impl"]
                key = (impl, row["input"], row["format"], row["channels"], row["frames"])
                out[(where, "fps") + key] = row["fps"]
                out[(where, "ratio") + key] = row["ratio"]
            elif k == "limit":
                out[(where, "limit", row["frames"])] = row["fps"]
            elif k == "stream":
                # seconds of each stream; as frames per second, the same frames
                out[(where, "stream", row["impl"], "silence", row["format"], row["channels"])] = 1.0 / row["silence_s"]
                out[(where, "stream", row["impl"], "signal", row["format"], row["channels"])] = 1.0 / row["signal_s"]
            else:
                others.append(row)
    return out, others


def kernel_tables(native, scipy, windows, frames_list):
    figures = native_figures(native, scipy)
    w, others = windows_figures(windows)
    figures.update(w)
    return figures, others


def form_rows(wheres):
    """(where, form, format, channels) of each row of a per-form table, in the tables' order."""
    return itertools.product(wheres, FORMS, FORMATS, CHANNELS)


def print_kernel_tables(f, frames_list):
    wheres = [x for x in ("native", "Wine x64", "Wine x86") if any(k[0] == x for k in f)]
    print("Kernel throughput in millions of frames per second (medians), 44100 Hz, one pinned CPU. floor:")
    print("the instruction floor (one multiply and two adds a frame, in asm); avx, sse2: the kernel's forms")
    print("(RunEnvelope*With); ring: the memory-ring form; textbook: a biquad cascade as usually written;")
    print("engine path: ProcessFloat32/ProcessPcm16 through CAudioTransform (the fastest form). Every")
    print("ratio to the floor is the median of pairs of stretches run back to back with it.")
    print()
    print("| where | format | ch | frames | floor | avx | avx/floor | sse2 | sse2/floor | ring/floor "
          "| textbook/floor | engine path/floor | scipy | avx/scipy |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for where, fmt, ch, n in itertools.product(wheres, FORMATS, CHANNELS, frames_list):
        def fps(impl, inp="signal"):
            return f.get((where, "fps", impl, inp, fmt, ch, n))

        def ratio(impl, inp="signal"):
            v = f.get((where, "ratio", impl, inp, fmt, ch, n))
            return "-" if v is None else f"{v:.2f}"
        lim = f.get((where, "limit", n))
        print(f"| {where} | {fmt} | {ch} | {n} | {m(lim)} | {m(fps('avx'))} | {ratio('avx')} "
              f"| {m(fps('sse2'))} | {ratio('sse2')} | {ratio('ring')} | {ratio('textbook')} "
              f"| {ratio('engine')} | {m(fps('scipy'))} | {r(fps('avx'), fps('scipy'))} |")
    print()
    print("Silence: the kernel on silent buffers at rest after ten minutes of silence (rest), and from a")
    print("cleared state (zero run, a fixed point), in millions of frames per second and as times faster")
    print("than the same form on the signal (so 1.0 costs as much as audio; below 1 would be slower).")
    print()
    print("| where | form | format | ch | frames | signal | at rest | rest/signal | zero run | zero/signal |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for where, impl, fmt, ch in form_rows(wheres):
        for n in frames_list[1:]:
            g = f.get((where, "fps", impl, "signal", fmt, ch, n))
            rest = f.get((where, "fps", impl, "rest", fmt, ch, n))
            zero = f.get((where, "fps", impl, "zero", fmt, ch, n))
            if g is None and rest is None:
                continue
            print(f"| {where} | {impl} | {fmt} | {ch} | {n} | {m(g)} | {m(rest)} | {r(rest, g)} "
                  f"| {m(zero)} | {r(zero, g)} |")
    print()
    print("Streams of ten minutes in 4096-frame buffers: one second of the signal and then silence (the")
    print("envelope decays from the audio, then rests), against as long a stream of the signal; the time of")
    print("the silent stream over that of the signal.")
    print()
    print("| where | form | format | ch | silence / signal time |")
    print("|---|---|---|---|---|")
    for where, impl, fmt, ch in form_rows(wheres):
        sil = f.get((where, "stream", impl, "silence", fmt, ch))
        sig = f.get((where, "stream", impl, "signal", fmt, ch))
        if sil is None:
            continue
        print(f"| {where} | {impl} | {fmt} | {ch} | {r(sig, sil)} |")


def spread(d, fmt="{:.3f}"):
    """median [q1, q3] (min to max) of one figure's per-repetition values."""
    f = fmt.format
    return f"{f(d['median'])} [IQR {f(d['q1'])} to {f(d['q3'])}; {f(d['min'])} to {f(d['max'])}]"


def graph_control_cells(row):
    of = f"median of {row['runs']} repetitions, each graph once a repetition in rotating order"
    return [
        ("graph CPU time, Velnor / control (a second Sample Grabber in its place)",
         f"{spread(row['velnor_vs_control'])} ({of}; {row['velnor_ms']:.1f} ms / {row['control_ms']:.1f} ms "
         f"for {row['seconds']} s of audio)"),
        ("graph CPU time, control / bare graph",
         f"{spread(row['control_vs_bare'])} ({row['control_ms']:.1f} ms / {row['bare_ms']:.1f} ms)"),
        ("graph CPU time, Velnor / bare graph", spread(row["velnor_vs_bare"])),
        ("Velnor's CPU time over the control's, per buffer",
         f"{spread(row['extra_ns_per_buffer'], '{:.0f}')} ns ({row['buffers']} buffers a run from the parser, "
         f"{row.get('velnor_buffers', '-')} out of Velnor)"),
    ]


# Each simple kind's figure and value, formatted from its row and the fields
# `derived` adds to it.
SENTENCES = {
    "getlevels": ("GetLevels per call, {what}",
                  "median {median_ns:.0f} ns, p99 {p99_ns:.0f} ns (its counter read alone: {qpc_ns:.0f} ns; "
                  "{meanwhile} buffers meanwhile)"),
    "alloc": ("allocations per buffer, {frames} frames",
              "{per_allocations:.3f} allocations, {per_frees:.3f} frees ({buffers} buffers)"),
    "heap": ("process heap over {buffers} buffers",
             "busy blocks {blocks_before} -> {blocks_after}, bytes {bytes_before} -> {bytes_after}; "
             "{allocations} allocations, {frees} frees{ok}"),
    "platform": ("per-buffer platform calls, each",
                 "performance counter {qpc_ns:.0f} ns, block HeapAlloc + HeapFree {heap_pair_ns:.0f} ns, critical "
                 "section enter + leave {lock_pair_ns:.0f} ns (a buffer: one counter read and one lock; a block "
                 "only while the slots fill)"),
    "graph": ("graph CPU time, with Velnor / without",
              "{ratio:.3f} (median of {runs} pairs; {with_ms:.1f} ms / {without_ms:.1f} ms for {seconds} s of "
              "audio)"),
    # Older runs printed one paint row, the whole page's paint cycle.
    "paint": ("page paint per frame, {what}", "median {median_us:.1f} us, p99 {p99_us:.1f} us ({frames} frames)"),
    "page_cpu": ("page CPU, {signal}, page open minus closed",
                 "{page_pct:.2f} % of a core ({open_pct:.2f} % open, {closed_pct:.2f} % closed, over {seconds} s; "
                 "{meter_paints} meter paints in {ticks} ticks; a bare 15 ms timer alone {bare_timer_pct:.2f} %)"),
}


def derived(row):
    k = row["kind"]
    if k == "getlevels":
        return {"what": "with a streaming thread" if row["streaming"] else "idle",
                "meanwhile": row.get("buffers_meanwhile", 0)}
    if k == "alloc":
        return {"per_allocations": row["allocations"] / row["buffers"], "per_frees": row["frees"] / row["buffers"]}
    if k == "heap":
        return {"ok": "" if row["walk_ok"] else " (heap walk incomplete)"}
    if k == "paint":
        return {"what": row.get("what", "cycle, whole page invalidated").strip()}
    return {}


def figure_cells(row):
    """The (figure, value) rows one measurement gives the figures table; none for a kind it does not know."""
    k = row["kind"]
    if k in SENTENCES:
        fields = dict(row, **derived(row))
        return [tuple(text.format(**fields) for text in SENTENCES[k])]
    if k == "clock":
        if not row["available"]:
            return [(f"clock read, {row['clock']}", "not exported here")]
        same = ""
        if row["compared"]:
            same = (f"; the counter plus one constant (offsets fit within {row['offset_spread']} counts)"
                    if row["offset_fits"] else "; not the counter plus a constant")
        return [(f"clock read, {row['clock']}",
                 f"{row['ns']:.0f} ns a read, {row['units_per_s']:.0f} units a second, smallest step "
                 f"{row['step']}, {row['backwards']} steps back in {row.get('reads', 200000)} reads{same}")]
    if k == "call":
        unclocked = ""
        if "unclocked_ns" in row:  # the same call with its counter read replaced by a count
            unclocked = (f", {row['unclocked_overhead_ns']:.0f} ns of it without its counter read "
                         f"({row['unclocked_ns']:.0f} ns a call then)")
        if "batch_overhead_ns" in row:  # batches of 1000 calls on one buffer
            unclocked += (f"; in batches {row['batch_engine_ns']:.1f} ns a call, the call adds "
                          f"{row['batch_overhead_ns']:.1f} ns, {row['batch_unclocked_overhead_ns']:.1f} ns "
                          f"without its counter read")
        return [(f"ProcessFloat32 per call, stereo, {row['frames']} frames",
                 f"median {row['engine_ns']:.0f} ns, the kernel alone {row['kernel_ns']:.0f} ns: the call adds "
                 f"{row['overhead_ns']:.0f} ns{unclocked} (p99 {row['engine_p99_ns']:.0f} ns; "
                 f"{row['allocations']} allocations in {row['calls']} calls)")]
    if k == "graph_control":
        return graph_control_cells(row)
    if k == "skipped":
        return [(row["what"], f"not measured: {row['why']}")]
    return []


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
    kernel_rows, others = kernel_tables(native, scipy, args.windows, frames_list)
    print_kernel_tables(kernel_rows, frames_list)
    for path in args.graph:
        others.extend(load_lines(path))

    if others:
        print()
        print("| figure | arch | value |")
        print("|---|---|---|")
    for row in others:
        for figure, value in figure_cells(row):
            print(f"| {figure} | {row.get('arch', '?')} | {value} |")

if __name__ == "__main__":
    main()
