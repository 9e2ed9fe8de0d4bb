#!/bin/bash
# Regenerates the figures section of docs/reliability.md from a fresh run:
#   - the stress, fault and hostile-input tests on a release build (counted
#     from their records and from the properties the tests report);
#   - the bounded fuzzing of fuzz/run (executions per target);
#   - scripts/sanitize.sh (tests run and sanitizer reports under each).
# Only the part between the "figures:begin" and "figures:end" markers of the
# document is replaced. Exits non-zero when any step failed; the figures are
# written all the same, with the failure shown.
#
# Usage: scripts/reliability-report.sh [--fuzz-seconds N] [--no-fuzz] [--no-sanitize]
# Build folder: KBT_BUILD_REL (default build-rel); the fuzz targets are
# built in <build folder>/fuzz. --no-sanitize takes the figures of the last
# sanitizer run from the summaries it left in its build folders.
set -uo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
rel=${KBT_BUILD_REL:-$repo/build-rel}
asan_dir=${KBT_BUILD_ASAN:-$repo/build-asan}
tsan_dir=${KBT_BUILD_TSAN:-$repo/build-tsan}
jobs=${KBT_JOBS:-$(nproc)}
fuzz_seconds=60
run_fuzz=1
run_sanitize=1
while [ $# -gt 0 ]; do
    case "$1" in
        --fuzz-seconds) fuzz_seconds=${2:?}; shift ;;
        --no-fuzz) run_fuzz=0 ;;
        --no-sanitize) run_sanitize=0 ;;
        *) echo "usage: $0 [--fuzz-seconds N] [--no-fuzz] [--no-sanitize]" >&2; exit 2 ;;
    esac
    shift
done

