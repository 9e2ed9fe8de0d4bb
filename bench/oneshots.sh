#!/bin/sh
# The cost of kbtctl's one-shot form: N one-shot calls (default 200) in a
# shell loop against kbt-simd, each a process that connects, asks for the
# device name, prints the answer and ends; and as many runs of /bin/true, the
# cost of starting a process here. Runs inside tests/sandbox.sh (the
# endpoint is fixed) and prints the totals and the time per call; a timing,
# not a test. Build Release for figures (cmake -DCMAKE_BUILD_TYPE=Release).
#
# Usage: bench/oneshots.sh [BUILD_DIR] [N]   (BUILD_DIR default: build)
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" = --inside ]; then
    build=$2
    n=$3
    if [ "${KBT_SANDBOX:-0}" != 1 ]; then
        echo "oneshots: no private namespace (needs root or user namespaces)" >&2
        exit 1
    fi
    "$build/tools/kbt-simd" --quiet >/tmp/oneshots-sim.log 2>&1 &
    sim=$!
    i=0
    until grep -q 'listening on' /tmp/oneshots-sim.log; do
        i=$((i + 1))
        if [ "$i" -gt 400 ]; then
            echo "oneshots: kbt-simd did not start" >&2
            exit 1
        fi
        sleep 0.05
    done
    # The floor: as many runs of a program that does nothing, started the
    # same way (process creation and loading on this machine).
    loop() {
        start=$(date +%s%N)
        i=0
        while [ "$i" -lt "$n" ]; do
            "$@" >/dev/null
            i=$((i + 1))
        done
        end=$(date +%s%N)
        awk -v ns=$((end - start)) -v n="$n" -v what="$label" 'BEGIN {
            printf "%d runs of %s: %.2f s, %.1f ms each\n", n, what, ns / 1e9, ns / 1e6 / n }'
    }
    label='"kbtctl name get"'
    loop "$build/tools/kbtctl" name get
    label='"/bin/true" (the floor)'
    loop /bin/true
    kill "$sim"
    wait "$sim" || true
    exit 0
fi
build=$(cd "${1:-$repo/build}" && pwd)
n=${2:-200}
KBT_SANDBOX_KEEP="$build:$repo" exec "$repo/tests/sandbox.sh" /bin/sh "$0" --inside "$build" "$n"
