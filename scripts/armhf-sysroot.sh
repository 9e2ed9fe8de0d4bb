#!/bin/sh
# Builds the folder of Debian armhf libraries that the 32-bit ARM cross build
# links against and runs with under qemu: nanomsg, GoogleTest, ICU, and
# libedit with its libraries (kbtctl's line editing). The
# packages are downloaded and unpacked with dpkg -x rather than installed,
# since the armhf and amd64 development packages cannot be installed side by
# side. The toolchain's own C and C++ runtime comes from
# /usr/arm-linux-gnueabihf (g++-arm-linux-gnueabihf).
#
# Usage: scripts/armhf-sysroot.sh [SYSROOT]   (default: build-armhf/sysroot)
# Does nothing when SYSROOT already holds the same package set; set
# KBT_SYSROOT_FORCE=1 to build it again.
set -eu

repo=$(cd "$(dirname "$0")/.." && pwd)
sysroot=${1:-$repo/build-armhf/sysroot}

packages="libnanomsg-dev:armhf libnanomsg5:armhf
libgtest-dev:armhf libgmock-dev:armhf
libicu-dev:armhf libicu72:armhf
libedit-dev:armhf libedit2:armhf libbsd0:armhf libmd0:armhf libtinfo6:armhf"

stamp=$sysroot/.kbt-sysroot
want=$(printf '%s\n' $packages)
if [ "${KBT_SYSROOT_FORCE:-0}" != 1 ] && [ -f "$stamp" ] &&
    [ "$(sed -n '/^packages:/,$p' "$stamp" | tail -n +2)" = "$want" ]; then
    echo "armhf sysroot is up to date: $sysroot"
    exit 0
fi

if [ "$(id -u)" = 0 ]; then
    as_root() { "$@"; }
elif command -v sudo >/dev/null 2>&1; then
    as_root() { sudo "$@"; }
else
    as_root() {
        echo "armhf-sysroot.sh: '$*' needs root or sudo" >&2
        exit 1
    }
fi

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    as_root dpkg --add-architecture armhf
fi
as_root env DEBIAN_FRONTEND=noninteractive apt-get update </dev/null

parent=$(dirname "$sysroot")
mkdir -p "$parent"
work=$(mktemp -d "$parent/.sysroot-work.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir "$work/debs" "$work/root"
# apt fetches as the unprivileged _apt user when it can write the folder.
chmod 0777 "$work/debs"
chmod 0755 "$work"
# shellcheck disable=SC2086
(cd "$work/debs" && apt-get download $packages </dev/null)

for deb in "$work"/debs/*.deb; do
    dpkg -x "$deb" "$work/root"
done

{
    echo "# Unpacked by scripts/armhf-sysroot.sh"
    for deb in "$work"/debs/*.deb; do
        dpkg-deb --show --showformat='${Package}:${Architecture} ${Version}\n' "$deb"
    done
    echo "packages:"
    echo "$want"
} >"$work/root/.kbt-sysroot"

rm -rf "$sysroot"
mv "$work/root" "$sysroot"
echo "armhf sysroot ready: $sysroot"
