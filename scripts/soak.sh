#!/bin/sh
# The soak: kbt-simd killed (SIGKILL, SIGTERM), stopped (SIGSTOP/SIGCONT) and
# started again, at once and after pauses, while eight threads make requests
# of every kind on three handles (own loop, a shared poll instance, once
# turns with an answer deadline of 1 s). Every request's Ctx is tracked to exactly one outcome; the report
# gives the outcomes, answers lost while the service was up, call times,
# come-back times, descriptors, threads and memory (tests/soak/soak.cpp).
#
# Usage: soak.sh [--short | --kills N] [KBT-SOAK KBT-SIMD [EMULATOR...]]
#   --short     20 faults (what CI runs, a minute or less)
#   --kills N   N faults (docs/reliability.md has the figures of 1000)
# Without the programs it builds build-soak/ (release) and uses those. It
# runs inside tests/sandbox.sh, so the endpoint and TL.INI are private.
# Exits 0 when every request had exactly one outcome, 77 when no sandbox can
# be had.
set -eu
kills=1000
case "${1:-}" in
--short) kills=20; shift ;;
--kills) kills=$2; shift 2 ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -ge 2 ]; then
    soak=$1
    simd=$2
    shift 2
else
    cmake -S "$root" -B "$root/build-soak" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$root/build-soak" -j8 --target kbt-soak kbt-simd >/dev/null
    soak=$root/build-soak/tests/kbt-soak
    simd=$root/build-soak/tools/kbt-simd
fi
if [ "${KBT_SANDBOX:-}" = 0 ]; then
    echo "soak: no private namespace here (tests/sandbox.sh); skipped, the host's endpoint is not touched" >&2
    exit 77
fi
if [ "${KBT_SANDBOX:-}" != 1 ]; then
    KBT_SANDBOX_KEEP="$root${KBT_SANDBOX_KEEP:+:$KBT_SANDBOX_KEEP}" \
        exec "$root/tests/sandbox.sh" /bin/sh "$0" --kills "$kills" "$soak" "$simd" "$@"
fi
mkdir -p /usrdata/appset/bin /tmp/share
printf 'port=/dev/ttyS1\nlocal_share_path=/tmp/share/\n' >/usrdata/appset/bin/TL.INI
echo "soak: $kills faults, commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?'), $(uname -m)"
exec "$@" "$soak" --kills "$kills" -- "$@" "$simd"
