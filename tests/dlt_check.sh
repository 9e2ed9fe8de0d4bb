#!/bin/sh
# Checks the DLT backend end to end: starts a private dlt-daemon (FIFO folder
# in a fresh directory, its own TCP port on loopback, its own control socket
# and storage path), records everything it forwards with dlt-receive, runs
# the client (tests/dlt_client.cpp) against it, lowers the client's context
# level with dlt-control when the client asks, and compares the records of
# context KRBT - level, file, function, text, in order - with the expected
# list. The same list must appear on the client's standard error.
#
# Usage (inside tests/sandbox.sh, which gives a private /tmp):
#   dlt_check.sh [emulator...] path/to/dlt_client
# Exit: 0 passed, 1 failed, 77 skipped (no sandbox or no DLT tools).
set -eu

if [ "${KBT_SANDBOX:-}" != 1 ]; then
    echo "dlt_check: needs the private /tmp of tests/sandbox.sh; skipped" >&2
    exit 77
fi
for tool in dlt-daemon dlt-receive dlt-control dlt-convert; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "dlt_check: $tool not found (Debian packages dlt-daemon and dlt-tools); skipped" >&2
        exit 77
    fi
done
if [ $# -lt 1 ]; then
    echo "usage: $0 [emulator...] dlt_client" >&2
    exit 2
fi

# Settings that would change the records or their identifiers.
unset KDLT_APPID KDLT_LEVEL KDLT_STDERR DLT_INITIAL_LOG_LEVEL DLT_LOCAL_PRINT_MODE

# The application identifier the library derives from the process name.
for client in "$@"; do :; done
appid=$(basename "$client" | cut -c1-4 | tr '[:lower:]' '[:upper:]')

work=$(mktemp -d /tmp/dlt-check.XXXXXX)
daemon_pid=
receive_pid=
client_pid=

stop() { # pid: ends one process that this script started
    if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
        kill "$1" 2>/dev/null || true
        wait "$1" 2>/dev/null || true
    fi
}
cleanup() {
    stop "$client_pid"
    stop "$receive_pid"
    stop "$daemon_pid"
}
trap cleanup EXIT

fail() {
    echo "dlt_check: FAILED: $*" >&2
    for f in daemon.out receive.out control.out client.out client.err; do
        [ -s "$work/$f" ] || continue
        echo "---- $f" >&2
        tail -n 40 "$work/$f" >&2
    done
    exit 1
}

# Runs the condition until it holds or the deadline (seconds) has passed.
wait_until() { # seconds command...
    limit=$(($(date +%s) + $1))
    shift
    while ! "$@"; do
        [ "$(date +%s)" -lt "$limit" ] || return 1
        sleep 0.05
    done
}
daemon_gone() { ! kill -0 "$daemon_pid" 2>/dev/null; }
daemon_says() { grep -q "$1" "$work/daemon.out" 2>/dev/null; }
daemon_listening() { daemon_gone || daemon_says "Listening on ip"; }

start_daemon() { # bind address, port
    cat >"$work/dlt.conf" <<EOF
SendContextRegistration = 1
ECUId = KBTC
LoggingMode = 0
LoggingLevel = 6
PersistanceStoragePath = $work
ControlSocketPath = $work/dlt-ctrl.sock
BindAddress = $1
UDPConnectionSetup = 0
RingbufferMinSize = 500000
RingbufferMaxSize = 10000000
RingbufferStepSize = 500000
EOF
    rm -rf "$work/dlt" "$work/dltpipes" "$work/dlt-ctrl.sock"
    dlt-daemon -c "$work/dlt.conf" -t "$work" -p "$2" >"$work/daemon.out" 2>&1 &
    daemon_pid=$!
    wait_until 10 daemon_listening || fail "dlt-daemon did not start listening"
    ! daemon_gone
}

# The port is shared with the host (the sandbox has no network namespace):
# try a few until one is free. The Debian daemon is built for IPv6 and takes
# the loopback as an IPv4-mapped address; a daemon built for IPv4 only wants
# the plain one.
port=
tries=0
bind="::ffff:127.0.0.1"
while [ -z "$port" ] && [ "$tries" -lt 8 ]; do
    candidate=$((20000 + ($$ * 31 + tries * 977) % 40000))
    tries=$((tries + 1))
    if start_daemon "$bind" "$candidate"; then
        port=$candidate
    elif daemon_says "Cannot convert IP address"; then
        bind=127.0.0.1
    fi
done
[ -n "$port" ] || fail "no dlt-daemon could listen on loopback"

converted() { dlt-convert -a "$work/out.dlt" >"$work/out.txt" 2>/dev/null || true; }
received() { converted && grep -q "$1" "$work/out.txt"; }

# The daemon greets a new client with a message of its own.
dlt-receive -o "$work/out.dlt" -p "$port" localhost >"$work/receive.out" 2>&1 &
receive_pid=$!
wait_until 10 received "New client connection" || fail "dlt-receive did not connect"

DLT_PIPE_DIR=$work "$@" >"$work/client.out" 2>"$work/client.err" &
client_pid=$!
client_waits() { grep -qx 'level?' "$work/client.out" || ! kill -0 "$client_pid" 2>/dev/null; }
if ! wait_until 60 client_waits || ! grep -qx 'level?' "$work/client.out"; then
    fail "the client did not reach the level change"
fi
dlt-control -l 2 -a "$appid" -c KRBT -p "$port" localhost >"$work/control.out" 2>&1 ||
    fail "dlt-control could not set the level"
status=0
wait "$client_pid" || status=$?
client_pid=
[ "$status" = 0 ] || fail "the client exited with $status"

# The daemon reports the application's end after all of its messages.
wait_until 20 received "Unregistered ApID '$appid'" ||
    fail "the daemon did not forward the application's end"
stop "$receive_pid"
receive_pid=
converted

cb=$(sed -n 's/^cb=//p' "$work/client.out")
hdl=$(sed -n 's/^hdl=//p' "$work/client.out")
probes=$(sed -n 's/^probes=//p' "$work/client.out")
if [ -z "$cb" ] || [ -z "$hdl" ] || [ -z "$probes" ]; then
    fail "the client did not name cb, hdl and probes"
fi
version="Bt Client lib Compile at DATE Version = 0.0.17"
{
    echo "info BtLib_api kbt_CreatHdlWithPoll $version"
    echo "error sys kbt_Connect Connect error"
    echo "error BtLib_api kbt_CreatHdlWithPoll Connect Error"
    echo "info BtLib_api kbt_CreatHdlWithPoll $version"
    echo "info sys kbt_SendMsg Req Send Done,Id=2,Type=1"
    echo "info BtLib_api kbt_CreatHdlWithPoll Creat Hdl Done,ExclusiveCtrl=1,Cb=$cb,Hdl=$hdl"
    echo "info sys kbt_SendMsg Req Send Done,Id=13,Type=1"
    echo "info BtLib_api kbt_SetDevName SetDevName,Hdl=$hdl,Name=dlt-check,Ctx=0x51"
    echo "error sys kbt_SendMsg Msg Send Err,Id=14,Type=1"
    echo "error BtLib_api kbt_GetDevName SendMsg Error"
    echo "error dlt_client main Assertion failed"
    echo "error sys kbt_SendMsg Msg Send Err,Id=3,Type=1"
    echo "error BtLib_api kbt_DelHdl SendMsg Error"
    i=0
    while [ "$i" -lt "$probes" ]; do
        echo "warn dlt_client main Level probe"
        i=$((i + 1))
    done
    echo "error sys kbt_Connect Connect error"
    echo "error BtLib_api kbt_CreatHdlWithPoll Connect Error"
} >"$work/expected.txt"

# The build date and time of the version record vary; nothing else does.
date_re='[A-Z][a-z][a-z] [ 0-9][0-9] [0-9]\{4\}-[0-9][0-9]:[0-9][0-9]:[0-9][0-9]'
normalise() { sed "s/Compile at $date_re Version/Compile at DATE Version/"; }

# DLT: "... <ecu> <app> KRBT log <level> V 4 [<file> <func> <line> <text>]".
sed -n "s/^.* $appid KRBT log \([a-z]*\) V 4 \[\([^ ]*\) \([^ ]*\) [1-9][0-9]* \(.*\)\]\$/\1 \2 \3 \4/p" \
    "$work/out.txt" | normalise >"$work/dlt.txt"
if ! diff -u "$work/expected.txt" "$work/dlt.txt" >"$work/dlt.diff"; then
    cat "$work/dlt.diff" >&2
    fail "the DLT records of context KRBT differ from the expected ones"
fi
# Every record of the context went out in verbose mode with four arguments.
total=$(grep -c " $appid KRBT " "$work/out.txt" || true)
[ "$total" = "$(wc -l <"$work/dlt.txt")" ] || fail "KRBT messages of another form than V 4"

# Standard error: "KRBT <E|W|I> <file>.<func>:<line> <text>".
sed -n 's/^KRBT \([EWI]\) \([^.]*\)\.\([^:]*\):[1-9][0-9]* \(.*\)$/\1 \2 \3 \4/p' "$work/client.err" |
    sed 's/^E /error /; s/^W /warn /; s/^I /info /' | normalise >"$work/stderr.txt"
if ! diff -u "$work/expected.txt" "$work/stderr.txt" >"$work/stderr.diff"; then
    cat "$work/stderr.diff" >&2
    fail "the standard-error records of context KRBT differ from the expected ones"
fi

# The forked child's registration failed; its records went to standard
# error without a context identifier, and nothing of it to DLT.
grep -q '^- E kdlt\.kdlt_RegContext:[0-9]* RegContext Error,Id=KFRK: DLT context not registered$' \
    "$work/client.err" || fail "no error record of the refused registration on standard error"
grep -q '^- E dlt_client\.child:[0-9]* Child record$' "$work/client.err" ||
    fail "the forked child's record is not on standard error"
! grep -q 'KFRK' "$work/out.txt" || fail "the forked child's context reached DLT"

# The application and its context as the daemon registered them: identifier
# from the process name, the context with level 4 and trace status on.
grep -q "ApplicationID '$appid' registered for PID [0-9]*, Description=$(basename "$client")" \
    "$work/out.txt" || fail "no registration of application $appid"
# get_log_info: "KRBT", level 04, trace status 01, description of 13 bytes.
grep -q "4b 52 42 54 04 01 0d 00 4b 6f 72 72 69 6e 20 42 74 20 63 74 78" "$work/out.txt" ||
    fail "context KRBT not registered with level 4, trace status on and its description"

echo "dlt_check: $(wc -l <"$work/dlt.txt") records of $appid/KRBT as expected ($probes level probes)"
