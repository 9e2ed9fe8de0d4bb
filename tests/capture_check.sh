#!/bin/sh
# Captures every kbtctl session of scripts/demo-scenario.sh against kbt-simd
# (KBT_CAPTURE, one file per session, the service restarted once in the
# middle), then checks what the capture promises:
#   1. tshark with the shipped dissector decodes every entry with the same
#      fields as kbtctl decode --json, for every message kind captured;
#   2. kbt-simd --replay of each file against the same commands gives the
#      same callbacks (kbtctl's output and exit code), and reports the
#      session as recorded;
#   3. a changed command sequence against the main session's file is flagged
#      (a field and a missing request), and the replay exits nonzero;
#   4. a capture made without the keep option (kbtctl --capture) redacts the
#      pairing fields.
#
# Usage: capture_check.sh KBT_SIMD KBTCTL DISSECTOR [EMULATOR...]
set -u
sim=$1
kbtctl=$2
lua=$3
shift 3
repo=$(cd "$(dirname "$0")/.." && pwd)
if [ "${KBT_SANDBOX:-0}" != 1 ]; then
    echo "capture_check: no private sandbox here; skipped" >&2
    exit 77
fi
for tool in tshark python3; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "capture_check: $tool is not installed (scripts/setup.sh installs it)" >&2
        exit 1
    fi
done
dir=/tmp/capture-check
rm -rf "$dir"
mkdir -p "$dir"
fail() {
    echo "capture_check: $*" >&2
    exit 1
}

# Waits until the file holds the text, or the process is gone.
wait_for() { # FILE TEXT PID
    i=0
    while ! grep -q "$2" "$1" 2>/dev/null; do
        i=$((i + 1))
        if [ "$i" -gt 400 ] || ! kill -0 "$3" 2>/dev/null; then
            cat "$1" >&2
            fail "no \"$2\" in $1"
        fi
        sleep 0.05
    done
}

# The simulator and kbtctl, through the emulator when there is one.
{
    echo '#!/bin/sh'
    printf 'exec'
    for word in "$@" "$sim"; do printf " '%s'" "$word"; done
    echo ' "$@"'
} >"$dir/simd"
{
    echo '#!/bin/sh'
    printf 'exec'
    for word in "$@" "$kbtctl"; do printf " '%s'" "$word"; done
    echo ' "$@"'
} >"$dir/kbtctl"
# The service that the scenario starts again after killing it takes half a
# second to come up, as a real one does: longer than kbtctl's 100 ms look at
# the link, so that kbtctl reports the outage in the live run every time.
printf '#!/bin/sh\nsleep 0.5\nexec "%s" "$@"\n' "$dir/simd" >"$dir/simd-restart"
chmod +x "$dir/simd" "$dir/kbtctl" "$dir/simd-restart"

# The client the scenario runs: session N of the scenario keeps its standard
# input, output and exit code. Each command goes on printing for 200 ms after
# its answer (--linger), so that a notification the service sends right
# behind an answer is printed before the next command's lines, in the live
# run and under the replay alike, whichever receive turn brings it. Live (CAPTURE_MODE=live) it captures into
# N.pcapng; in replay mode it runs against kbt-simd --replay N.pcapng and
# keeps that replay's report and exit code.
cat >"$dir/client" <<'EOF'
#!/bin/sh
dir=/tmp/capture-check
n=$(($(cat "$dir/count" 2>/dev/null || echo 0) + 1))
echo "$n" >"$dir/count"
if [ "$CAPTURE_MODE" = live ]; then
    tee "$dir/$n.in" |
        { KBT_CAPTURE=$dir/$n.pcapng "$dir/kbtctl" --linger 200 "$@"; echo $? >"$dir/$n.rc"; } |
        tee "$dir/$n.out"
    exit "$(cat "$dir/$n.rc")"
fi
if [ ! -f "$dir/$n.pcapng" ]; then
    "$dir/kbtctl" --linger 200 "$@"
    exit $?
