#!/bin/bash
# Checks libkbt as an integrator gets it, two ways:
#
#   scripts/check-install.sh prefix BUILD_DIR
#       `cmake --install` into a temporary prefix (a relocated install):
#       the application of tests/consumer builds with find_package(kbt) and
#       with plain pkg-config, and runs.
#   scripts/check-install.sh root DEBS_DIR [ARMHF_DEBS_DIR]
#       In a clean Debian root made from the distribution's packages
#       (mmdebstrap, the apt variant: the essential packages, apt, and what
#       building an application needs: gcc, libc6-dev, make, pkg-config,
#       cmake, man-db, bash-completion; armhf is a foreign architecture
#       there, with libc6-dev:armhf for cross-building against the root),
#       in a private mount and pid namespace, the packages of DEBS_DIR are
#       offered as a local apt repository and installed with apt-get by
#       name, so every library comes in through a Depends or not at all:
#       a missing Depends fails the build or the run of the application.
#       Then: only kbt.h and kbt/ are installed as headers and kbt.pc puts
#       no generic name on the include path; the application builds with
#       plain pkg-config and with find_package(kbt) and talks to the
#       installed kbt-simd; the guides, the reference and the examples that
#       kbt.h points to are there, and the examples build; `man kbtctl` and kbtctl's completion
#       work; libkbtplatform0-dlt takes libkbtplatform0's place and the
#       application runs and talks again. With ARMHF_DEBS_DIR the armhf
#       packages go into the same root beside the amd64 ones: the
#       application is cross-built against the root (pkg-config and
#       find_package) and runs, with the armhf kbt-simd, under
#       qemu-arm-static; the DLT build of one architecture is swapped in
#       and out while the other architecture's packages must stay. Last,
#       every package is purged with apt-get (their dependencies
#       auto-removed), and the root must be file for file as it was before
#       (apt's and dpkg's records, caches and logs aside).
#
#       The root is built once a day and kept as a tarball in
#       KBT_ROOT_CACHE (default /var/cache/kbt-ci) under a name made of a
#       hash of its recipe (suite, mirror, architectures, packages) and the
#       date; the tarball also holds apt's package lists and the packages
#       that libkbt's packages depend on, downloaded but not installed, so a
#       warm run needs no network. Tarballs older than a day are removed.
#       A cold machine builds it (about a minute with the network).
#
# The scripts run in the root are single-quoted on purpose: they expand there.
# shellcheck disable=SC2016
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-}

say() { echo "install check ($mode): $*"; }

# Starts kbt-simd (a command line in "$@"), waits for its endpoint socket
# under the given /tmp, runs the consumer with --talk, stops the simulator.
talk_to_simd() { # tmp consumer simd-command...
    local tmp=$1 consumer=$2 sim rc=0
    shift 2
    "$@" --quiet &
    sim=$!
    for _ in $(seq 300); do
        [ -S "$tmp/kbt_ipc" ] && break
        sleep 0.1
    done
    [ -S "$tmp/kbt_ipc" ] || { echo "kbt-simd did not listen" >&2; kill "$sim"; return 1; }
    $consumer --talk || rc=$?
    kill -TERM "$sim"
    wait "$sim" || true
    return $rc
}

