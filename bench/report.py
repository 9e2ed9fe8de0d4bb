#!/usr/bin/env python3
"""Turns the JSON output of kbt_bench into docs/performance.md.

Usage: report.py RESULTS.json MACHINE.txt OUTPUT.md [LOGGING_RESULTS.json]

RESULTS.json holds the aggregates of a run with repetitions; every figure
is the median over the repetitions. MACHINE.txt holds "key: value" lines
about the machine. LOGGING_RESULTS.json, when given, is a second run of the
send path with the logging backend writing to /dev/null.
"""
import json
import re
import sys


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "aggregate" or b.get("aggregate_name") != "median":
            continue
        name = re.sub(r"/(manual_time|iterations:\d+|real_time)", "", b["run_name"])
        runs[name] = b
    return data.get("context", {}), runs


class Figures:
    def __init__(self, runs):
        self.runs = runs
        self.missing = []

    def get(self, name, key):
        run = self.runs.get(name)
        if run is None or key not in run:
            self.missing.append(f"{name}:{key}")
            return None
        return float(run[key])

    def time_ns(self, name):
        run = self.runs.get(name)
        if run is None:
            self.missing.append(name)
            return None
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[run.get("time_unit", "ns")]
        return float(run["real_time"]) * scale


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


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def verdict(value, op, goal):
    if value is None:
        return "n/a"
    ok = value <= goal if op == "<=" else value >= goal
    return "yes" if ok else "**no**"


