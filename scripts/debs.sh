#!/bin/bash
# Builds the Debian packages (debian/) from a copy of the sources in OUT/src:
# the source package (dpkg-source: .dsc and .tar.xz) and the binary packages
# (dpkg-buildpackage leaves its .deb, .ddeb and .changes files in OUT), and
# checks both with lintian --pedantic: any tag that debian/ does not override
# (with its reason) fails, of whatever severity; the tags are listed in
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

# The source package first, from the clean copy.
(cd "$out/src" && dpkg-source -b .) >"$out/source.log" 2>&1 || {
    cat "$out/source.log" >&2
    echo "debs.sh: dpkg-source failed" >&2
    exit 1
}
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

count() { # package label
    local e w i p o
    e=$(grep -c "^E: $1[: ]" "$out/lintian.txt" || true)
    w=$(grep -c "^W: $1[: ]" "$out/lintian.txt" || true)
    i=$(grep -c "^I: $1[: ]" "$out/lintian.txt" || true)
    p=$(grep -c "^P: $1[: ]" "$out/lintian.txt" || true)
    o=$(grep -c "^O: $1[: ]" "$out/lintian.txt" || true)
    echo "lintian $2 (${arch:-host}): $e errors, $w warnings, $i info, $p pedantic, $o overridden"
}
# With --show-overrides lintian also fails on the overridden tags it shows,
# so the verdict is read from its output: any tag line that is not an
# override (E, W, I, P, X) fails, and so does any other line but lintian's
# notices, the comments of the overrides (N) and the overrides (O).
rc=0
lintian --pedantic --display-info --show-overrides --tag-display-limit 0 \
    "$out"/*.changes "$out"/*.dsc >"$out/lintian.txt" 2>&1 || rc=$?
for deb in "$out"/*.deb; do
    pkg=$(dpkg-deb --show --showformat='${Package}' "$deb")
    count "$pkg" "$pkg"
done
count libkbt "libkbt source"
tags=$(grep -E '^[EWIPX]: ' "$out/lintian.txt" || true)
other=$(grep -Ev '^[EWIPXNO]: |^running with root privileges is not recommended!$' "$out/lintian.txt" || true)
if [ -n "$tags" ] || [ -n "$other" ] || [ "$rc" -gt 2 ]; then
    echo "$tags$other" >&2
    echo "debs.sh: lintian found tags that are not overridden, or failed (exit $rc); see $out/lintian.txt" >&2
    exit 1
fi
