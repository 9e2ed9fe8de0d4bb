#!/bin/bash
# The demo: installs what the project needs, builds it, and runs the example
# client against kbt-listen, a stand-in for the Bluetooth service, on the
# service endpoint "ipc:///tmp/kbt_ipc".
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
cmake --build "$build" -j "$(nproc)" --target kbt-example kbt-listen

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
"$build/tools/kbt-listen" >"$out" 2>&1 &
listener=$!
stop_listener() {
    if kill -0 "$listener" 2>/dev/null; then
        kill -TERM "$listener" 2>/dev/null || true
        wait "$listener" 2>/dev/null || true
    fi
}
trap 'stop_listener; rm -f "$out"' EXIT

# Wait (bounded) until the listener reports that the endpoint is bound.
for _ in $(seq 100); do
    grep -q 'listening on' "$out" && break
    kill -0 "$listener" 2>/dev/null || break
    sleep 0.05
done
if ! grep -q 'listening on' "$out"; then
    echo "demo: kbt-listen did not start:" >&2
    cat "$out" >&2
    exit 1
fi

status=0
"$build/tools/kbt-example" || status=$?
# The client's last message announces the deletion of its handle (Id 3);
# give it a bounded time to arrive before the listener is stopped.
if [ "$status" = 0 ]; then
    for _ in $(seq 40); do
        grep -q 'Id=3 ' "$out" && break
        sleep 0.05
    done
fi
stop_listener
echo "---- kbt-listen output"
cat "$out"
echo "demo: kbt-example exited with $status"
exit "$status"
