#!/bin/sh
# Runs scripts/demo-scenario.sh against a kbt-simd of its own inside the test
# sandbox and checks what the demo promises: every step succeeds, and the
# radio open resets the serial port that the demo's TL.INI names.
#
# Usage: demo_check.sh KBT_SIMD KBTCTL [EMULATOR...]
set -u
sim=$1
kbtctl=$2
shift 2
repo=$(cd "$(dirname "$0")/.." && pwd)
if [ "${KBT_SANDBOX:-0}" != 1 ]; then
    echo "demo_check: no private sandbox here; skipped" >&2
    exit 77
fi
log=/tmp/demo-sim.log
out=/tmp/demo.out
"$@" "$sim" >"$log" 2>&1 &
service=$!
i=0
while ! grep -q 'listening on' "$log"; do
    i=$((i + 1))
    if [ "$i" -gt 400 ] || ! kill -0 "$service" 2>/dev/null; then
        echo "demo_check: kbt-simd did not start:" >&2
        cat "$log" >&2
        exit 1
    fi
    sleep 0.05
done
# Under an emulator kbtctl is started through it.
wrapper=/tmp/demo-kbtctl
{
    echo '#!/bin/sh'
    printf 'exec'
    for word in "$@" "$kbtctl"; do printf " '%s'" "$word"; done
    echo ' "$@"'
} >"$wrapper"
chmod +x "$wrapper"
rc=0
KBTCTL=$wrapper bash "$repo/scripts/demo-scenario.sh" >"$out" 2>&1 || rc=$?
kill -TERM "$service"
wait "$service"
status=0
if [ "$rc" != 0 ]; then
    echo "demo_check: demo-scenario.sh exited $rc" >&2
    status=1
fi
if ! grep -q '^port=/dev/ttyS1$' /usrdata/appset/bin/TL.INI; then
    echo "demo_check: the demo's TL.INI does not name port=/dev/ttyS1:" >&2
    cat /usrdata/appset/bin/TL.INI >&2
    status=1
fi
if ! grep -q '^/sys/kernel/debug/kr_serial/ttyS1 holds: reset$' "$out"; then
    echo "demo_check: the demo does not show the serial reset" >&2
    status=1
fi
if [ "$status" != 0 ]; then
    cat "$out" >&2
fi
exit "$status"
