#!/bin/sh
# Runs a program of the armhf build under qemu-arm-static: the cross
# toolchain's runtime (/usr/arm-linux-gnueabihf) is the emulator's prefix,
# and the guest's library path points into the unpacked armhf packages.
#
# Usage: qemu-armhf.sh [--sysroot DIR] PROGRAM [ARGS...]
# Without --sysroot, KBT_ARMHF_SYSROOT from the environment is used.
#
# The guest cannot execve() another ARM program by itself where the kernel
# has no binfmt handler for it, so the script exports KBT_EMULATOR (its own
# path) and KBT_ARMHF_SYSROOT: a program that starts a copy of itself runs
# "$KBT_EMULATOR /path/to/program ..." when KBT_EMULATOR is set.
set -eu

if [ "${1:-}" = --sysroot ]; then
    KBT_ARMHF_SYSROOT=$2
    shift 2
fi
: "${KBT_ARMHF_SYSROOT:?qemu-armhf.sh: no sysroot (--sysroot DIR or KBT_ARMHF_SYSROOT)}"
[ $# -ge 1 ] || { echo "usage: $0 [--sysroot DIR] PROGRAM [ARGS...]" >&2; exit 2; }

case "$0" in
    /*) self=$0 ;;
    *) self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0") ;;
esac
export KBT_ARMHF_SYSROOT
export KBT_EMULATOR="$self"

triple=arm-linux-gnueabihf
libs="$KBT_ARMHF_SYSROOT/usr/lib/$triple:$KBT_ARMHF_SYSROOT/lib/$triple"
exec qemu-arm-static -L "/usr/$triple" -E "LD_LIBRARY_PATH=$libs" "$@"
