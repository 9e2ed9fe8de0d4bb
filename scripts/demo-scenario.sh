#!/bin/bash
# A short kbtctl scenario against a kbt-simd that already runs on the service
# endpoint "ipc:///tmp/kbt_ipc": every capability of the interface once, with
# every event that comes back printed.
#
# Usage: scripts/demo-scenario.sh [BUILD_DIR]     (default: build)
#   KBTCTL   the client to run (default BUILD_DIR/tools/kbtctl)
#
# The file pushes need the share directory that TL.INI names. Inside the test
# sandbox (KBT_SANDBOX=1, a private /usrdata) the script writes a TL.INI when
# there is none; elsewhere it leaves the machine's configuration alone and
# skips the pushes when no TL.INI is found. Inside the sandbox it also gives
# the serial driver's reset file of the port that TL.INI names, and shows what
# the radio open wrote into it (the serial port reset of kbt_Open).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
kbtctl=${KBTCTL:-$build/tools/kbtctl}
if [ ! -x "$kbtctl" ]; then
    echo "demo-scenario: no kbtctl at $kbtctl (build the kbtctl target first)" >&2
    exit 1
fi

step() { printf '\n== %s\n' "$*"; }

# Kills the simulator that demo.sh started (as a crash) once it has received
# the N-th request named NAME, and starts a new one on the endpoint. Only
# when demo.sh says where the simulator is (KBT_SIMD_PIDFILE).
restart_simulator_after() { # NAME N
    [ -n "${KBT_SIMD_PIDFILE:-}" ] || return 0
    for _ in $(seq 200); do
        [ "$(grep -c "$1" "$KBT_SIMD_LOG")" -ge "$2" ] && break
        sleep 0.05
    done
    local old
    old=$(cat "$KBT_SIMD_PIDFILE")
    kill -KILL "$old" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$old" 2>/dev/null || break; sleep 0.02; done
    echo "kbt-simd: killed (the scenario restarts the service)" >>"$KBT_SIMD_LOG"
    "$KBT_SIMD" >>"$KBT_SIMD_LOG" 2>&1 &
    echo $! >"$KBT_SIMD_PIDFILE"
}

ftp=1
if [ ! -f /usrdata/appset/bin/TL.INI ] && [ ! -f /appset/bin/TL.INI ]; then
    if [ "${KBT_SANDBOX:-0}" = 1 ]; then
        mkdir -p /usrdata/appset/bin
        printf 'port=/dev/ttyS1\nlocal_share_path=/tmp/share/\n' >/usrdata/appset/bin/TL.INI
    else
        ftp=0
        echo "(no TL.INI here: the file pushes are skipped)"
    fi
fi

# The serial driver's reset file of the configured port (sandbox only: a
# private /sys/kernel/debug).
serial_reset=
tl_ini=$(cat /usrdata/appset/bin/TL.INI 2>/dev/null || cat /appset/bin/TL.INI 2>/dev/null || true)
port=$(printf '%s\n' "$tl_ini" | sed -n 's|^port=/dev/\([^[:space:]]*\).*|\1|p' | head -n 1)
if [ "${KBT_SANDBOX:-0}" = 1 ] && [ -n "$port" ]; then
    serial_reset=/sys/kernel/debug/kr_serial/$port
    mkdir -p /sys/kernel/debug/kr_serial
    : >"$serial_reset"
fi

step "library version and the local path of a remote file name"
"$kbtctl" version
"$kbtctl" localpath /remote/photo.jpg || echo "(no share directory configured)"

step "is the service there?"
if ! "$kbtctl" --timeout 2 name get; then
    echo "demo-scenario: no service answers on ipc:///tmp/kbt_ipc; start kbt-simd first" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 20000 /dev/urandom >"$work/photo.bin"
printf 'line one\nline two\n' >"$work/note.txt"

step "one session, commands from standard input"
{
    cat <<EOF
# radio: power line 7, reset line 8, device address 34:56:78
open 7 8 0x345678
state
versions
# device settings
name set "demo terminal"
name get
scan set 2
scan get
# pairing: start, confirm, list, delete
pair 00:1A:7D:DA:71:13
confirm 00:1A:7D:DA:71:13 1
records
delrecord 0
records
# SPP: connect, echo a text and a file, stop; start and stop again
spp connect 00:1A:7D:DA:71:13
spp send "hello over SPP"
spp send @$work/note.txt
sppstate
spp stop
spp start
spp stop
EOF
    if [ "$ftp" = 1 ]; then
        cat <<EOF
# file transfer: data and a linked file, both under GBK names
ftp open OPP
ftp putdata "/remote/\xc4\xe3\xba\xc3.txt" "greetings from the terminal"
ftp putfile "/remote/\xce\xc4\xbc\xfe.bin" $work/photo.bin
ftpstate
ftp close
EOF
    fi
    cat <<EOF
# the service restarts here: the handle reports the link going and coming
# back, and works again; the radio's open sequence is the application's
scan get
wait 3
open 7 8 0x345678
close
state
EOF
    restart_simulator_after "GetScanModeReq" 2
} | "$kbtctl" --timeout 5

if [ -n "$serial_reset" ]; then
    step "the serial port reset that the radio open made"
    printf '%s holds: %s\n' "$serial_reset" "$(cat "$serial_reset")"
fi

step "the same kind of answer as JSON lines"
"$kbtctl" --json name get

step "a handle without exclusive control may ask but not change"
"$kbtctl" --shared scan get
rc=0
"$kbtctl" --shared name set "not allowed" || rc=$?
echo "exit code $rc (5: BT_ERR_NOT_EXCLUSIVE)"

step "done"