fi
"$dir/simd" --replay "$dir/$n.pcapng" >"$dir/$n.replay" 2>&1 &
replay=$!
i=0
while ! grep -q 'listening on' "$dir/$n.replay"; do
    i=$((i + 1))
    [ "$i" -gt 400 ] && break
    kill -0 "$replay" 2>/dev/null || break
    sleep 0.05
done
{ "$dir/kbtctl" --linger 200 "$@"; echo $? >"$dir/$n.rrc"; } | tee "$dir/$n.rout"
# The replay ends by itself once the recorded session has been played.
i=0
while kill -0 "$replay" 2>/dev/null && [ "$i" -lt 200 ]; do
    i=$((i + 1))
    sleep 0.05
done
kill -TERM "$replay" 2>/dev/null
wait "$replay"
echo $? >"$dir/$n.replayrc"
exit "$(cat "$dir/$n.rrc")"
EOF
chmod +x "$dir/client"

# ---- live: the scenario against kbt-simd, restarted once by the scenario ----
log=$dir/sim.log
"$dir/simd" >"$log" 2>&1 &
echo $! >"$dir/sim.pid"
wait_for "$log" 'listening on' "$(cat "$dir/sim.pid")"
CAPTURE_MODE=live KBT_CAPTURE_KEEP_SECRETS=1 KBTCTL=$dir/client KBT_SIMD=$dir/simd-restart \
    KBT_SIMD_LOG=$log KBT_SIMD_PIDFILE=$dir/sim.pid \
    bash "$repo/scripts/demo-scenario.sh" </dev/null >"$dir/live.txt" 2>&1 ||
    { cat "$dir/live.txt" >&2; fail "the live scenario failed"; }
