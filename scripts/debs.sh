#!/bin/bash
# Builds the Debian packages (debian/) from a copy of the sources in OUT/src,
# so that dpkg-buildpackage leaves its .deb, .ddeb and .changes files in OUT,
# and checks them with lintian: any error fails; the tags are listed in
# OUT/lintian.txt and counted per package.
#
# Usage: scripts/debs.sh OUT [armhf SYSROOT]
#   armhf: cross build with the sysroot of scripts/armhf-sysroot.sh.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
out=$1
arch=${2:-}
rm -rf "$out"
mkdir -p "$out/src"
out=$(cd "$out" && pwd)
# The tracked files and the new ones not ignored: a checkout as committed,
# with the work in progress of a developer's tree.
(cd "$repo" && git ls-files -co --exclude-standard -z | xargs -0 cp --parents -t "$out/src")

build=(dpkg-buildpackage -b -uc -us -j"$(nproc)")
if [ "$arch" = armhf ]; then
    export KBT_ARMHF_SYSROOT
    KBT_ARMHF_SYSROOT=$(cd "$3" && pwd)
    # The build dependencies for armhf are in the sysroot, not installed.
    build+=(-aarmhf -d)
fi
(cd "$out/src" && "${build[@]}") >"$out/build.log" 2>&1 || {
    tail -n 40 "$out/build.log" >&2
    echo "debs.sh: dpkg-buildpackage failed; the log is $out/build.log" >&2
    exit 1
}
ls "$out"/*.deb

rc=0
lintian --fail-on error --show-overrides --no-tag-display-limit "$out"/*.changes >"$out/lintian.txt" 2>&1 || rc=$?
for deb in "$out"/*.deb; do
    pkg=$(dpkg-deb --show --showformat='${Package}' "$deb")
    e=$(grep -c "^E: $pkg[: ]" "$out/lintian.txt" || true)
    w=$(grep -c "^W: $pkg[: ]" "$out/lintian.txt" || true)
    o=$(grep -c "^O: $pkg[: ]" "$out/lintian.txt" || true)
    echo "lintian $pkg (${arch:-host}): $e errors, $w warnings, $o overridden"
done
grep -E '^[EW]: ' "$out/lintian.txt" || true
if [ "$rc" != 0 ]; then
    echo "debs.sh: lintian found errors (exit $rc)" >&2
    exit 1
fi
