#!/bin/sh
# Runs examples/comeback.c the way a terminal boots: the example first, with
# no service; then kbt-simd; after two pushes the service is killed and
# started again, and the example must go on pushing after its comeback.
# Inside the test sandbox (tests/sandbox.sh), like run-example.sh.
#
# Usage: run-comeback.sh SIMULATOR EXAMPLE [EMULATOR...]
# Exits with the example's exit code, 77 (skipped) outside a sandbox.
set -u
sim=$1
example=$2
shift 2
if [ "${KBT_SANDBOX:-0}" != 1 ]; then
    echo "run-comeback: no private sandbox here; skipped" >&2
    exit 77
fi
mkdir -p /usrdata/appset/bin /tmp/share
printf 'port=/dev/ttyS1\nlocal_share_path=/tmp/share/\n' >/usrdata/appset/bin/TL.INI
out=/tmp/comeback.out
log=/tmp/kbt-simd.log

# Waits (bounded) until file $1 holds a line matching $2.
wait_line() {
    i=0
    while ! grep -q "$2" "$1" 2>/dev/null; do
        i=$((i + 1))
        if [ "$i" -gt 600 ]; then
            echo "run-comeback: no \"$2\" in $1 within 30 s:" >&2
            cat "$out" >&2
            return 1
        fi
        sleep 0.05
    done
}

start_service() {
    : >"$log"
    "$@" "$sim" >"$log" 2>&1 &
    service=$!
    wait_line "$log" 'listening on'
}

KDLT_STDERR=0 "$@" "$example" >"$out" 2>&1 &
client=$!
rc=1
if wait_line "$out" 'waiting for the service' && start_service "$@" &&
    wait_line "$out" '^pushed 2$'; then
    kill -KILL "$service"
    wait "$service" 2>/dev/null
    if wait_line "$out" 'link down' && start_service "$@"; then
        rc=0
        wait "$client" || rc=$?
        client=
    fi
fi
[ -n "$client" ] && kill -KILL "$client" 2>/dev/null
kill -TERM "$service" 2>/dev/null
wait 2>/dev/null
cat "$out"
if [ "$rc" != 0 ]; then
    echo "run-comeback: the example exited $rc; kbt-simd saw:" >&2
    cat "$log" >&2
fi
exit "$rc"
