#!/bin/sh
# Builds the folder of Debian armhf libraries that the 32-bit ARM cross build
# links against and runs with under qemu: nanomsg, libdlt, GoogleTest, ICU,
# and libedit with its libraries (kbtctl's line editing). The
# packages are downloaded and unpacked with dpkg -x rather than installed,
# since the armhf and amd64 development packages cannot be installed side by
# side. The toolchain's own C and C++ runtime comes from
# /usr/arm-linux-gnueabihf (g++-arm-linux-gnueabihf).
#
# For the armhf Debian packages it also keeps:
#   SYSROOT/DEBIAN/{symbols,shlibs}  the dependency information of the
#       unpacked libraries, where dpkg-shlibdeps looks for a library that no
#       installed package owns;
#   SYSROOT/runtime/  the armhf C and C++ runtime (libc6, libgcc-s1,
#       libstdc++6, gcc-12-base) unpacked the same way, only for dpkg-shlibdeps: the
#       builds and qemu use the toolchain's copy, whose ld.so matches it;
#   SYSROOT/debs/  the runtime packages as downloaded, which the install
#       check installs with dpkg into its throwaway root.
#
# Usage: scripts/armhf-sysroot.sh [SYSROOT]   (default: build-armhf/sysroot)
# Does nothing when SYSROOT already holds the same package set; set
# KBT_SYSROOT_FORCE=1 to build it again.
set -eu

repo=$(cd "$(dirname "$0")/.." && pwd)
sysroot=${1:-$repo/build-armhf/sysroot}

packages="libnanomsg-dev:armhf libnanomsg5:armhf
libdlt-dev:armhf libdlt2:armhf zlib1g-dev:armhf zlib1g:armhf
libgtest-dev:armhf libgmock-dev:armhf
libicu-dev:armhf libicu72:armhf
libedit-dev:armhf libedit2:armhf libbsd0:armhf libmd0:armhf libtinfo6:armhf"
runtime_packages="libc6:armhf libgcc-s1:armhf libstdc++6:armhf gcc-12-base:armhf"

stamp=$sysroot/.kbt-sysroot
want=$(printf '%s\n' $packages "--" $runtime_packages)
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
mkdir "$work/runtime-debs"
chmod 0777 "$work/runtime-debs"
# shellcheck disable=SC2086
(cd "$work/runtime-debs" && apt-get download $runtime_packages </dev/null)

# Unpacks the packages of one folder into a tree and gathers their symbols
# and shlibs files into the tree's DEBIAN folder.
unpack_tree() { # debs_dir tree
    mkdir -p "$2/DEBIAN" "$work/control"
    : >"$2/DEBIAN/symbols"
    : >"$2/DEBIAN/shlibs"
    for deb in "$1"/*.deb; do
        dpkg -x "$deb" "$2"
        rm -rf "$work/control"/*
        dpkg-deb -e "$deb" "$work/control"
        for f in symbols shlibs; do
            [ -f "$work/control/$f" ] && cat "$work/control/$f" >>"$2/DEBIAN/$f"
        done
    done
}
unpack_tree "$work/debs" "$work/root"
unpack_tree "$work/runtime-debs" "$work/root/runtime"
mkdir "$work/root/debs"
cp "$work"/runtime-debs/*.deb "$work"/debs/libnanomsg5_*.deb "$work"/debs/libdlt2_*.deb \
    "$work"/debs/libedit2_*.deb "$work"/debs/libbsd0_*.deb "$work"/debs/libmd0_*.deb \
    "$work"/debs/libtinfo6_*.deb "$work/root/debs/"

{
    echo "# Unpacked by scripts/armhf-sysroot.sh"
    for deb in "$work"/debs/*.deb "$work"/runtime-debs/*.deb; do
        dpkg-deb --show --showformat='${Package}:${Architecture} ${Version}\n' "$deb"
    done
    echo "packages:"
    echo "$want"
} >"$work/root/.kbt-sysroot"

rm -rf "$sysroot"
mv "$work/root" "$sysroot"
echo "armhf sysroot ready: $sysroot"