# The recipe of the clean root.
suite=bookworm
mirror=${KBT_DEBIAN_MIRROR:-http://deb.debian.org/debian}
root_include="gcc libc6-dev make pkg-config cmake man-db bash-completion libc6-dev:armhf"
# Downloaded into the root's apt cache, not installed: what the libkbt
# packages depend on beyond the root (apt fetches anything missing here
# from the mirror).
root_download="libnanomsg5 libdlt2 libedit2 libstdc++6"
root_download_armhf="libnanomsg5:armhf libdlt2:armhf libedit2:armhf libstdc++6:armhf"

# Prints the path of today's root tarball, building it first when the cache
# has none.
base_root() {
    local cache=${KBT_ROOT_CACHE:-/var/cache/kbt-ci} key tar
    key=$(printf '%s\n' "$suite" "$mirror" amd64,armhf "$root_include" "$root_download" \
        "$root_download_armhf" |
        sha256sum | cut -c1-16)
    tar=$cache/root-$suite-$key-$(date -u +%Y%m%d).tar
    mkdir -p "$cache"
    (
        flock 9
        if [ ! -s "$tar" ]; then
            echo "install check: building the clean root $tar (mmdebstrap $suite, $mirror)" >&2
            # Roots of other recipes or days go after a day (a run that
            # started with one may still be unpacking it).
            find "$cache" -maxdepth 1 -name 'root-*.tar*' -mmin +1440 -delete
            rm -f "$tar.part"
            # The two architectures' packages are downloaded apart: some
            # (libnanomsg5) cannot be installed for both at once.
            get="apt-get install -y -q --no-install-recommends --download-only"
            # shellcheck disable=SC2086
            mmdebstrap --quiet --variant=apt --format=tar --architectures=amd64,armhf \
                --include="$(echo $root_include | tr ' ' ,)" \
                --skip=cleanup/apt \
                --customize-hook='rm -f "$1"/var/lib/man-db/auto-update' \
                --customize-hook="chroot \"\$1\" $get $root_download >/dev/null" \
                --customize-hook="chroot \"\$1\" $get $root_download_armhf >/dev/null" \
                "$suite" "$tar.part" "$mirror" >&2 || exit 1
            mv "$tar.part" "$tar"
        fi
    ) 9>"$cache/lock"
    echo "$tar"
}

case "$mode" in
prefix)
    build=$2
    prefix=$(mktemp -d)
    trap 'rm -rf "$prefix"' EXIT
    cmake --install "$build" --prefix "$prefix" >/dev/null
    libdir=$(dirname "$(find "$prefix" -name kbt.pc -path '*/pkgconfig/*')")
    libdir=$(dirname "$libdir")
    cmake -S "$src/tests/consumer" -B "$prefix/consumer-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
    cmake --build "$prefix/consumer-build" >/dev/null
    LD_LIBRARY_PATH="$libdir" KDLT_STDERR=0 "$prefix/consumer-build/consumer"
    # shellcheck disable=SC2046
    cc -std=c99 -Wall -Wextra -Werror -o "$prefix/consumer-pc" "$src/tests/consumer/consumer.c" \
        $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs kbt)
    LD_LIBRARY_PATH="$libdir" KDLT_STDERR=0 "$prefix/consumer-pc"
    say "find_package and pkg-config consumers built and ran from $prefix"
    ;;

