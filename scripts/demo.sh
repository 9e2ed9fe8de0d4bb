#!/bin/bash
# The demo: installs what the project needs, builds it, starts kbt-simd (the
# Bluetooth service simulator) on the service endpoint "ipc:///tmp/kbt_ipc",
# runs a kbtctl scenario that uses every capability of the library
# (scripts/demo-scenario.sh) and the C example client, then stops the
# simulator and shows what it saw.
#
# Both run inside tests/sandbox.sh, which gives them a private /tmp, so the
# endpoint of this machine (and a real service on it) is never touched.
# Where the sandbox cannot be had (not root, no user namespaces) the demo
# stops, unless KBT_DEMO_HOST_TMP=1 allows it to use this machine's /tmp.
#
# Usage: scripts/demo.sh [--no-setup]   (build folder: KBT_BUILD_DEMO,
# default build-demo)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${KBT_BUILD_DEMO:-$repo/build-demo}

if [ "${1:-}" != --no-setup ]; then
    bash "$repo/scripts/setup.sh" </dev/null
fi

cmake -S "$repo" -B "$build" -DKBT_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)" --target kbt-example kbt-simd kbtctl

if [ "${KBT_DEMO_INNER:-}" != 1 ]; then
    export KBT_DEMO_INNER=1
    export KBT_SANDBOX_KEEP="$build:$repo"
    sandbox_probe=$("$repo/tests/sandbox.sh" /bin/sh -c 'echo "${KBT_SANDBOX:-0}"' 2>/dev/null || true)
    if [ "$sandbox_probe" = 1 ]; then
        echo "demo: running in a private mount namespace (own /tmp)"
        exec "$repo/tests/sandbox.sh" "$0" --no-setup
    fi
    if [ "${KBT_DEMO_HOST_TMP:-0}" != 1 ]; then
        echo "demo: no private mount namespace here (needs root or user namespaces)." >&2
        echo "demo: refusing to use this machine's /tmp/kbt_ipc; set KBT_DEMO_HOST_TMP=1 to allow it." >&2
        exit 1
    fi
    echo "demo: WARNING: running on this machine's /tmp (endpoint /tmp/kbt_ipc)" >&2
fi

out=$(mktemp)
"$build/tools/kbt-simd" >"$out" 2>&1 &
service=$!
# The scenario restarts the simulator in its middle and writes the new
# process id here.
pidfile=$(mktemp)
echo "$service" >"$pidfile"
export KBT_SIMD="$build/tools/kbt-simd" KBT_SIMD_LOG="$out" KBT_SIMD_PIDFILE="$pidfile"
stop_service() {
    service=$(cat "$pidfile")
    if kill -0 "$service" 2>/dev/null; then
        kill -TERM "$service" 2>/dev/null || true
        wait "$service" 2>/dev/null || true
        for _ in $(seq 100); do kill -0 "$service" 2>/dev/null || break; sleep 0.02; done
    fi
}
trap 'stop_service; rm -f "$out" "$pidfile"' EXIT

# Wait (bounded) until the simulator reports that the endpoint is bound.
for _ in $(seq 100); do
    grep -q 'listening on' "$out" && break
    kill -0 "$service" 2>/dev/null || break
    sleep 0.05
done
if ! grep -q 'listening on' "$out"; then
    echo "demo: kbt-simd did not start:" >&2
    cat "$out" >&2
    exit 1
fi

status=0
bash "$repo/scripts/demo-scenario.sh" "$build" || status=$?
echo
echo "== the C example client"
"$build/tools/kbt-example" || status=$?
stop_service
echo
echo "---- what kbt-simd received and sent"
cat "$out"
if [ "$status" = 0 ]; then
    echo "demo: every step succeeded"
else
    echo "demo: a step failed (exit $status)"
fi
exit "$status"
