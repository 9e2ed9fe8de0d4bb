#!/usr/bin/env python3
"""Turns the JSON output of kbt_bench into docs/performance.md.

Usage: report.py RESULTS_PREFIX MACHINE.txt OUTPUT.md

RESULTS_PREFIX.json is the main run, in the library's default logging
configuration (standard error, to /dev/null); RESULTS_PREFIX-sink.json the
link benchmarks with every record formatted into a sink that drops it and
standard error off; RESULTS_PREFIX-above.json the same with the records
above the level (KDLT_LEVEL=3); RESULTS_PREFIX-disk.json the pushes with the
share directory on a disk file system; RESULTS_PREFIX-armhf.json, when
there, a pass of the armhf build under qemu (a hint only). Each holds every
repetition; a figure is the median over the repetitions of the per-repetition
value (a ratio is taken within each repetition, where library and limit ran
alternately), shown with its range, lowest to highest repetition.
MACHINE.txt holds "key: value" lines about the machine.
"""
import json
import os
import re
import statistics
import sys
from collections import defaultdict


def load(path):
    reps = defaultdict(list)
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError):
        return None
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        name = re.sub(r"/(manual_time|iterations:\d+|real_time)", "", b["run_name"])
        reps[name].append(b)
    return reps


class Runs:
    def __init__(self, reps, tag):
        self.reps = reps or {}
        self.tag = tag
        self.missing = []

    def present(self):
        return bool(self.reps)

    def vals(self, name, key):
        runs = self.reps.get(name)
        if not runs:
            self.missing.append(f"{self.tag}:{name}")
            return []
        out = []
        for r in runs:
            if key == "time_ns":
                scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[r.get("time_unit", "ns")]
                out.append(float(r["real_time"]) * scale)
            elif key in r:
                out.append(float(r[key]))
        if not out:
            self.missing.append(f"{self.tag}:{name}:{key}")
        return out

    def med(self, name, key):
        v = self.vals(name, key)
        return statistics.median(v) if v else None

    def ratios(self, name, a, b, name_b=None):
        va = self.vals(name, a)
        vb = self.vals(name_b or name, b)
        return [x / y for x, y in zip(va, vb) if y]

    def diffs(self, name, a, b):
        va, vb = self.vals(name, a), self.vals(name, b)
        return [x - y for x, y in zip(va, vb)]



def split_table(w, by_cfg, name, head, column, parts, limit_label, scale, unit):
    """One row per part: the median over the repetitions of the difference of
    two contenders' p50 (µs, times scale), per configuration; then the limit."""
    w(f"| {head} | " + " | ".join(f"{column}, {c}" for c in by_cfg) + " |")
    w("|---|" + "---|" * len(by_cfg))
    for label, a, b in parts:
        cells = []
        for r in by_cfg.values():
            d = r.diffs(name, f"{a}_p50_us", f"{b}_p50_us")
            cells.append(fmt(statistics.median(d) * scale if d else None, unit))
        w(f"| {label} | " + " | ".join(cells) + " |")
    limits = (r.med(name, "bare_p50_us") for r in by_cfg.values())
    w(f"| {limit_label} | " + " | ".join(
        fmt(v * scale if v is not None else None, unit) for v in limits) + " |")

def spread(v):
    if not v:
        return None
    return statistics.median(v), min(v), max(v)


def fmt(v, unit):
    if v is None:
        return "n/a"
    if unit == "us":
        return f"{v:.2f} µs" if v < 100 else f"{v:.0f} µs"
    if unit == "ns":
        return f"{v:.1f} ns"
    if unit == "ms":
        return f"{v:.2f} ms"
    if unit == "MB/s":
        return f"{v / 1e6:.0f} MB/s"
    if unit == "k/s":
        return f"{v / 1e3:.0f} k msg/s"
    if unit == "KiB":
        return f"{v:.0f} KiB"
    if unit == "allocs":
        return f"{v:.3f}"
    return f"{v:.3g} {unit}"


def fratio(s, suffix="×"):
    if s is None:
        return "n/a"
    m, lo, hi = s
    return f"{m:.2f}{suffix} ({lo:.2f}–{hi:.2f})"


def verdict(s, op, goal):
    if s is None:
        return "n/a"
    m = s[0]
    if op == "<=max":  # every repetition: the highest one
        return "yes" if s[2] <= goal else "**no**"
    ok = m <= goal if op == "<=" else m >= goal
    return "yes" if ok else "**no**"


DEFAULT = "default"
SINK = "sink"
ABOVE = "above level"


def load_instr(path):
    """bench/instr's counts: {(config, path): [per op, per op]}, one value per
    difference of two counts (10 → 20 and 20 → 30 rounds, or 1000 → 2000 and
    2000 → 3000 records)."""
    out = {}
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) != 6:
                    continue
                cfg, name, ops = parts[0], parts[1], int(parts[2])
                c = [int(x) for x in parts[3:]]
                n = 1000 if cfg.startswith("record-") else 10 * ops
                out[(cfg, name)] = [(c[1] - c[0]) / n, (c[2] - c[1]) / n]
    except OSError:
        pass
    return out


def irange(v):
    lo, hi = round(min(v)), round(max(v))
    return f"{lo}" if lo == hi else f"{lo}–{hi}"


