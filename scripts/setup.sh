#!/bin/sh
# Installs what building and testing libkbt needs on a Debian bookworm
# machine: the host toolchain and libraries, the test frameworks, and the
# cross toolchain with the user-mode emulator for the 32-bit ARM build.
# Safe to run again; apt-get skips what is already installed. Runs as root,
# or through sudo otherwise.
set -eu

if [ "$(id -u)" = 0 ]; then
    as_root() { "$@"; }
elif command -v sudo >/dev/null 2>&1; then
    as_root() { sudo "$@"; }
else
    echo "setup.sh: needs root or sudo to install packages" >&2
    exit 1
fi

packages="
    build-essential cmake pkg-config binutils
    libnanomsg-dev nanomsg-utils
    libgtest-dev googletest libgmock-dev libbenchmark-dev
    libicu-dev
    libdlt-dev dlt-daemon dlt-tools
    libedit-dev doxygen
    psmisc python3 util-linux
    g++-arm-linux-gnueabihf qemu-user-static
    clang libclang-rt-14-dev clang-format clang-tidy
    debhelper lintian scdoc man-db bash-completion mmdebstrap
    tshark tcpdump
"

# sudo drops the environment, so the frontend is set on the command itself.
as_root env DEBIAN_FRONTEND=noninteractive apt-get update </dev/null
# shellcheck disable=SC2086
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    $packages </dev/null
