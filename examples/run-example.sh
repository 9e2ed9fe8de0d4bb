#!/bin/sh
# Runs one example client against a kbt-simd of its own, inside the test
# sandbox (tests/sandbox.sh): a private /tmp with the service endpoint, and a
# TL.INI that names a share directory and a serial port.
#
# Usage: run-example.sh SIMULATOR EXAMPLE [EMULATOR...]
# Exits with the example's exit code, 77 (skipped) outside a sandbox.
set -u
sim=$1
example=$2
shift 2
if [ "${KBT_SANDBOX:-0}" != 1 ]; then
    echo "run-example: no private sandbox here; skipped" >&2
    exit 77
fi
mkdir -p /usrdata/appset/bin /tmp/share
printf 'port=/dev/ttyS1\nlocal_share_path=/tmp/share/\n' >/usrdata/appset/bin/TL.INI
log=/tmp/kbt-simd.log
"$@" "$sim" >"$log" 2>&1 &
service=$!
# Bounded wait until the endpoint is bound.
i=0
while ! grep -q 'listening on' "$log"; do
    i=$((i + 1))
    if [ "$i" -gt 400 ] || ! kill -0 "$service" 2>/dev/null; then
        echo "run-example: kbt-simd did not start:" >&2
        cat "$log" >&2
        exit 1
    fi
    sleep 0.05
done
rc=0
KDLT_STDERR=0 "$@" "$example" || rc=$?
kill -TERM "$service"
wait "$service"
if [ "$rc" != 0 ]; then
    echo "run-example: $(basename "$example") exited $rc; kbt-simd saw:" >&2
    cat "$log" >&2
fi
exit "$rc"
