#!/bin/sh
# The library loaded the way applications load libraries late: a running
# process, not linked to it, opens libkbt.so.0 with dlopen(RTLD_NOW),
# resolves the interface by name, creates a handle against a kbt-simd of its
# own, gets an answer, and closes the library again; once from C
# (dlopen_client.c) and once from Python's ctypes (dlopen_client.py). Both
# must write nothing on standard output (the DLT build's libdlt has no
# daemon here and must keep its notices off it).
#
# Usage: dlopen_check.sh LIBRARY VERSION KBT_SIMD CLIENT PYTHON [EMULATOR...]
# PYTHON is the interpreter, "-" for none (a failure), or skip-sanitizers
# (a sanitizer build, whose library an interpreter cannot open). Under an
# emulator (the armhf build) the Python part is skipped: there is no
# interpreter of the target architecture to run it with.
set -u
lib=$1
version=$2
sim=$3
client=$4
python=$5
shift 5
here=$(cd "$(dirname "$0")" && pwd)
if [ "${KBT_SANDBOX:-0}" != 1 ]; then
    echo "dlopen_check: no private sandbox here; skipped" >&2
    exit 77
fi
log=/tmp/dlopen-sim.log
"$@" "$sim" --quiet >"$log" 2>&1 &
service=$!
i=0
while ! grep -q 'listening on' "$log"; do
    i=$((i + 1))
    if [ "$i" -gt 400 ] || ! kill -0 "$service" 2>/dev/null; then
        echo "dlopen_check: kbt-simd did not start:" >&2
        cat "$log" >&2
        exit 1
    fi
    sleep 0.05
done

status=0
check() { # label command...
    label=$1
    shift
    rc=0
    "$@" >/tmp/dlopen.out 2>/tmp/dlopen.err || rc=$?
    if [ "$rc" != 0 ]; then
        echo "dlopen_check: $label exited $rc:" >&2
        cat /tmp/dlopen.err >&2
        status=1
    elif [ -s /tmp/dlopen.out ]; then
        echo "dlopen_check: $label wrote on standard output:" >&2
        cat /tmp/dlopen.out >&2
        status=1
    else
        echo "dlopen_check: $label: loaded, used and closed $lib"
    fi
}
check "C dlopen" "$@" "$client" "$lib" "$version" --service
if [ $# -gt 0 ]; then
    echo "dlopen_check: Python ctypes skipped under the emulator (no interpreter for the target)"
elif [ "$python" = skip-sanitizers ]; then
    echo "dlopen_check: Python ctypes skipped: the library is built with sanitizers"
elif [ "$python" = - ]; then
    echo "dlopen_check: Python ctypes skipped: no Python 3 interpreter found" >&2
    status=1
else
    check "Python ctypes" "$python" "$here/dlopen_client.py" "$lib" "$version" --service
fi
kill -TERM "$service"
wait "$service"
exit "$status"