def main():
    prefix, machine_path, out_path = sys.argv[1:4]
    main_runs = Runs(load(prefix + ".json"), "main")
    sink = Runs(load(prefix + "-sink.json"), "sink")
    above = Runs(load(prefix + "-above.json"), "above")
    disk = Runs(load(prefix + "-disk.json"), "disk")
    armhf = Runs(load(prefix + "-armhf.json"), "armhf")
    dlt = Runs(load(prefix + "-dlt.json"), "dlt")
    by_cfg = {DEFAULT: main_runs, SINK: sink, ABOVE: above}
    instr = load_instr(prefix + "-instr.txt")

    def ins(cfg, name):
        return instr.get((cfg, name))

    def share(a, b):
        """a minus b per repetition (both are lists of two differences)."""
        if a is None or b is None:
            return None
        return [x - y for x, y in zip(a, b)]

    rec_above = ins("record-above", "record/2")
    above_rec = irange(rec_above) if rec_above else "a few dozen"
    spp = spread(main_runs.ratios("spp_throughput", "lib_per_s", "bare_per_s"))
    spp_range = f"{spp[1]:.2f}–{spp[2]:.2f}" if spp else "see the table"

    machine = []
    with open(machine_path) as m:
        for line in m:
            if ":" in line:
                k, v = line.split(":", 1)
                machine.append((k.strip(), v.strip()))

    rows = []  # figure, configuration, library, limit, ratio, goal, met, armhf hint
    spreads = {}  # (figure, configuration): the ratio's median, lowest and highest

    def hint(name, a, b, inverse=False):
        if not armhf.present() or name not in armhf.reps:
            return "—"
        r = armhf.ratios(name, a, b)
        if inverse:
            r = [1 / x for x in r if x]
        s = spread(r)
        return f"{s[0]:.2f}×" if s else "—"

    def row(figure, cfg, lib, limit, unit, s, goal_text, op=None, goal=None, suffix="×",
            arm="—"):
        spreads[(figure, cfg)] = s
        rows.append((figure, cfg, fmt(lib, unit), fmt(limit, unit), fratio(s, suffix), goal_text,
                     verdict(s, op, goal) if op else "—", arm))

    # ---- Request send path ----
    # Default: standard error, in every repetition (the range's top is tested);
    # sink: the median. The client's channel is a socket of the library's own,
    # so the goals are those it was built to reach: a sink at 0.95×.
    send_goal = {DEFAULT: ("≤ 1.35× in every repetition", 1.35), SINK: ("≤ 0.95×", 0.95),
                 ABOVE: ("—", None)}
    for req, label in (("SetDevName", "kbt_SetDevName"), ("SppSend3072", "kbt_SppSend 3072 bytes")):
        name = f"send/{req}"
        for cfg, r in by_cfg.items():
            gt, g = send_goal[cfg]
            sr = spread(r.ratios(name, "lib_p50_us", "bare_p50_us"))
            row(f"Send path: {label}, call to frame queued, against nn_send of the same frame",
                cfg, r.med(name, "lib_p50_us"), r.med(name, "bare_p50_us"), "us", sr, gt,
                op=("<=max" if cfg == DEFAULT else "<=") if g else None, goal=g,
                arm=hint(name, "lib_p50_us", "bare_p50_us") if cfg == DEFAULT else "—")

    # ---- Round trips ----
    for req, label in (("SetDevName", "SetDevName (148 → 24 bytes)"),
                       ("SppSend3072", "SppSend (3096 → 28 bytes)")):
        name = f"roundtrip/{req}"
        cfgs = (DEFAULT, SINK, ABOVE) if req == "SetDevName" else (DEFAULT,)
        for cfg in cfgs:
            r = by_cfg[cfg]
            row(f"Round trip: {label}, request to callback, against nn_send + nn_recv", cfg,
                r.med(name, "lib_p50_us"), r.med(name, "bare_p50_us"), "us",
                spread(r.ratios(name, "lib_p50_us", "bare_p50_us")),
                "≤ 0.8×" if cfg == DEFAULT else "—", op="<=" if cfg == DEFAULT else None,
                goal=0.8, arm=hint(name, "lib_p50_us", "bare_p50_us") if cfg == DEFAULT else "—")

    # ---- Dispatch, receiver-bound ----
    for tag, label in (("GetDevNameRsp152", "152-byte GetDevNameRsp"),
                       ("SetDevNameRsp24", "24-byte SetDevNameRsp")):
        name = f"dispatch/{tag}"
        for cfg, r in by_cfg.items():
            row(f"Dispatch: 150 {label} waiting, drained and called back, against nn_recv", cfg,
                r.med(name, "lib_per_s"), r.med(name, "bare_per_s"), "k/s",
                spread(r.ratios(name, "lib_per_s", "bare_per_s")),
                "≥ 1.2×" if cfg == SINK else "—", op=">=" if cfg == SINK else None, goal=1.2,
                arm=hint(name, "lib_per_s", "bare_per_s") if cfg == DEFAULT else "—")

    m = main_runs
    row("SPP throughput: 3072-byte blocks back to back (bare: 3096-byte messages)", DEFAULT,
        m.med("spp_throughput", "lib_per_s"), m.med("spp_throughput", "bare_per_s"), "MB/s",
        spread(m.ratios("spp_throughput", "lib_per_s", "bare_per_s")), "≥ 0.9×", op=">=",
        goal=0.9)

    # ---- Allocations ----
    for name, label in (("send/SetDevName", "per kbt_SetDevName"),
                        ("send/SppSend3072", "per kbt_SppSend"),
                        ("dispatch/GetDevNameRsp152", "per dispatched GetDevNameRsp (152 bytes)"),
                        ("dispatch/SetDevNameRsp24", "per dispatched SetDevNameRsp (24 bytes)"),
                        ("roundtrip/SetDevName", "per SetDevName round trip")):
        lib = m.med(f"alloc/{name}/lib", "allocs_per_op")
        bare = m.med(f"alloc/{name}/bare", "allocs_per_op")
        extra = None if lib is None or bare is None else lib - bare
        rows.append((f"Heap allocations {label} (whole process)", DEFAULT, fmt(lib, "allocs"),
                     fmt(bare, "allocs"), f"+{extra:.3f}" if extra is not None else "n/a",
                     "+0 from the library's code",
                     "see note" if extra and extra > 0.01 else ("yes" if extra is not None else "n/a"),
                     "—"))

    # ---- GBK ----
    gbk = {}
    for text, label, per in (("name20", "20-byte GBK name", 1000), ("text1MiB", "1 MiB of GBK text in 255-byte chunks", 1)):
        name = f"gbk/{text}"
        keys = ("lib", "plain", "checked", "iconv_cached", "iconv_per_call", "icu", "is_utf8")
        g = {k: m.med(name, f"{k}_p50_us") for k in keys}
        # name20 batches 1000 conversions per timed operation.
        unit = "ns" if text == "name20" else "us"
        conv = (lambda v: None if v is None else v * 1e3 / per) if unit == "ns" else (lambda v: v)
        gbk[text] = {k: conv(v) for k, v in g.items()}
        row(f"Gb2312ToUtf8, {label}, against the plain table loop", DEFAULT, conv(g["lib"]),
            conv(g["plain"]), unit, spread(m.ratios(name, "lib_p50_us", "plain_p50_us")),
            "≤ 1.2×", op="<=", goal=1.2, arm=hint(name, "lib_p50_us", "plain_p50_us"))
        row(f"Gb2312ToUtf8, {label}, against the table loop with a converter's checks", DEFAULT,
            conv(g["lib"]), conv(g["checked"]), unit,
            spread(m.ratios(name, "lib_p50_us", "checked_p50_us")), "—")
        row(f"Gb2312ToUtf8, {label}, against iconv opened once (how many times faster)", DEFAULT,
            conv(g["lib"]), conv(g["iconv_cached"]), unit,
            spread(m.ratios(name, "iconv_cached_p50_us", "lib_p50_us")), "≥ 2.5× faster",
            op=">=", goal=2.5, suffix="× faster")

    # ---- File push ----
    def ftp_rows(r, fs_label):
        names = [n for n in r.reps if n.startswith("ftp/put/")]
        fs = names[0].split("/")[2] if names else "?"
        for size, label, goal in ((1024, "1 KiB", None), (1 << 20, "1 MiB", 1.1),
                                  (25 << 20, "25 MiB", 1.1)):
            name = f"ftp/put/{fs}/{size}"
            unit = "us" if size < (25 << 20) else "ms"
            conv = (lambda v: v) if unit == "us" else (lambda v: None if v is None else v / 1e3)
            row(f"kbt_FtpPutData {label} on {fs_label} ({fs}), against write() of a new file "
                "plus the same push request", DEFAULT, conv(r.med(name, "lib_p50_us")),
                conv(r.med(name, "bare_p50_us")), unit,
                spread(r.ratios(name, "lib_p50_us", "bare_p50_us")),
                "≤ 1.1×" if goal else "—", op="<=" if goal else None, goal=goal)

    ftp_rows(m, "tmpfs (/tmp/share)")
    ftp_rows(disk, "disk (a folder under /var/tmp)")
    for size, label in ((1 << 20, "1 MiB"), (25 << 20, "25 MiB")):
        lib = m.med(f"ftp/peak/lib/{size}", "peak_growth_kib")
        bare = m.med(f"ftp/peak/bare/{size}", "peak_growth_kib")
        rows.append((f"Peak memory growth of one {label} push beyond the caller's buffer", DEFAULT,
                     fmt(lib, "KiB"), fmt(bare, "KiB"), "—", "≤ 1024 KiB",
                     "n/a" if lib is None else ("yes" if lib <= 1024 else "**no**"), "—"))

    # ---- Open ----
    row("kbt_Open, call to return, against its three commands through the shell", DEFAULT,
        m.med("open", "lib_p50_us"), m.med("open", "shell_p50_us"), "us",
        spread(m.ratios("open", "lib_p50_us", "shell_p50_us")), "measured")
    row("kbt_Open, call to return, against the same three steps done directly", DEFAULT,
        m.med("open", "lib_p50_us"), m.med("open", "direct_p50_us"), "us",
        spread(m.ratios("open", "lib_p50_us", "direct_p50_us")), "measured")
    hold = spread(m.vals("open", "lock_hold_p50_us"))
    call = spread(m.vals("open", "lib_p50_us"))
    rows.append(("kbt_Open: longest HdlLock hold during the call, against the call", DEFAULT,
                 fmt(hold[0] if hold else None, "us"), fmt(call[0] if call else None, "us"),
                 fratio(spread(m.ratios("open", "lock_hold_p50_us", "lib_p50_us"))), "measured",
                 "—", "—"))
    over = spread(m.vals("open", "over_timers_ms"))
    rows.append(("kbt_Open return to OpenBtReq at the peer, with a reset line", DEFAULT,
                 fmt(m.med("open", "to_wire_p50_ms"), "ms"), "100.00 ms (2 × 50 ms timers)",
                 f"+{over[0]:.2f} ms ({over[1]:+.2f} to {over[2]:+.2f})" if over else "n/a",
                 "≤ +2 ms", "n/a" if not over else ("yes" if over[0] <= 2.0 else "**no**"), "—"))

    # ---- The loop under a stream ----
    name = "fairness/open_under_stream"
    over = spread(m.vals(name, "over_timers_p50_ms"))
    rows.append(("kbt_Open's last step while a stream of 4000 answers (50 µs of callback work "
                 "each) comes in, beyond its 2 × 50 ms timers", DEFAULT,
                 f"+{over[0]:.2f} ms ({over[1]:+.2f} to {over[2]:+.2f})" if over else "n/a",
                 "+0 ms (the timers alone)", "—", "≤ +5 ms",
                 "n/a" if not over else ("yes" if over[0] <= 5.0 else "**no**"), "—"))
    row("Longest loop turn during that stream (median of the runs' longest), against the turn's "
        "bound (the 100 µs slice and one batch of 32 answers × 50 µs)", DEFAULT,
        m.med(name, "longest_turn_p50_ms"),
        m.med(name, "bound_ms"), "ms", spread(m.ratios(name, "longest_turn_p50_ms", "bound_ms")),
        "measured")

    # ---- Scale ----
    for kind, counts, label in (("handles", (1, 8, 64), "handle(s) in one process, in turn"),
                                ("procs", (1, 4, 16), "client process(es) at once")):
        for n in counts:
            name = f"scale/{kind}/{n}"
            rows.append((f"Scale: {n} {label}, round trip median, against as many bare clients",
                         DEFAULT, fmt(m.med(name, "lib_rt_p50_us"), "us"),
                         fmt(m.med(name, "bare_rt_p50_us"), "us"),
                         fratio(spread(m.ratios(name, "lib_rt_p50_us", "bare_rt_p50_us"))),
                         "flat against bare", "—", "—"))
            cpu = spread(m.ratios(name, "lib_cpu_us_per_req", "bare_cpu_us_per_req"))
            spreads[(f"Scale: {n} {label}, client CPU per request, against as many bare "
                     "clients", DEFAULT)] = cpu
            rows.append((f"Scale: {n} {label}, client CPU per request, against as many bare "
                         "clients", DEFAULT, fmt(m.med(name, "lib_cpu_us_per_req"), "us"),
                         fmt(m.med(name, "bare_cpu_us_per_req"), "us"), fratio(cpu), "≤ 0.6×",
                         verdict(cpu, "<=", 0.6), "—"))

    # ---- The DLT backend ----
    DLT = "DLT build, private dlt-daemon, KDLT_STDERR=0"
    if dlt.present():
        row("DLT: the two records of one kbt_SetDevName through the logging service, against "
            "two libdlt messages of the same texts and arguments", DLT,
            dlt.med("dlt/records", "lib_p50_us"), dlt.med("dlt/records", "bare_p50_us"), "us",
            spread(dlt.ratios("dlt/records", "lib_p50_us", "bare_p50_us")), "measured")
        row("Send path: kbt_SetDevName, call to frame queued, against nn_send of the same frame",
            DLT, dlt.med("send/SetDevName", "lib_p50_us"), dlt.med("send/SetDevName", "bare_p50_us"),
            "us", spread(dlt.ratios("send/SetDevName", "lib_p50_us", "bare_p50_us")), "measured")
        row("Dispatch: 150 152-byte GetDevNameRsp waiting, drained and called back, against "
            "nn_recv", DLT, dlt.med("dispatch/GetDevNameRsp152", "lib_per_s"),
            dlt.med("dispatch/GetDevNameRsp152", "bare_per_s"), "k/s",
            spread(dlt.ratios("dispatch/GetDevNameRsp152", "lib_per_s", "bare_per_s")),
            "measured")
    else:
        rows.append(("DLT backend", DLT, "not measured (libdlt or dlt-daemon missing)", "—", "—",
                     "measured", "—", "—"))

    # ---- The floor ----
    row("Floor: bare nanomsg round trip (148 → 24 bytes) against a Unix-socket round trip of "
        "the same sizes to the same process", DEFAULT, m.med("floor/roundtrip", "bare_p50_us"),
        m.med("floor/roundtrip", "unix_p50_us"), "us",
        spread(m.ratios("floor/roundtrip", "bare_p50_us", "unix_p50_us")), "measured")

    # A second run's ratios (bench/run --twice), for the reproduction columns;
    # with KBT_REPORT_SPREADS_OUT set this run only writes its own and stops.
    spreads_out = os.environ.get("KBT_REPORT_SPREADS_OUT")
    if spreads_out:
        with open(spreads_out, "w") as o:
            json.dump([[f, c, v] for (f, c), v in spreads.items()], o)
        return
    second, instr2 = {}, {}
    if len(sys.argv) > 4:
        with open(sys.argv[4] + ".spreads.json") as f:
            second = {(fig, c): v for fig, c, v in json.load(f)}
        instr2 = load_instr(sys.argv[4] + "-instr.txt")

    def reproduced(key, ratio_text):
        a, b = spreads.get(key), second.get(key)
        if not a or not b:
            return "—", "—"
        suffix = "× faster" if "faster" in ratio_text else "×"
        return fratio(b, suffix), "yes" if a[1] <= b[0] <= a[2] else "**no**"

    # ---- Write the page ----
    out = []
    w = out.append
    w("# Performance")
    w("")
    w("Written by `bench/run` from one run of `bench/kbt_bench` (Release build, inside "
      "`tests/sandbox.sh`); do not edit by hand, run it again. The library and its limit are "
      "measured in the same run, on the same machine, against the same peer process, and "
      "wherever possible alternately within one benchmark, so that drift of the machine does "
      "not show up as a difference between them. A ratio is taken within each repetition; the "
      "table gives its median over the repetitions and, in brackets, its range from the lowest "
      "to the highest repetition. Absolute times vary from machine to machine and from run to "
      "run; the ratios are the figures.")
    w("")
    w("Configuration column: **default** is the library as it ships: every record that passes "
      "the context's default level 4 (information) is formatted and written on standard error, "
      "here to /dev/null. **sink** has every record formatted and handed to a sink that drops "
      "it (`kdlt_SetSink`), with `KDLT_STDERR=0`. **above level** runs with `KDLT_LEVEL=3`, so "
      "the information records of each request and message are above the level and never "
      "formatted (warnings and errors would still be). The armhf column, when present, is the "
      "default configuration's ratio from the armhf build under qemu-user on this machine: a "
      "hint only, since emulation changes what is expensive.")
    w("")
    w("## Machine")
    w("")
    for k, v in machine:
        w(f"- {k}: {v}")
    w("")
    w("## Figures")
    w("")
    if second:
        w("The last two columns are the ratio of a second run of the same passes, made right "
          "after the first (`bench/run --twice`), and whether its median lies within the first "
          "run's range.")
        w("")
        w("| Figure | Configuration | Library | Limit | Ratio (range) | Goal | Met | armhf (qemu, hint) "
          "| Second run | Within the range |")
        w("|---|---|---|---|---|---|---|---|---|---|")
    else:
        w("| Figure | Configuration | Library | Limit | Ratio (range) | Goal | Met | armhf (qemu, hint) |")
        w("|---|---|---|---|---|---|---|---|")
    for r in rows:
        cells = list(r) + (list(reproduced((r[0], r[1]), r[4])) if second else [])
        w("| " + " | ".join(cells) + " |")
    w("")

    w("## Where the time goes")
    w("")
    w("### Instructions per operation")
    w("")
    # The machine's own counts (perf_event_open), where it gave them: every
    # paired benchmark's contenders, user and kernel apart.
    hw = []
    for cfg, r in by_cfg.items():
        for name in sorted(r.reps):
            keys = sorted({k for b in r.reps[name] for k in b if k.endswith("_uinstr")})
            for k in keys:
                who = k[:-len("_uinstr")]
                u = spread(r.vals(name, k))
                kk = spread(r.vals(name, who + "_kinstr")) if any(
                    who + "_kinstr" in b for b in r.reps[name]) else None
                hw.append((name, cfg, who, u, kk))
    if hw:
        w("Counted by the machine (`perf_event_open`, the calling thread's retired "
          "instructions per operation, user and kernel apart; median over the repetitions and "
          "range), for every paired benchmark of the timed passes:")
        w("")
        w("| Benchmark | Configuration | Contender | User | Kernel |")
        w("|---|---|---|---|---|")
        for name, cfg, who, u, kk in hw:
            w(f"| {name} | {cfg} | {who} | {u[0]:.0f} ({u[1]:.0f}–{u[2]:.0f}) | "
              + (f"{kk[0]:.0f} ({kk[1]:.0f}–{kk[2]:.0f})" if kk else "not allowed") + " |")
        w("")
    else:
        w("The machine's counters gave no counts in this run (`perf_event_open`: "
          + next((v for k, v in machine if k == "Instruction counter"), "not tried") + ").")
        w("")
    if not instr:
        w("No instruction counts in this run (valgrind missing).")
        w("")
    else:
        w("Counted by `bench/instr` under callgrind: the calling thread's user instructions "
          "with collection on around the measured calls only (`kbt_bench --instr PATH "
          "ROUNDS`), for 10, 20 and 30 rounds; per operation is the difference of two counts "
          "over the operations between them, so set-up cancels, and the two differences are "
          "the two repetitions (one figure where they agree). Callgrind sees user code "
          "only; the kernel's instructions are counted only where the machine's counters are "
          "there (the table above). A send round is 16 calls, a dispatch round 150 "
          "answers waiting (152-byte GetDevNameRsp), drained with collection on. One record is "
          "`bench/kdlt_cost` (1000, 2000 and 3000 records, the whole program). Annotated "
          "profiles of the library's send and dispatch paths (records above the level) are "
          "kept in `docs/perf/`.")
        w("")
        w("| Path | Configuration | lib | sendmsg | queue | bare |")
        w("|---|---|---|---|---|---|")
        for kind, label, conts in (("send", "Send: kbt_SetDevName", ("lib", "sendmsg", "queue", "bare")),
                                   ("spp", "Send: kbt_SppSend 3072 bytes", ("lib", None, "queue", "bare")),
                                   ("dispatch", "Dispatch, per 152-byte GetDevNameRsp",
                                    ("lib", None, "queue", "bare")),
                                   ("dispatch24", "Dispatch, per 24-byte SetDevNameRsp",
                                    ("lib", None, "queue", "bare"))):
            for cfg, key in ((DEFAULT, "default"), (SINK, "sink"), (ABOVE, "above"),
                             ("records called, no output takes them (the early return)",
                              "called")):
                if not ins(key, f"{kind}/lib"):
                    continue
                cells = [irange(ins(key, f"{kind}/{c}")) if c and ins(key, f"{kind}/{c}") else "—"
                         for c in conts]
                w(f"| {label} | {cfg} | " + " | ".join(cells) + " |")
        w("")
        w("| One record (`bench/kdlt_cost`) | Instructions | Beyond the early return |")
        w("|---|---|---|")
        for key, label in (("record-above", "above the level: the early return"),
                           ("record-sink", "formatted into a sink"),
                           ("record-stderr", "formatted, standard-error line to /dev/null")):
            for text, tl in (("2", "\"SetDevName,Hdl=0x%x,Name=%s,Ctx=0x%x\""),
                             ("0", "\"Recv MsgData,PathLose=%d,Id=%d\"")):
                v = ins(key, f"record/{text}")
                b = share(v, ins("record-above", f"record/{text}"))
                w(f"| {tl}, {label} | {irange(v) if v else 'n/a'} | "
                  f"{irange(b) if b and key != 'record-above' else '—'} |")
        w("")
        if instr2:
            same = sum(1 for k, v in instr.items()
                       if k in instr2 and [round(x) for x in v] == [round(x) for x in instr2[k]])
            w(f"The second run (`bench/run --twice`) counted the same per-operation figures, to "
              f"the instruction, on {same} of these {len(instr)} lines"
              + ("." if same == len(instr) else "; the others differ by the few instructions "
                 "of waits whose number of turns varies (the bare nanomsg rows above all)."))
            w("")
        w("The library's own share, over the transport alone, measured in the same run, "
          "against its budget (in every repetition):")
        w("")
        w("| Library's own code | Measured | Budget | Met |")
        w("|---|---|---|---|")

        def budget(label, v, limit):
            met = "n/a" if v is None else ("yes" if max(v) <= limit else "**no**")
            w(f"| {label} | {irange(v) if v else 'n/a'} | ≤ {limit} | {met} |")

        budget("Send path, records above the level: kbt_SetDevName over the queue (lib − queue)",
               share(ins("above", "send/lib"), ins("above", "send/queue")), 350)
        rs_ = share(ins("sink", "send/lib"), ins("called", "send/lib"))
        budget("One record formatted into a sink, on the send path, beyond the early return "
               "((sink − called) / 2 records)", [x / 2 for x in rs_] if rs_ else None, 200)
        budget("One record formatted into a sink (kdlt_cost, beyond the early return)",
               share(ins("record-sink", "record/2"), ins("record-above", "record/2")), 200)
        rd_ = share(ins("default", "send/lib"), ins("called", "send/lib"))
        budget("One record with its standard-error line, on the send path, beyond the early "
               "return ((default − called) / 2, the two lines in one write())",
               [x / 2 for x in rd_] if rd_ else None, 350)
        budget("One record with its standard-error line (kdlt_cost, beyond the early return)",
               share(ins("record-stderr", "record/2"), ins("record-above", "record/2")), 350)
        # kbt_SppSend has no budget of its own: its row is there to show what
        # the one copy of a 3072-byte block adds to the send path.
        sp = share(ins("above", "spp/lib"), ins("above", "spp/queue"))
        w("| Send path, records above the level: kbt_SppSend of 3072 bytes over the queue "
          f"(lib − queue) | {irange(sp) if sp else 'n/a'} | none of its own: the path of "
          "kbt_SetDevName with the 3072-byte block copied once into its payload | — |")
        budget("Dispatch per message, records above the level: the library over its queue "
               "(lib − queue)", share(ins("above", "dispatch/lib"), ins("above", "dispatch/queue")),
               150)
        budget("Dispatch per 24-byte message, records above the level: the library over its "
               "queue (lib − queue)",
               share(ins("above", "dispatch24/lib"), ins("above", "dispatch24/queue")), 150)
        # The client's channel reads no connection statistic, so this budget
        # (set for a queue that read nanomsg's) no longer applies; the figure
        # stays on the page.
        qb = share(ins("above", "dispatch/queue"), ins("above", "dispatch/bare"))
        w("| Dispatch per message: the queue over bare nanomsg (queue − bare) | "
          f"{irange(qb) if qb else 'n/a'} | ≤ 180, unless the client's channel reads no "
          "statistic | not applicable: it reads none (its own socket tells a loss) |")
        budget("One record of a received message formatted into a sink, beyond the early "
               "return (dispatch sink − called)",
               share(ins("sink", "dispatch/lib"), ins("called", "dispatch/lib")), 200)
        w("")
        whole_s = share(ins("sink", "send/lib"), ins("above", "send/lib"))
        whole_d = share(ins("default", "send/lib"), ins("above", "send/lib"))
        whole_r = share(ins("sink", "dispatch/lib"), ins("above", "dispatch/lib"))
        if whole_s and whole_d and whole_r:
            w("The records' budgets count, as they were set, what a record costs beyond the early "
              "return of a record that no output takes. With the records above the level the "
              "library does not call the logging service at all (`kdlt_PassLevel`), so a whole "
              "record, call and level test included, costs against that configuration: "
              f"{irange([x / 2 for x in whole_s])} into a sink and "
              f"{irange([x / 2 for x in whole_d])} with its standard-error line on the send path, "
              f"{irange(whole_r)} for a received message into a sink.")
            w("")
        w("The send path's queue over bare nanomsg (the transport header and the link state) "
          "is " + (irange(share(ins("above", "send/queue"), ins("above", "send/bare")))
                   if ins("above", "send/queue") else "n/a") +
          " instructions per request; it is the transport's, not measured against a budget.")
        w("")

    w("### Records")
    w("")
    rec = {cfg: r.med("send/SetDevName/records", "time_ns") for cfg, r in by_cfg.items()}
    w("Every request writes two information records (its own, such as "
      "\"SetDevName,Hdl=0x%x,Name=%s,Ctx=0x%x\", and \"Req Send Done,Id=%d,Type=%d\" from "
      "kbt_SendMsg), and every message received writes one. The context's level is 4, so "
      "they pass and are formatted and written in the default configuration; on the terminal "
      "they go to DLT at level 4 as well. The logging service publishes the most verbose "
      "level at which any record can pass (`kdlt_PassLevel`, one byte), and the library's "
      "record macros test it before they call: a record above every level costs a load, a "
      "comparison and a branch in the caller, and its arguments are not even evaluated. "
      "A call of `kdlt_Log` itself tests the record's context and level first, so a record "
      f"above them is never formatted; that call costs {above_rec} instructions (the variadic "
      "call, the context's level and the return: the instruction table). "
      "A record that passes is formatted by the "
      "service's own formatter (`platform/posix/kdlt_format.cpp`, the conversions the record "
      "texts use, no vsnprintf) straight behind its line prefix in one stack buffer; the sink "
      "and the DLT backend get the text from that buffer, and standard error gets the whole "
      "line, control characters of the text escaped. A request holds the lines of its "
      "records (kbt_SendMsg's and its own) and writes them with one write() when it returns "
      "(`kdlt_HoldBegin`, docs/logging.md); no lock is held meanwhile. A record outside a "
      "request, such as the one of each message received, is one write() of its own.")
    w("")
    w("| The two records of one kbt_SetDevName (`send/SetDevName/records`) | Time |")
    w("|---|---|")
    for cfg, label in ((DEFAULT, "default: formatted and written to /dev/null (one write() for both)"),
                       (SINK, "sink: formatted and handed to the sink"),
                       (ABOVE, "above level: dropped before formatting")):
        w(f"| {label} | {fmt(rec[cfg], 'ns')} |")
    w("")

    rs = {cfg: spread(r.ratios("send/SetDevName", "lib_p50_us", "bare_p50_us"))
          for cfg, r in by_cfg.items()}
    rd = {cfg: spread(r.ratios("dispatch/GetDevNameRsp152", "lib_per_s", "bare_per_s"))
          for cfg, r in by_cfg.items()}
    if all(rs.values()) and all(rd.values()):
        w(f"With the records above the level, kbt_SetDevName is {rs[ABOVE][0]:.2f}× a bare send "
          f"and dispatch {rd[ABOVE][0]:.2f}× bare receiving; each record then costs only the "
          "test of the level byte. Formatted into a sink, the two records of a request add "
          f"{rs[SINK][0] - rs[ABOVE][0]:.2f}× ({rs[SINK][0]:.2f}× in all) and the one record of "
          f"a message takes dispatch to {rd[SINK][0]:.2f}×; each record costs more on the send "
          "path than in the loop above, because it runs with the cache and branch state that "
          "the system calls around it leave. Written on standard error, the two records of a "
          "request add one write() system call, which takes the send path to "
          f"{rs[DEFAULT][0]:.2f}×, and the record of each message one write() of its own, "
          f"which takes dispatch to {rd[DEFAULT][0]:.2f}× on this machine.")
        w("")
    if dlt.present():
        w("In the DLT build each record is also one libdlt message (`dlt_user_log_write_start`, "
          "file, function, line and text as four verbose arguments, "
          "`dlt_user_log_write_finish`), which libdlt writes to the daemon's FIFO with one "
          "write() of its own. The DLT rows compare the service's two records of a "
          "kbt_SetDevName with the same two messages written with libdlt directly (texts "
          "already made): the difference is the level test, the formatting and the sink test; "
          "the rest is libdlt's. The daemon runs in the sandbox with its own FIFO folder; "
          "no client is connected to it, so it keeps the messages in its ring buffer.")
        w("")

    w("### Request send path")
    w("")
    w("The limit is `nn_send` of the same frame, built once, on an NN_PAIR socket connected over "
      "ipc to the peer, which drains. Two more contenders run alternately with the library and "
      "the limit: `sendmsg` is `kbt_SendMsg` (framing, its record \"Req Send Done\" and the "
      "queue send, in place as the library's requests go) with a payload built once, and "
      "`queue` is `PipeQ_SendInPlace` of the finished frame. The peer drains these requests "
      "while they are timed; in the settle step after each burst it answers those of the "
      "library's handle, so that the handle's table of requests in flight holds no more than a "
      "terminal's whose service answers, for this row and every one after it. The differences split the library's figure (medians over the repetitions):")
    w("")
    split_table(
        w, by_cfg, "send/SetDevName", "Part", "kbt_SetDevName",
        (("request function: argument tests, payload, lock, its own record", "lib", "sendmsg"),
         ("kbt_SendMsg: the header in front of the payload and the record \"Req Send Done\"",
          "sendmsg", "queue"),
         ("message queue's client (transport header, nanomsg's framing on its own socket, "
          "send turn, link state)", "queue", "bare")),
        "bare nanomsg send (the limit)", 1, "us")
    w("")
    w("kbt_SppSend copies its 3072 bytes once, into its payload on the caller's stack, which "
      "has room in front of it; kbt_SendMsg writes the 12-byte header into that room and the "
      "queue's channel its framing in front of the header (`PipeQ_SendInPlace`), and the whole "
      "message goes to one send(), where the kernel copies it into the socket. With one "
      "buffer instead of a vector of three parts, the kernel neither copies nor checks a "
      "vector, and copies one block.")
    w("")
    w("### Round trip, dispatch and throughput")
    w("")
    w("The round trip of the library is the request, the peer's answer and the callback on the "
      "loop thread (`kbt_OnceLoop`); the limit is `nn_send` and a blocking `nn_recv` of the "
      "same sizes between the same two processes. On the limit's side a round trip has two "
      "thread hand-overs, one in each process: nanomsg 1.1.5 writes in the sending thread, and "
      "receives on its worker thread, which hands the message over to the caller. The "
      "library's client reads and writes its own socket on the calling thread, so its side "
      "has no hand-over at all.")
    w("")
    w("Dispatch is receiver-bound: before the clock starts, the peer has sent 150 answers (one "
      "contiguous `nn_send` each, with the transport header on the library's channel), has "
      "said so on its standard output, and 2 ms have passed for them to reach this process; "
      "the figure is the rate at which they are drained and called back (library) or received "
      "with blocking `nn_recv` (limit). Each message received writes one information record, "
      "so the default configuration adds one write() per message. SPP throughput: 500 blocks "
      "back to back, then a ping whose answer shows that the peer has taken the last block. Both "
      "sides run at the rate at which the peer takes the blocks, which moves with where the "
      "scheduler puts the peer and the sender: this row's range over the repetitions is wide "
      f"({spp_range}), and whether its median reaches a goal near 0.9× changes from run to "
      "run.")
    w("")
    w("A third contender, `queue`, drains the same answers on the library's channel with "
      "`PipeQ_RecvItem` in a loop: the message queue service alone, without the loop turn "
      "(`kbt_OnceLoop`, epoll), the records and the dispatcher. Each contender's answers are "
      "asked for just before its own drain, so no contender takes another's. The differences "
      "split the time per message of the 152-byte answers (medians over the repetitions):")
    w("")
    split_table(
        w, by_cfg, "dispatch/GetDevNameRsp152", "Part, per message", "GetDevNameRsp",
        (("loop turn, the record \"Recv MsgData\", dispatch and the callback", "lib", "queue"),
         ("message queue's client (nanomsg's framing read in batches from its own socket, "
          "transport header, sequence check, the copy into the caller's buffer)", "queue",
          "bare")),
        "bare nanomsg receive (the limit)", 1e3 / 150, "ns")  # a drain's p50 (µs) per message
    w("")
    w("### The floor")
    w("")
    fl_bare = m.med("floor/roundtrip", "bare_p50_us")
    fl_unix = m.med("floor/roundtrip", "unix_p50_us")
    w(f"A bare nanomsg round trip took {fmt(fl_bare, 'us')} here, a round trip of the same sizes "
      f"over a Unix SEQPACKET socket to the same peer process, on the same event loop, "
      f"{fmt(fl_unix, 'us')}. The difference is nanomsg's design: nanomsg 1.1.5 writes a "
      "message in the sending thread (a worker takes over only when the socket is full); "
      "on the receiving side its worker reads it and wakes the application thread through "
      "an eventfd. A nanomsg round trip thus makes two thread hand-overs, one on each "
      "receiving side, and more system calls than the Unix socket's two wake-ups. The "
      "service's side of the library's transport is nanomsg, and every row's limit is bare "
      "nanomsg between the same two processes; the client's side is a Unix socket of its own "
      "(`transport.md`), which is why its round trip comes in below nanomsg's.")
    w("")
    w("### Heap allocations")
    w("")
    w("Counted for the whole process, nanomsg's worker threads included, by replacing malloc "
      "and its relatives in the benchmark binary (`bench/alloc_count.cpp`). One `nn_send` of "
      "any of these frames and one `nn_recv` of a message of more than 32 bytes each allocate "
      "once inside nanomsg (a shorter one fits in the message's own inline space). The library's side has no nanomsg in it (its client speaks "
      "nanomsg's framing on a socket of its own) and allocates nothing on these paths.")
    w("")
    w("### GBK to UTF-8")
    w("")
    w("All contenders run in turn within every iteration of one benchmark (the name 1000 times "
      "per timed batch, the text once), and must give the same bytes as Gb2312ToUtf8 (checked "
      "before timing): glibc iconv (\"GBK\" to \"UTF-8\") opened once and per call, ICU's code "
      "page 936 converter, the plain loop over the library's own table (no checks at all), and "
      "the same loop with the checks a converter needs (lead and trail byte in range, trail "
      "present, mapped character, room in the destination). The 1 MiB text goes in chunks of "
      "at most 255 bytes, each zero-terminated and none splitting a character (Gb2312ToUtf8 "
      "refuses sources of 512 bytes or more).")
    w("")
    w("| Contender | 20-byte name | 1 MiB in chunks |")
    w("|---|---|---|")
    g, t = gbk["name20"], gbk["text1MiB"]
    for k, label in (("lib", "Gb2312ToUtf8"), ("plain", "plain table loop"),
                     ("checked", "table loop with checks"), ("iconv_cached", "iconv, opened once"),
                     ("iconv_per_call", "iconv, opened per call"), ("icu", "ICU ucnv"),
                     ("is_utf8", "IsUtf8 alone")):
        w(f"| {label} | {fmt(g[k], 'ns')} | {fmt(t[k], 'us')} |")
    w("")
    w("Gb2312ToUtf8 decides whether a text is already UTF-8 in the same pass as it converts. "
      "ASCII (four bytes at a time) and mapped pairs go through without a check per character "
      "when the destination holds the worst case (twice the source and two bytes), the rest one "
      "character at a time with exact checks. It also stops at the source's terminator rather "
      "than testing the source's end per character, and writes a three-byte character with one "
      "four-byte store on a little-endian machine, so it can come in under the checked loop and "
      "the plain loop.")
    w("")
    w("### File push")
    w("")
    w("`kbt_FtpPutData` against `open(O_CREAT|O_EXCL)`, `write()` and `close()` of the same "
      "bytes to a new file in the same share directory followed by `nn_send` of an FtpPushReq "
      "frame of the same size (1044 bytes) on the bare socket: what a push must do. The file "
      "of the previous iteration is removed outside the timed part on both sides. The share "
      "directory is made by the first push of the process and made again only by a push that "
      "finds it missing; the staging write itself finds an entry already at the path. The "
      "pushes run twice: with the share directory on tmpfs (/tmp/share/ inside the sandbox) "
      "and on the disk (a folder under /var/tmp, TL.INI pointing there). The peak memory "
      "growth is measured in a fresh child process: the caller's buffer is allocated and "
      "touched, the peak resident size is reset (/proc/self/clear_refs), and the peak after "
      "one push is compared with the resident size before it.")
    w("")
    w("### kbt_Open")
    w("")
    shells = {k: m.med(f"open/shell/{k}", "p50_us") for k in ("addr_echo", "sync", "killall")}
    w("kbt_Open runs no shell: it writes the address file into a private temporary file that "
      "is renamed over the fixed name, calls sync() and sends SIGTERM to brlinkd through /proc. "
      "Its first contender is what it used to run through system(): the address file "
      f"(\"echo 0A:5C:21:12:34:56  > /tmp/KRBT_BD_ADDR.INI\", {fmt(shells['addr_echo'], 'us')} "
      f"alone), \"sync\" ({fmt(shells['sync'], 'us')}) and \"killall brlinkd\" "
      f"({fmt(shells['killall'], 'us')}). The call, those commands through the shell, and the "
      "same three steps done directly (the address line written to a temporary file, fsync, "
      "rename over the fixed name; sync(); SIGTERM to every process named brlinkd found "
      "through /proc) run in rotating order, each after the same idle gap of 150 ms, so that "
      "neither the order nor what the machine writes back for sync meanwhile favours one of "
      "them. The hold time of HdlLock is watched from another thread during the call (the "
      "longest stretch the lock word was seen taken). After the call returns, the two 50 ms "
      "timers run on the loop thread and the open request goes out from the second; the last "
      "row is the time until the peer holds OpenBtReq.")
    w("")
    w("### Capture")
    w("")
    w("The same operations on the fixture's handle with its capture off and on "
      "(kbt_SetCapture into a file of the sandbox's /tmp, secrets redacted; capture is switched "
      "outside the clock, before a contender's turn). Off, the send path and the dispatcher "
      "test one process-wide word; on, each entry is two clock reads, the redaction test, a "
      "copy into a block on the stack and one write() under a process-wide mutex.")
    w("")
    w("| Operation | Capture off | Capture on | Added by capture |")
    w("|---|---|---|---|")
    for name, label, div in (("capture/send/SetDevName", "kbt_SetDevName send path", 1),
                             ("capture/send/SppSend3072", "kbt_SppSend of 3072 bytes", 1),
                             ("capture/dispatch/SetDevNameRsp24",
                              "dispatch of one SetDevNameRsp (150 waiting)", 150)):
        off, on = m.med(name, "off_p50_us"), m.med(name, "on_p50_us")
        if off and on:
            w(f"| {label} | {fmt(off / div, 'us')} | {fmt(on / div, 'us')} | "
              f"{fmt((on - off) / div, 'us')} |")
        else:
            w(f"| {label} | n/a | n/a | n/a |")
    w("")
    w("### The loop under a stream")
    w("")
    left = m.med("fairness/open_under_stream", "stream_left_p50")
    most = m.med("fairness/open_under_stream", "most_per_turn")
    w("The peer blasts 4000 SetDevNameRsp back to back at the handle, whose SetDevNameCb "
      "spends 50 µs on each, far longer in all than the open sequence's steps; kbt_Open starts "
      "as the stream arrives, before any of it is dispatched, and the loop runs turns that do "
      "not wait. A turn dispatches 32 answers, which outlast its 100 µs slice, and then runs "
      "the timers, so the "
      "sequence's last step (its last PortCtrlCb, with which OpenBtReq goes out) comes shortly "
      "after its 100 ms, while "
      f"{'n/a' if left is None else f'{left:.0f}'} answers of the stream are still to come; "
      f"no turn dispatched more than {'n/a' if most is None else f'{most:.0f}'}. A loop that "
      "drained the queue for as long as answers came would run the steps only after the whole "
      "stream, about 200 ms late, in one turn as long as the stream.")
    w("")
    w("### Scale")
    w("")
    w("Each client is a fresh process of `kbt_bench_peer` making SetDevName round trips on the "
      "same service; beside each row run as many bare clients (NN_PAIR sockets to bare "
      "addresses of the same service, the frame built once) at the same count, one after the "
      "other in each repetition. With several handles in one process the round trips go to the "
      "handles in turn; with several processes all clients run at once, so their round trips "
      "queue at the one service (itself one thread) and on the machine's cores, for the bare "
      "clients as for the library's.")
    w("")
    w("| Clients | Library round trip | Bare round trip | Library CPU per request | Bare CPU per request | Library resident memory | Requests/s library / bare |")
    w("|---|---|---|---|---|---|---|")
    for kind, counts, label in (("handles", (1, 8, 64), "handle(s), one process"),
                                ("procs", (1, 4, 16), "process(es), one handle each")):
        for n in counts:
            name = f"scale/{kind}/{n}"
            rps = ""
            if kind == "procs":
                a, b = m.med(name, "lib_req_per_s"), m.med(name, "bare_req_per_s")
                rps = f"{a:.0f} / {b:.0f}" if a and b else "n/a"
            w(f"| {n} {label} | {fmt(m.med(name, 'lib_rt_p50_us'), 'us')} | "
              f"{fmt(m.med(name, 'bare_rt_p50_us'), 'us')} | "
              f"{fmt(m.med(name, 'lib_cpu_us_per_req'), 'us')} | "
              f"{fmt(m.med(name, 'bare_cpu_us_per_req'), 'us')} | "
              f"{fmt(m.med(name, 'lib_rss_kib'), 'KiB')} | {rps or '—'} |")
    w("")
    w("## How to run")
    w("")
    w("`bench/run` builds the library and the benchmark in Release (build-bench), runs "
      "everything inside `tests/sandbox.sh` (the endpoint and TL.INI paths are fixed) and "
      "writes this page; `--reps N` sets the repetitions (default 7). `bench/run --armhf` "
      "builds the same harness for 32-bit ARM and runs a short pass under qemu, which this "
      "page takes as its armhf column when it is there. Benchmarks are never part of the test "
      "suite.")
    missing = sorted(set(main_runs.missing + sink.missing + above.missing + disk.missing +
                         dlt.missing))
    if missing:
        w("")
        w("Missing from this run: " + ", ".join(missing))
    text = "\n".join(out) + "\n"
    with open(out_path, "w") as o:
        o.write(text)
    print("\n".join(l for l in out if l.startswith("| ") and "|---" not in l))


if __name__ == "__main__":
    main()