work=$rel/reliability
mkdir -p "$work"
rm -f "$work"/*.json "$work"/*.out "$work"/*.err "$work"/*.rc
status=0

echo "==== release build ($rel)"
if cmake -S "$repo" -B "$rel" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/configure.log" 2>&1 &&
    cmake --build "$rel" -j "$jobs" --target stress_test faults_test hostile_test \
        >"$work/build.log" 2>&1; then
    for name in stress faults hostile; do
        echo "==== ${name}_test"
        KBT_SANDBOX_KEEP="$rel" "$repo/tests/sandbox.sh" "$rel/tests/${name}_test" \
            --gtest_output="json:$work/$name.json" >"$work/$name.out" 2>"$work/$name.err"
        rc=$?
        echo "$rc" >"$work/$name.rc"
        [ "$rc" = 0 ] || status=1
        tail -n 3 "$work/$name.out"
    done
else
    echo "release build FAILED (see $work)" >&2
    status=1
fi

if [ "$run_fuzz" = 1 ]; then
    echo "==== fuzz/run ${fuzz_seconds}s per target"
    sh "$repo/fuzz/run" "$fuzz_seconds" "$rel/fuzz" >"$work/fuzz.out" 2>&1
    echo "$?" >"$work/fuzz.rc"
    [ "$(cat "$work/fuzz.rc")" = 0 ] || status=1
    cat "$work/fuzz.out"
fi

if [ "$run_sanitize" = 1 ]; then
    echo "==== scripts/sanitize.sh"
    KBT_BUILD_ASAN="$asan_dir" KBT_BUILD_TSAN="$tsan_dir" "$repo/scripts/sanitize.sh" \
        >"$work/sanitize.out" 2>&1
    echo "$?" >"$work/sanitize.rc"
    [ "$(cat "$work/sanitize.rc")" = 0 ] || status=1
    sed -n '/==== summary/,$p' "$work/sanitize.out"
fi

python3 - "$repo/docs/reliability.md" "$work" "$asan_dir" "$tsan_dir" "$fuzz_seconds" \
    "$run_fuzz" "$(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)" \
    "$(nproc)" "$(uname -m)" <<'PY' || status=1
import json, os, re, sys, datetime

doc, work, asan_dir, tsan_dir, fuzz_seconds, run_fuzz, commit, cpus, machine = sys.argv[1:]

def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return None

def suite(name):
    """Tests, failures and the properties of each test of one gtest run."""
    text = read(os.path.join(work, name + ".json"))
    if text is None:
        return None
    data = json.loads(text)
    props = {}
    for s in data.get("testsuites", []):
        for t in s.get("testsuite", []):
            full = s["name"] + "." + t["name"]
            props[full] = {k: v for k, v in t.items()
                           if k not in ("name", "file", "line", "status", "result", "timestamp",
                                        "time", "classname", "value_param", "type_param",
                                        "failures")}
    return data.get("tests", 0), data.get("failures", 0), props

def prop(props, part, key):
    for name, p in props.items():
        if part in name and key in p:
            return int(p[key])
    return None

rows = []
def row(what, value):
    rows.append("| %s | %s |" % (what, value))

def verdict(result):
    if result is None:
        return "not run"
    tests, failures, _ = result
    if failures:
        return "%d of %d tests FAILED" % (failures, tests)
    return "passed (%d test%s)" % (tests, "" if tests == 1 else "s")

# Stress test: counted from its own records on standard error.
stress = suite("stress")
err = read(os.path.join(work, "stress.err")) or ""
queued = len(re.findall(r"Req Send Done,Id=(?:13|14|15|19),", err))
recv = re.findall(r"Recv MsgData,PathLose=(\d+),Id=(\d+)", err)
answers = sum(1 for lose, i in recv if i in ("13", "14", "15", "19"))
max_lose = max((int(lose) for lose, _ in recv), default=0)
if stress is None:
    row("Stress test", "not run")
else:
    row("Stress test (3 handles, 9 threads, mixed requests)",
        "%d requests queued, %d answers dispatched, largest PathLose %d; every answer once "
        "and on its own handle: %s" % (queued, answers, max_lose, verdict(stress)))

faults = suite("faults")
if faults is None:
    row("Fault tests", "not run")
else:
    _, _, p = faults
    for case in ("Released", "Killed"):
        q = prop(p, "/" + case, "requests_queued")
        if q is None:
            continue
        row("Service %s while 4 threads on 2 handles send" % ("released" if case == "Released"
                                                               else "killed"),
            "%d requests queued, %d failed with their records, %d received in order without "
            "a gap, %d still on their way at the end, %d answered by the service, %s completed "
            "with BT_ERR_FAIL when the link was lost; slowest call %d ms"
            % (q, prop(p, "/" + case, "requests_failed"), prop(p, "/" + case, "received"),
               prop(p, "/" + case, "unconfirmed_at_end"), prop(p, "/" + case, "answers"),
               prop(p, "/" + case, "failed_on_loss"), prop(p, "/" + case, "slowest_call_ms")))
    m = prop(p, "PeerFasterThanTheCallbacksLosesNothingAndKeepsTheOrder", "messages")
    if m is not None:
        row("Peer faster than the callbacks",
            "%d messages of 3000 bytes in order, PathLose 0; %d sends refused by the full "
            "queue and repeated by the peer"
            % (m, prop(p, "PeerFasterThanTheCallbacksLosesNothingAndKeepsTheOrder",
                       "sends_refused_and_repeated")))
    n = prop(p, "PeerThatNeverReads", "queued_before_full")
    if n is not None:
        row("Peer that never reads",
            "%d requests of 3072 bytes queued before the queue was full; the next returned "
            "BT_ERR_FAIL after %d ms" % (n, prop(p, "PeerThatNeverReads", "failed_send_ms")))
    row("Fault tests", verdict(faults))

hostile = suite("hostile")
row("Hostile-input tests", verdict(hostile) if hostile else "not run")

if run_fuzz == "1":
    out = read(os.path.join(work, "fuzz.out")) or ""
    rc = (read(os.path.join(work, "fuzz.rc")) or "1").strip()
    target = None
    execs = []
    for line in out.splitlines():
        m = re.match(r"fuzz: (\w+) for", line)
        if m:
            target = m.group(1)
        m = re.match(r"stat::number_of_executed_units: (\d+)", line)
        if m and target:
            execs.append("%s %s" % (target, format(int(m.group(1)), ",")))
    row("Fuzzing, %s s per target (fuzz/run)" % fuzz_seconds,
        "%s executions; %s" % ("; ".join(execs) if execs else "no",
                               "no crash" if rc == "0" else "FAILED"))
else:
    row("Fuzzing", "not run")

def sanitizer(label, path):
    text = read(os.path.join(path, "sanitize-summary.txt"))
    if text is None:
        row(label, "not run")
        return
    s = dict(line.split("=", 1) for line in text.splitlines() if "=" in line)
    clean = s.get("failed") == "0" and s.get("findings") == "0"
    row(label, "%s of %s tests passed, %s sanitizer reports%s (commit %s, %s)"
        % (s.get("passed"), s.get("tests"), s.get("findings"), "" if clean else " - NOT CLEAN",
           s.get("commit"), s.get("date")))

sanitizer("AddressSanitizer and UndefinedBehaviorSanitizer, whole suite", asan_dir)
sanitizer("ThreadSanitizer, whole suite", tsan_dir)

figures = [
    "Last run: %s, commit %s, %s with %s processors."
    % (datetime.date.today().isoformat(), commit, machine, cpus),
    "",
    "| Run | Figures |",
    "|---|---|",
] + rows

text = read(doc)
begin, end = "<!-- figures:begin -->", "<!-- figures:end -->"
if text is None or begin not in text or end not in text:
    sys.exit("docs/reliability.md lacks the figures markers")
head, rest = text.split(begin, 1)
_, tail = rest.split(end, 1)
with open(doc, "w", encoding="utf-8") as f:
    f.write(head + begin + "\n" + "\n".join(figures) + "\n" + end + tail)
print("\n".join(figures))
PY

exit "$status"