kill -TERM "$(cat "$dir/sim.pid")" 2>/dev/null
sessions=$(cat "$dir/count")
ls "$dir"/*.pcapng >/dev/null 2>&1 || fail "no capture file was written"
main=$(ls -S "$dir"/*.pcapng | head -n 1)
main=$(basename "$main" .pcapng)
"$dir/kbtctl" decode "$dir/$main.pcapng" >"$dir/main.decoded" || fail "kbtctl decode failed"
grep -q ' LinkLost ' "$dir/main.decoded" || fail "the main session recorded no link loss"
grep -q ' LineChange ' "$dir/main.decoded" || fail "the main session recorded no line change"
echo "capture_check: $sessions sessions, main session $main"

# ---- 1. tshark with the dissector against kbtctl decode --json ----
for f in "$dir"/*.pcapng; do
    "$dir/kbtctl" decode --json "$f" >"$f.json" || fail "kbtctl decode --json $f failed"
    capinfos "$f" >/dev/null || fail "capinfos cannot read $f"
done
python3 - "$dir" "$lua" <<'EOF' || fail "tshark and kbtctl decode disagree"
import glob, json, subprocess, sys

d, lua = sys.argv[1], sys.argv[2]
names = ["zero", "hdl", "ctx", "power", "reset", "answer", "addr", "flag", "devinfo", "index",
         "mode", "name", "datalen", "data", "remotedir", "remotename", "localdir", "localname",
         "ver1", "ver2", "value", "state", "result", "openmode", "block1", "block2", "block",
         "count", "records"]
cols = ["kbt.dir", "kbt.msg", "kbt.ev.name", "kbt.hdl", "kbt.linkgen", "kbt.pid", "kbt.mono_ns"]
cols += ["kbt.f." + n for n in names]
kinds = {}
bad = 0
for f in sorted(glob.glob(d + "/*.pcapng")):
    cmd = ["tshark", "-n", "-r", f, "-X", "lua_script:" + lua, "-T", "fields",
           "-E", "separator=\t", "-E", "occurrence=f"]
    for c in cols:
        cmd += ["-e", c]
    rows = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.splitlines()
    entries = [json.loads(l) for l in open(f + ".json")][1:]
    if len(rows) != len(entries):
        print(f"{f}: tshark shows {len(rows)} packets, kbtctl decode {len(entries)} entries")
        bad += 1
        continue
    for row, e in zip(rows, entries):
        v = dict(zip(cols, row.split("\t")))
        where = f"{f} entry {e['n']} {e['msg']}"
        def check(what, got, want):
            global bad
            if got != want:
                print(f"{where}: {what} is {got!r} in tshark, {want!r} in kbtctl decode")
                bad += 1
        check("dir", v["kbt.dir"], e["dir"])
        check("handle", int(v["kbt.hdl"], 0), e["handle"])
        check("linkgen", int(v["kbt.linkgen"]), e["linkgen"])
        check("pid", int(v["kbt.pid"]), e["pid"])
        check("mono_ns", int(v["kbt.mono_ns"]), e["mono_ns"])
        if e["dir"] == "event":
            check("event", v["kbt.ev.name"], e["msg"])
            kinds.setdefault("event " + e["msg"], 0)
            kinds["event " + e["msg"]] += 1
            continue
        check("msg", v["kbt.msg"], e["msg"])
        kinds.setdefault(e["dir"] + " " + e["msg"], 0)
        kinds[e["dir"] + " " + e["msg"]] += 1
        for n in names:
            key = "f_" + n
            got = v["kbt.f." + n]
            if key not in e:
                check(n, got, "")
                continue
            want = e[key]
            if isinstance(want, int):
                check(n, int(got, 0) if got else None, want)
            elif n in ("data", "block1", "block2", "block", "records"):
                check(n, bytes.fromhex(got.replace(":", "")), want.encode("utf-8"))
            else:
                check(n, got, want)
for k in sorted(kinds):
    print(f"  {k}: {kinds[k]}")
if bad:
    sys.exit(1)
EOF
# Every message kind of the protocol is among them, in both directions.
for req in CreatHdl DelHdl OpenBt CloseBt PairConfirm GetPairRecord DelPairRecord PairActive \
    SetDevName GetDevName SetScanMode GetScanMode SppStart SppStop SppSend FtpOpen FtpClose \
    FtpPush SppConnect; do
    grep -h '"dir":"sent"' "$dir"/*.json | grep -q "\"msg\":\"${req}Req\"" ||
        fail "the captured scenario has no ${req}Req"
done
for rsp in BtStateInd OpenBtRsp CloseBtRsp PairInfoInd PairStatusInd PairConfirmRsp \
    GetPairRecordRsp DelPairRecordRsp PairActiveRsp SetDevNameRsp GetDevNameRsp SetScanModeRsp \
    GetScanModeRsp SppStartRsp SppStopRsp SppSendRsp SppDataInd SppStateInd FtpStateInd \
    FtpOpenRsp FtpCloseRsp FtpPushRsp SppConnectRsp; do
    grep -h '"dir":"received"' "$dir"/*.json | grep -q "\"msg\":\"$rsp\"" ||
        fail "the captured scenario has no $rsp"
done
for ev in CaptureOn LinkLost LinkUp LineChange RequestRefused; do
    grep -h '"dir":"event"' "$dir"/*.json | grep -q "\"msg\":\"$ev\"" ||
        fail "the captured scenario has no $ev event"
done

# ---- 2. the same commands against the replay: the same callbacks ----
echo 0 >"$dir/count"
CAPTURE_MODE=replay KBTCTL=$dir/client bash "$repo/scripts/demo-scenario.sh" </dev/null \
    >"$dir/replayed.txt" 2>&1 || { cat "$dir/replayed.txt" >&2; fail "the replayed scenario failed"; }
status=0
# The callbacks' lines without the JSON form's timestamps (the clock of each
# run's own).
untimed() { sed 's/,"ts":[0-9.]*//' "$1"; }
for f in "$dir"/*.pcapng; do
    n=$(basename "$f" .pcapng)
    untimed "$dir/$n.out" >"$dir/$n.out.untimed"
    untimed "$dir/$n.rout" >"$dir/$n.rout.untimed"
    if ! cmp -s "$dir/$n.out.untimed" "$dir/$n.rout.untimed"; then
        echo "capture_check: session $n: the callbacks differ under the replay:" >&2
        diff "$dir/$n.out.untimed" "$dir/$n.rout.untimed" >&2
        status=1
    fi
    if [ "$(cat "$dir/$n.rc")" != "$(cat "$dir/$n.rrc")" ]; then
        echo "capture_check: session $n: exit $(cat "$dir/$n.rc") live, $(cat "$dir/$n.rrc") replayed" >&2
        status=1
    fi
    if [ "$(cat "$dir/$n.replayrc")" != 0 ] || ! grep -q 'divergences: as recorded' "$dir/$n.replay"; then
        echo "capture_check: session $n: the replay reported a divergence:" >&2
        cat "$dir/$n.replay" >&2
        status=1
    fi
done
[ "$status" = 0 ] || exit 1
grep -q 'the link is lost here' "$dir/$main.replay" || fail "the replay did not drop the link"

# ---- 3. a changed command sequence against the main session ----
sed -e 's/^name set "demo terminal"$/name set "changed terminal"/' -e '/^scan set 2$/d' \
    -e '/^# SPP/,$d' "$dir/$main.in" >"$dir/changed.in"
grep -q 'changed terminal' "$dir/changed.in" || fail "the main session has no name set to change"
"$dir/simd" --replay "$dir/$main.pcapng" >"$dir/changed.replay" 2>&1 &
replay=$!
wait_for "$dir/changed.replay" 'listening on' "$replay"
"$dir/kbtctl" --timeout 5 <"$dir/changed.in" >"$dir/changed.out" 2>&1
wait "$replay"
rc=$?
[ "$rc" = 1 ] || { cat "$dir/changed.replay" >&2; fail "the changed sequence: replay exit $rc, not 1"; }
for text in 'SetDevNameReq: field name "changed terminal", recorded "demo terminal"' \
    'request missing: SetScanModeReq' 'request missing: SppConnectReq'; do
    grep -qF "$text" "$dir/changed.replay" ||
        { cat "$dir/changed.replay" >&2; fail "the changed sequence: no \"$text\""; }
done

# ---- 4. by default the secrets are replaced ----
"$dir/simd" >"$dir/sim2.log" 2>&1 &
service=$!
wait_for "$dir/sim2.log" 'listening on' "$service"
printf 'open 7 8 0x345678\npair 00:1A:7D:DA:71:13 1\nconfirm 00:1A:7D:DA:71:13 1\nrecords\n' |
    "$dir/kbtctl" --capture "$dir/redacted.cap" --timeout 5 >/dev/null 2>&1
kill -TERM "$service"
wait "$service"
"$dir/kbtctl" --json decode "$dir/redacted.cap" >"$dir/redacted.json" || fail "decode failed"
python3 - "$dir/redacted.json" <<'EOF' || fail "the default capture kept a secret"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
assert lines[0]["secrets"] == "redacted", lines[0]
want = {("sent", "PairActiveReq"): "devinfo", ("sent", "PairConfirmReq"): "answer",
        ("received", "GetPairRecordRsp"): "records", ("received", "PairInfoInd"): "block1"}
seen = set()
for e in lines[1:]:
    k = (e.get("dir"), e.get("msg"))
    if k in want:
        field = want[k]
        assert field in e.get("redacted", []), e
        v = e["f_" + field]
        assert v == 0x2a2a2a2a if isinstance(v, int) else v == "*" * len(v), e
        seen.add(k)
missing = set(want) - seen
assert not missing, missing
EOF
echo "capture_check: all checks passed"