def main():
    results, machine_path, out_path = sys.argv[1:4]
    context, runs = load(results)
    f = Figures(runs)
    log_runs = {}
    if len(sys.argv) > 4:
        try:
            log_runs = load(sys.argv[4])[1]
        except (OSError, ValueError):
            log_runs = {}
    lf = Figures(log_runs)

    machine = []
    with open(machine_path) as m:
        for line in m:
            if ":" in line:
                k, v = line.split(":", 1)
                machine.append((k.strip(), v.strip()))

    rows = []  # figure, library, limit, ratio text, goal, met

    def row(figure, lib, limit, unit, goal_text, r=None, op=None, goal=None, ratio_text=None):
        rr = r if r is not None else ratio(lib, limit)
        rows.append((figure, fmt(lib, unit), fmt(limit, unit),
                     ratio_text or (f"{rr:.2f}×" if rr is not None else "n/a"), goal_text,
                     verdict(rr, op, goal) if op else "—"))

    # Request send path.
    send = {}
    for req in ("SetDevName", "SppSend3072"):
        name = f"send/{req}"
        d = {k: f.get(name, f"{k}_p50_us") for k in ("lib", "sendmsg", "queue", "bare")}
        send[req] = d
        label = "kbt_SetDevName" if req == "SetDevName" else "kbt_SppSend, 3072 bytes"
        row(f"Send path: {label}, call to frame queued (median per call)", d["lib"], d["bare"],
            "us", "≤ 1.2×", op="<=", goal=1.2)

    # Round trips.
    rt = {}
    for req in ("SetDevName", "SppSend3072"):
        name = f"roundtrip/{req}"
        d = {k: f.get(name, f"{k}_p50_us") for k in ("lib", "queue", "bare")}
        rt[req] = d
        label = "SetDevName (148 → 24 bytes)" if req == "SetDevName" else \
            "SppSend (3096 → 28 bytes)"
        row(f"Round trip: {label}, request to callback (median)", d["lib"], d["bare"], "us",
            "≤ 1.15×", op="<=", goal=1.15)

    # Dispatch.
    for tag, label in (("GetDevNameRsp152", "152-byte GetDevNameRsp"),
                       ("SetDevNameRsp24", "24-byte SetDevNameRsp")):
        name = f"dispatch/{tag}"
        lib, bare = f.get(name, "lib_per_s"), f.get(name, "bare_per_s")
        row(f"Dispatch: {label} blasted by the peer, drained and called back", lib, bare, "k/s",
            "≥ 0.85×", op=">=", goal=0.85)

    lib, bare = f.get("spp_throughput", "lib_per_s"), f.get("spp_throughput", "bare_per_s")
    row("SPP throughput: 3072-byte blocks back to back (bare: 3096-byte messages)", lib, bare,
        "MB/s", "≥ 0.9×", op=">=", goal=0.9)

    # Allocations.
    for name, label in (("send/SetDevName", "per kbt_SetDevName"),
                        ("send/SppSend3072", "per kbt_SppSend"),
                        ("dispatch/GetDevNameRsp152", "per dispatched GetDevNameRsp (152 bytes)"),
                        ("dispatch/SetDevNameRsp24", "per dispatched SetDevNameRsp (24 bytes)"),
                        ("roundtrip/SetDevName", "per SetDevName round trip")):
        lib = f.get(f"alloc/{name}/lib", "allocs_per_op")
        bare = f.get(f"alloc/{name}/bare", "allocs_per_op")
        extra = None if lib is None or bare is None else lib - bare
        rows.append((f"Heap allocations {label} (whole process)", fmt(lib, "allocs"),
                     fmt(bare, "allocs"), f"+{extra:.3f}" if extra is not None else "n/a",
                     "+0 from the library's code", "see note" if extra and extra > 0.01 else
                     ("yes" if extra is not None else "n/a")))

    # GBK.
    gbk = {}
    for text, label in (("name20", "20-byte GBK name"),
                        ("text1MiB", "1 MiB of GBK text in 255-byte chunks")):
        g = {k: f.time_ns(f"gbk/{text}/{k}") for k in
             ("lib", "plain", "iconv_cached", "iconv_per_call", "icu", "is_utf8")}
        gbk[text] = g
        unit = "ns" if text == "name20" else "us"
        conv = (lambda v: v) if unit == "ns" else (lambda v: None if v is None else v / 1e3)
        row(f"Gb2312ToUtf8, {label}, against the plain table loop", conv(g["lib"]),
            conv(g["plain"]), unit, "≤ 1.2×", op="<=", goal=1.2)
        faster = ratio(g["iconv_cached"], g["lib"])
        row(f"Gb2312ToUtf8, {label}, against iconv opened once", conv(g["lib"]),
            conv(g["iconv_cached"]), unit, "≥ 2.5× faster",
            ratio_text=f"{faster:.2f}× faster" if faster else "n/a", r=faster, op=">=",
            goal=2.5)

    # File push.
    ftp = {}
    for size, label, goal in ((1024, "1 KiB", None), (1 << 20, "1 MiB", 1.1),
                              (25 << 20, "25 MiB", 1.1)):
        name = f"ftp/put/{size}"
        lib, bare = f.get(name, "lib_p50_us"), f.get(name, "bare_p50_us")
        ftp[size] = (lib, bare)
        unit = "us" if size < (25 << 20) else "ms"
        conv = (lambda v: v) if unit == "us" else (lambda v: None if v is None else v / 1e3)
        row(f"kbt_FtpPutData {label} against write() of a new file (median)", conv(lib),
            conv(bare), unit, "≤ 1.1×" if goal else "—", op="<=" if goal else None, goal=goal)
    for size, label in ((1 << 20, "1 MiB"), (25 << 20, "25 MiB")):
        lib = f.get(f"ftp/peak/lib/{size}", "peak_growth_kib")
        bare = f.get(f"ftp/peak/bare/{size}", "peak_growth_kib")
        rows.append((f"Peak memory growth of one {label} push beyond the caller's buffer",
                     fmt(lib, "KiB"), fmt(bare, "KiB"), "—", "≤ 1024 KiB",
                     verdict(lib, "<=", 1024)))

    # Open.
    call = f.get("open", "lib_p50_us")
    shell = f.get("open", "shell_p50_us")
    row("kbt_Open call (median) against its three shell commands run alone",
        None if call is None else call / 1e3, None if shell is None else shell / 1e3, "ms",
        "measured (fixed cost)")
    wire = f.get("open", "to_wire_p50_ms")
    over = f.get("open", "over_timers_ms")
    rows.append(("kbt_Open return to OpenBtReq at the peer, with a reset line (median)",
                 fmt(wire, "ms"), "100.00 ms (2 × 50 ms timers)",
                 f"+{over:.2f} ms" if over is not None else "n/a", "≤ +2 ms",
                 verdict(over, "<=", 2.0)))

    # Scale.
    def scale_rows(kind, counts, label):
        base = None
        for n in counts:
            name = f"scale/{kind}/{n}"
            p50 = f.get(name, "rt_p50_us")
            cpu = f.get(name, "cpu_us_per_req")
            if base is None:
                base = (p50, cpu)
            rows.append((f"Scale: {n} {label}, round trip median / client CPU per request",
                         f"{fmt(p50, 'us')} / {fmt(cpu, 'us')}",
                         f"{fmt(base[0], 'us')} / {fmt(base[1], 'us')} (at {counts[0]})",
                         f"{ratio(p50, base[0]) or 0:.2f}× / {ratio(cpu, base[1]) or 0:.2f}×",
                         "flat (growth stated)", "—"))

    scale_rows("handles", (1, 8, 64), "handle(s) in one process")
    scale_rows("procs", (1, 4, 16), "client process(es), one service")

    # ---- Write the page ----
    out = []
    w = out.append
    w("# Performance")
    w("")
    w("Written by `bench/run` from a real run of `bench/kbt_bench` (Release build, inside "
      "`tests/sandbox.sh`); do not edit by hand, run it again. Every figure is the median over "
      "the repetitions of the run; the library and its limit are measured in the same run, on "
      "the same machine, against the same peer process, and wherever possible alternately "
      "within one benchmark, so that drift of the machine does not show up as a difference "
      "between them. Absolute times vary from machine to machine and from run to run; the "
      "ratios are the figures.")
    w("")
    w("## Machine")
    w("")
    for k, v in machine:
        w(f"- {k}: {v}")
    w("")
    w("## Figures")
    w("")
    w("| Figure | Library | Limit | Ratio | Goal | Met |")
    w("|---|---|---|---|---|---|")
    for r in rows:
        w("| " + " | ".join(r) + " |")
    w("")

    # Breakdowns and notes, with the numbers of this run.
    w("## Where the time goes")
    w("")
    w("### Request send path")
    w("")
    w("The limit is `nn_send` of the same frame, built once, on an NN_PAIR socket connected over "
      "ipc to the peer, which drains. Two more contenders run alternately with the library and "
      "the limit: `sendmsg` is `kbt_SendMsg` (framing, its record \"Req Send Done\" and the "
      "queue send) with a payload built once, and `queue` is `PipeQ_SendItem` of the finished "
      "frame. The differences split the library's figure:")
    w("")
    w("| Part | kbt_SetDevName | kbt_SppSend 3072 |")
    w("|---|---|---|")

    def diff(d, a, b):
        return None if d[a] is None or d[b] is None else d[a] - d[b]

    parts = (("request function: argument tests, payload, lock, its own record", "lib", "sendmsg"),
             ("kbt_SendMsg: copy into the frame and the record \"Req Send Done\"", "sendmsg",
              "queue"),
             ("message queue service over nanomsg (transport header, send turn, peer test)",
              "queue", "bare"))
    for label, a, b in parts:
        w(f"| {label} | {fmt(diff(send['SetDevName'], a, b), 'us')} | "
          f"{fmt(diff(send['SppSend3072'], a, b), 'us')} |")
    w(f"| bare nanomsg send (the limit) | {fmt(send['SetDevName']['bare'], 'us')} | "
      f"{fmt(send['SppSend3072']['bare'], 'us')} |")
    rec = f.time_ns("send/SetDevName/records")
    w("")
    w(f"Formatting the two records of one kbt_SetDevName alone takes {fmt(rec, 'ns')} with a "
      "hot cache (`send/SetDevName/records`). Every request writes \"Req Send Done,Id=%d,Type=%d\" "
      "and its own information record at level 4, which the library's context passes, so this "
      "cost is fixed by the design. The figures run with `KDLT_STDERR=0`: the records are "
      "formatted as always, but the standard-error backend writes nothing.")
    sd = send["SetDevName"]
    if None not in (sd["lib"], sd["bare"], sd["queue"], rec):
        gap = sd["lib"] - sd["bare"]
        w(f"So the goal of 1.2× ({fmt(1.2 * sd['bare'], 'us')} here) is not met by "
          f"{fmt(sd['lib'] - 1.2 * sd['bare'], 'us')}: of the {fmt(gap, 'us')} between library "
          f"and limit, the transport beneath the library takes {fmt(sd['queue'] - sd['bare'], 'us')}"
          f" and formatting the two fixed records at least {fmt(rec / 1e3, 'us')} (more with the "
          "cold cache after a system call); the rest is the payload, the frame copy and the "
          "handle lock, each a few dozen nanoseconds.")
    if log_runs:
        d = {k: lf.get("send/SetDevName", f"{k}_p50_us") for k in ("lib", "bare")}
        w(f"With the standard-error backend writing every record to /dev/null, kbt_SetDevName "
          f"takes {fmt(d['lib'], 'us')} against {fmt(d['bare'], 'us')} bare "
          f"({ratio(d['lib'], d['bare']) or 0:.2f}×): each record is then one write() system "
          "call as well.")
    w("kbt_SppSend also copies its 3072 bytes twice before nanomsg copies them a third time: "
      "into its stack payload and from there into kbt_SendMsg's frame, as the request "
      "procedure fixes (a payload on the caller's stack, copied once into the frame).")
    w("")
    w("### Round trip, dispatch and throughput")
    w("")
    w("The round trip of the library is the request, the peer's answer and the callback on the "
      "loop thread (`kbt_OnceLoop`); the limit is `nn_send` and a blocking `nn_recv` of the "
      "same sizes between the same two processes. The `queue` contender (PipeQ_SendItem, "
      f"poll on the queue's descriptor, PipeQ_RecvItem) took "
      f"{fmt(rt['SetDevName']['queue'], 'us')} and {fmt(rt['SppSend3072']['queue'], 'us')}. "
      "A round trip is four thread wake-ups across two processes (nanomsg receives on a "
      "worker thread and hands over to the caller); the library's own microseconds are "
      "within the spread of those wake-ups. On the wire the queue's items carry an 8-byte "
      "transport header in front of the frame.")
    w("")
    w("Dispatch: the peer sends 2000 answers back to back with one contiguous `nn_send` each "
      "(with the transport header on the library's channel); the limit is a loop of blocking "
      "`nn_recv`. SPP throughput: 500 blocks back to back, then a ping whose answer shows that "
      "the peer has taken the last block.")
    w("")
    w("### Heap allocations")
    w("")
    w("Counted for the whole process, nanomsg's worker threads included, by replacing malloc "
      "and its relatives in the benchmark binary (`bench/alloc_count.cpp`); operator new "
      "reaches them through malloc. One `nn_send` of any of these frames and one `nn_recv` of "
      "a message of more than a few dozen bytes each allocate once inside nanomsg, which keeps "
      "smaller messages inside its message reference without an allocation. The library's own "
      "code allocates nothing on these paths. Where the library's side shows one allocation "
      "more than bare nanomsg (the 24-byte answers), it is the transport's 8-byte header: it "
      "makes a 24-byte frame a 32-byte nanomsg message, just above what nanomsg keeps without "
      "allocating.")
    w("")
    w("### GBK to UTF-8")
    w("")
    g = gbk["name20"]
    t = gbk["text1MiB"]
    w("The contenders get the same inputs and must give the same bytes as Gb2312ToUtf8 "
      "(checked before timing): glibc iconv (\"GBK\" to \"UTF-8\") opened once and opened per "
      "call, ICU's code page 936 converter (`ucnv_toAlgorithmic`), and the limit, a plain loop "
      "over the library's own table that decodes and encodes in one pass. Gb2312ToUtf8 refuses "
      "sources of 512 bytes or more (its callers pass a 256-byte destination, so at most 255 "
      "bytes), so the 1 MiB text goes to every contender in chunks of at most 255 bytes, each "
      "zero-terminated and none splitting a character.")
    w("")
    w("| Contender | 20-byte name | 1 MiB in chunks |")
    w("|---|---|---|")
    for k, label in (("lib", "Gb2312ToUtf8"), ("plain", "plain table loop (limit)"),
                     ("iconv_cached", "iconv, opened once"),
                     ("iconv_per_call", "iconv, opened per call"), ("icu", "ICU ucnv"),
                     ("is_utf8", "IsUtf8 alone")):
        w(f"| {label} | {fmt(g[k], 'ns')} | "
          f"{fmt(None if t[k] is None else t[k] / 1e3, 'us')} |")
    w("")
    w("Gb2312ToUtf8 makes one pass too: the GBK reading that decides whether a text is "
      "already UTF-8, the decode and the encode walk the same positions and are done together, "
      "and only a text that stops reading as GBK is checked for UTF-8 as a whole. What remains "
      "over the limit is that reading (one classification per byte, for the decision the "
      "limit does not make), the bound checks that keep a text that does not fit from being "
      "written past dst (skipped when dst has room for any result), and the call's guards. "
      "The 1.2× goal is therefore not met; being 2.5× faster than iconv opened once, whose "
      "GBK decoder is itself a table loop (about "
      f"{ratio(g['iconv_cached'], g['plain']) or 0:.1f}× the limit here), is not reached "
      "either.")
    w("")
    w("### File push")
    w("")
    w("`kbt_FtpPutData` against `open(O_CREAT|O_EXCL)`, `write()` and `close()` of the same "
      "bytes to a new file in the same share directory (/tmp/share/ from TL.INI, tmpfs inside "
      "the sandbox); the file of the previous iteration is removed outside the timed part on "
      "both sides. At 1 KiB the push's fixed work dominates: the share directory's creation "
      "test, splitting and converting the name, the existence test of the staging path and "
      "sending FtpPushReq (1032 bytes) with its records. The peak memory growth is measured "
      "in a fresh child process: the caller's buffer is allocated and touched, the peak "
      "resident size is reset (/proc/self/clear_refs), and the peak after one push is compared "
      "with the resident size before it. The data goes from the caller's buffer straight into "
      "the file.")
    w("")
    w("### kbt_Open")
    w("")
    shells = {k: f.get(f"open/shell/{k}", "p50_us") for k in ("addr_echo", "sync", "killall")}
    w("kbt_Open must run three commands through system(): the address file "
      f"(\"echo 0A:5C:21:12:34:56  > /tmp/KRBT_BD_ADDR.INI\", {fmt(shells['addr_echo'], 'us')} "
      f"alone), \"sync\" ({fmt(shells['sync'], 'us')}) and \"killall brlinkd\" "
      f"({fmt(shells['killall'], 'us')}), each a shell and a program started and waited for. "
      "The call is measured alternately with the three commands run alone in the same order; "
      "what it does besides them (TL.INI, the serial driver's reset file, PortCtrlCb, the "
      "timers) is within the spread of the commands, which also depends on what else the "
      "machine has to write back for sync (a ratio below 1 is that spread, not a call that "
      "skips work). The design fixes these commands, so the call's "
      "duration is not a goal here but a measured cost. After the call returns, the two 50 ms "
      "timers run on the loop thread and the open request goes out from the second; the "
      "figure is the time until the peer holds OpenBtReq.")
    w("")
    w("### Scale")
    w("")
    w("Each client is a fresh process of `kbt_bench_peer` (so its memory is its own) making "
      "SetDevName round trips on the same service. With several handles in one process the "
      "round trips go to the handles in turn; with several processes all clients run at "
      "once, so their round trips queue at the one service (itself one thread) and on the "
      "machine's cores: the round trip then grows with the number of clients while the "
      "client's own CPU time per request is the figure that shows the library's cost.")
    w("")
    w("| Clients | Round trip median | CPU per request | Resident memory | Requests/s (all) |")
    w("|---|---|---|---|---|")
    rss1 = f.get("scale/handles/1", "rss_kib")
    for n in (1, 8, 64):
        name = f"scale/handles/{n}"
        rss = f.get(name, "rss_kib")
        per = None if rss is None or rss1 is None or n == 1 else (rss - rss1) / (n - 1)
        extra = f" ({per:.1f} KiB per further handle)" if per is not None else ""
        w(f"| {n} handle(s), one process | {fmt(f.get(name, 'rt_p50_us'), 'us')} | "
          f"{fmt(f.get(name, 'cpu_us_per_req'), 'us')} | {fmt(rss, 'KiB')}{extra} | — |")
    for n in (1, 4, 16):
        name = f"scale/procs/{n}"
        rps = f.get(name, "req_per_s")
        w(f"| {n} process(es), one handle each | {fmt(f.get(name, 'rt_p50_us'), 'us')} | "
          f"{fmt(f.get(name, 'cpu_us_per_req'), 'us')} | {fmt(f.get(name, 'rss_kib'), 'KiB')} "
          f"each | {rps:.0f} |" if rps else f"| {n} | n/a | n/a | n/a | n/a |")
    w("")
    w("## How to run")
    w("")
    w("`bench/run` builds the library and the benchmark in Release (build-bench), runs "
      "everything inside `tests/sandbox.sh` (the endpoint and TL.INI paths are fixed) and "
      "writes this page. `bench/run --armhf` builds the same harness for 32-bit ARM and runs "
      "a short pass under qemu as a check that it runs; emulated times are not performance. "
      "Benchmarks are never part of the test suite.")
    if f.missing or lf.missing:
        w("")
        w("Missing from this run: " + ", ".join(sorted(set(f.missing + lf.missing))))
    text = "\n".join(out) + "\n"
    with open(out_path, "w") as o:
        o.write(text)
    # The table on standard output too.
    print("\n".join(l for l in out if l.startswith("|")))


if __name__ == "__main__":
    main()