root)
    debs=$(cd "$2" && pwd)
    armhf_debs=
    [ -n "${3:-}" ] && armhf_debs=$(cd "$3" && pwd)
    if [ "${KBT_IN_THROWAWAY:-}" != 1 ]; then
        [ "$(id -u)" = 0 ] || { echo "install check (root): needs root (mmdebstrap, chroot, mounts)" >&2; exit 1; }
        command -v mmdebstrap >/dev/null ||
            { echo "install check (root): mmdebstrap is not installed (scripts/setup.sh installs it)" >&2; exit 1; }
        if ! tar=$(base_root) || [ ! -f "$tar" ]; then
            echo "install check (root): no clean root" >&2
            exit 1
        fi
        exec unshare --mount --pid --fork --kill-child \
            env KBT_IN_THROWAWAY=1 KBT_ROOT_TAR="$tar" "$0" "$@"
    fi
    mount --make-rprivate /
    t=$(mktemp -d)
    mount -t tmpfs tmpfs "$t"
    r=$t/root
    mkdir "$r"
    tar -C "$r" -xf "$KBT_ROOT_TAR"
    cp /etc/resolv.conf "$r/etc/resolv.conf" # for anything not in the cache
    # What the root holds before the packages come: every path with its type,
    # size (not of folders) and mode, outside apt's and dpkg's records, caches and logs.
    snapshot() {
        (cd "$r" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./sys -o -path ./tmp \
            -o -path ./run -o -path ./var/lib/dpkg -o -path ./var/lib/apt -o -path ./var/cache \
            -o -path ./var/log -o -path ./etc/ld.so.cache \) -prune -o -printf '%p %y %s %m\n' |
            awk '$2 == "d" { $3 = "-" } { print }' | sort)
    }
    before=$(snapshot)
    mount -t proc proc "$r/proc"
    mount --rbind /dev "$r/dev"
    mount -t tmpfs tmpfs "$r/tmp"
    mkdir "$r/tmp/repo" "$r/tmp/src"
    mount --bind -o ro "$src" "$r/tmp/src"
    # The local repository: the packages of both architectures, found by
    # name only.
    cp "$debs"/*.deb "$r/tmp/repo/"
    [ -n "$armhf_debs" ] && cp "$armhf_debs"/*_armhf.deb "$r/tmp/repo/"
    rm -f "$r"/tmp/repo/*-dbgsym_*.deb
    (cd "$r/tmp/repo" && dpkg-scanpackages --multiversion . >Packages 2>/dev/null)
    echo "deb [trusted=yes] file:/tmp/repo ./" >"$r/etc/apt/sources.list.d/kbt-check.list"
    in_root() { # script: runs in the root with the helpers below
        chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
            DEBIAN_FRONTEND=noninteractive KDLT_STDERR=0 /bin/bash -euo pipefail -c "
            $(declare -f talk_to_simd)
            apt() { apt-get -q -y --no-install-recommends -o Dpkg::Use-Pty=0 \"\$@\" >/tmp/apt.log 2>&1 ||
                { cat /tmp/apt.log >&2; echo \"apt-get \$* failed\" >&2; return 1; }; }
            have() { dpkg-query -W -f='\${db:Status-Abbrev}' \"\$1\" 2>/dev/null | grep -q '^ii'; }
            must_have() { for p in \"\$@\"; do have \"\$p\" || { echo \"\$p is not installed\" >&2; exit 1; }; done; }
            must_not() { for p in \"\$@\"; do ! have \"\$p\" || { echo \"\$p is still installed\" >&2; exit 1; }; done; }
            cd /tmp
            $1"
    }
    # Only the local list is fetched; the mirror's lists came with the root.
    in_root 'apt update -o Dir::Etc::SourceList=/dev/null -o APT::Get::List-Cleanup=false'

    in_root '
        apt install libkbt-dev kbt-tools libkbt-doc
        must_have libkbt0:amd64 libkbtplatform0:amd64
        # What an application includes, and nothing else; no generic name
        # on the include path.
        headers=$(dpkg -L libkbt-dev | grep "^/usr/include/." | sort | tr "\n" " ")
        [ "$headers" = "/usr/include/kbt /usr/include/kbt.h /usr/include/kbt/fdpoll.h /usr/include/kbt/krp_api.h " ] ||
            { echo "libkbt-dev installs the headers: $headers" >&2; exit 1; }
        [ -z "$(pkg-config --cflags kbt)" ] || { echo "kbt.pc Cflags: $(pkg-config --cflags kbt)" >&2; exit 1; }
        for h in fdpoll.h krp_api.h pipeq.h kdlt.h kfile.h krtimer.h; do
            if echo "#include <$h>" | cc $(pkg-config --cflags kbt) -fsyntax-only -x c - 2>/dev/null; then
                echo "<$h> resolves on a consumer'"'"'s include path" >&2; exit 1
            fi
        done
        echo "#include <kbt/fdpoll.h>" | cc -std=c99 -pedantic-errors -Wall -Werror -fsyntax-only -x c -
        cc -std=c99 -Wall -Wextra -Werror -o consumer-pc src/tests/consumer/consumer.c \
            $(pkg-config --cflags --libs kbt)
        cmake -S src/tests/consumer -B consumer-cmake >/dev/null
        cmake --build consumer-cmake >/dev/null
        ./consumer-pc
        ./consumer-cmake/consumer
        talk_to_simd /tmp ./consumer-pc /usr/bin/kbt-simd
        talk_to_simd /tmp ./consumer-cmake/consumer /usr/bin/kbt-simd
        # What kbt.h points to: the guides, the reference, the examples.
        doc=$(grep -o "/usr/share/doc/libkbt-doc" /usr/include/kbt.h | head -n 1)
        for f in api.md logging.md protocol.md html/index.html html/kbt_8h.html html/fdpoll_8h.html \
                 examples/radio.c examples/shared_loop.c; do
            [ -s "${doc:-/nowhere}/$f" ] || { echo "kbt.h points to ${doc:-nothing}: no $f there" >&2; exit 1; }
        done
        # The shipped examples build against the installed packages.
        for e in "$doc"/examples/*.c; do
            cc -std=c99 -pedantic -Wall -Wextra -Werror -o example "$e" $(pkg-config --cflags --libs kbt) ||
                { echo "the installed example $e does not build" >&2; exit 1; }
        done
        page=$(man -P cat kbtctl 2>/dev/null || true)
        grep -q "kbtctl - drive the terminal" <<<"$page" ||
            { echo "man kbtctl shows no page" >&2; exit 1; }
        # The completion as bash loads it on demand.
        words=$(bash -c ". /usr/share/bash-completion/bash_completion
            _completion_loader kbtctl
            COMP_WORDS=(kbtctl spp st); COMP_CWORD=2; COMP_LINE=\"kbtctl spp st\"
            COMP_POINT=\${#COMP_LINE}
            _kbtctl kbtctl st spp; echo \${COMPREPLY[*]}")
        [ "$words" = "start stop" ] || { echo "completion of \"kbtctl spp st\": $words" >&2; exit 1; }
        # The dissector of capture files, where docs/capture.md says.
        grep -q "DissectorTable.get(\"wtap_encap\")" /usr/share/kbt/wireshark/kbt.lua ||
            { echo "kbt-tools ships no dissector" >&2; exit 1; }
        # The DLT build takes the place of the plain one.
        apt install libkbtplatform0-dlt
        must_not libkbtplatform0:amd64
        must_have libkbt0:amd64 libkbt-dev:amd64 kbt-tools:amd64 libkbtplatform0-dlt:amd64
        readelf -d /usr/lib/x86_64-linux-gnu/libkbtplatform.so.0 | grep -q "libdlt.so.2" ||
            { echo "libkbtplatform0-dlt: libkbtplatform does not use libdlt" >&2; exit 1; }
        ./consumer-pc
        talk_to_simd /tmp ./consumer-pc /usr/bin/kbt-simd
    '
    say "apt-get by name in a clean $suite root, headers, pkg-config and find_package consumers against kbt-simd, documentation, man, completion, libkbtplatform0-dlt"

    if [ -n "$armhf_debs" ]; then
        # Multi-Arch: same packages of both architectures may share a path
        # only with the same content.
        for deb in "$debs"/*_amd64.deb; do
            [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] || continue
            pkg=$(dpkg-deb -f "$deb" Package)
            other=$(echo "$armhf_debs/${pkg}_"*_armhf.deb)
            [ -f "$other" ] || { echo "$pkg has no armhf package" >&2; exit 1; }
            mkdir "$t/ma-amd64" "$t/ma-armhf"
            dpkg-deb -x "$deb" "$t/ma-amd64"
            dpkg-deb -x "$other" "$t/ma-armhf"
            (cd "$t/ma-amd64" && find . -type f) | while read -r f; do
                [ ! -e "$t/ma-armhf/$f" ] || cmp -s "$t/ma-amd64/$f" "$t/ma-armhf/$f" ||
                    { echo "$pkg (Multi-Arch: same): $f differs between amd64 and armhf" >&2; exit 1; }
            done
            rm -rf "$t/ma-amd64" "$t/ma-armhf"
        done
        say "the Multi-Arch: same packages of amd64 and armhf have the same content at every shared path"
        # The relations of the DLT build are per architecture: dpkg (which
        # enforces Conflicts whatever --force-depends says) installs the
        # armhf libraries beside the amd64 ones and swaps each
        # architecture's DLT build in, and nothing of the other
        # architecture goes.
        in_root '
            apt install libkbtplatform0:amd64
            must_not libkbtplatform0-dlt:amd64
            dpkg -i --force-depends repo/libkbtplatform0_*_armhf.deb >/dev/null 2>&1 || true
            must_have libkbtplatform0:armhf libkbtplatform0:amd64 libkbt0:amd64
            dpkg -i --force-depends repo/libkbtplatform0-dlt_*_armhf.deb >/dev/null 2>&1 || true
            must_not libkbtplatform0:armhf
            must_have libkbtplatform0-dlt:armhf libkbtplatform0:amd64 libkbt0:amd64 libkbt-dev:amd64
            dpkg -i repo/libkbtplatform0-dlt_*_amd64.deb >/dev/null
            must_not libkbtplatform0:amd64
            must_have libkbtplatform0-dlt:amd64 libkbtplatform0-dlt:armhf libkbt0:amd64
            dpkg --purge libkbtplatform0-dlt:armhf >/dev/null
        '
        say "each architecture's libkbtplatform0-dlt takes the place of that architecture's libkbtplatform0 only"
        # The whole armhf stack through apt. Debian's libnanomsg5 is not
        # Multi-Arch: same (and its builds differ per architecture), so the
        # full stacks of two architectures cannot be installed together: the
        # amd64 one goes first.
        in_root '
            apt purge --auto-remove libkbt0:amd64 libkbtplatform0-dlt:amd64
            must_not libkbt-dev:amd64 kbt-tools:amd64 libnanomsg5:amd64
            apt install libkbt-dev:armhf kbt-tools:armhf
            must_have libkbt0:armhf libkbtplatform0:armhf libkbt-dev:armhf kbt-tools:armhf
        '
        triple=arm-linux-gnueabihf
        # shellcheck disable=SC2046
        "$triple-gcc" -std=c99 -Wall -Wextra -Werror --sysroot="$r" \
            -o "$r/tmp/consumer-arm-pc" "$src/tests/consumer/consumer.c" \
            $(PKG_CONFIG_SYSROOT_DIR="$r" PKG_CONFIG_LIBDIR="$r/usr/lib/$triple/pkgconfig" \
                pkg-config --cflags --libs kbt)
        cmake --no-warn-unused-cli -S "$src/tests/consumer" -B "$t/consumer-arm-cmake" \
            -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=arm -DCMAKE_C_COMPILER="$triple-gcc" \
            -DCMAKE_LIBRARY_ARCHITECTURE=$triple -DCMAKE_SYSROOT="$r" -DCMAKE_FIND_ROOT_PATH="$r" \
            -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY \
            -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY \
            >/dev/null
        cmake --build "$t/consumer-arm-cmake" >/dev/null
        cp "$t/consumer-arm-cmake/consumer" "$r/tmp/consumer-arm-cmake"
        cp "$(command -v qemu-arm-static)" "$r/tmp/qemu-arm-static"
        in_root '
            file_arch() { readelf -h "$1" | grep -q "Machine:.*ARM" || { echo "$1 is not ARM" >&2; exit 1; }; }
            file_arch consumer-arm-pc
            file_arch /usr/bin/kbt-simd
            ./qemu-arm-static ./consumer-arm-pc
            ./qemu-arm-static ./consumer-arm-cmake
            talk_to_simd /tmp "./qemu-arm-static ./consumer-arm-pc" ./qemu-arm-static /usr/bin/kbt-simd
            talk_to_simd /tmp "./qemu-arm-static ./consumer-arm-cmake" ./qemu-arm-static /usr/bin/kbt-simd
            apt install libkbtplatform0-dlt:armhf
            must_not libkbtplatform0:armhf
            must_have libkbtplatform0-dlt:armhf libkbt0:armhf libkbt-dev:armhf kbt-tools:armhf
            readelf -d /usr/lib/arm-linux-gnueabihf/libkbtplatform.so.0 | grep -q "libdlt.so.2" ||
                { echo "libkbtplatform0-dlt:armhf does not use libdlt" >&2; exit 1; }
            ./qemu-arm-static ./consumer-arm-pc
            talk_to_simd /tmp "./qemu-arm-static ./consumer-arm-pc" ./qemu-arm-static /usr/bin/kbt-simd
        '
        say "armhf: apt-get by name, cross-built pkg-config and find_package consumers against the armhf kbt-simd under qemu, libkbtplatform0-dlt:armhf"
    fi

    in_root '
        apt purge --auto-remove $(dpkg-query -W -f="\${binary:Package}\n" "libkbt*" "kbt-tools*" 2>/dev/null)
        left=$(dpkg -l | awk "\$1 != \"un\" && \$2 ~ /^(libkbt|kbt-tools)/ { print \$1, \$2 }")
        [ -z "$left" ] || { echo "dpkg still records: $left" >&2; exit 1; }
    '
    rm -f "$r/etc/apt/sources.list.d/kbt-check.list"
    umount -R "$r/tmp" "$r/dev" "$r/proc"
    if ! diff <(echo "$before") <(snapshot) >&2; then
        echo "the root is not as it was before the packages came (above: < gone, > new or changed)" >&2
        exit 1
    fi
    say "apt-get purge --auto-remove left the root as it was"
    ;;

*)
    echo "usage: $0 prefix BUILD_DIR | root DEBS_DIR [ARMHF_DEBS_DIR]" >&2
    exit 2
    ;;
esac
