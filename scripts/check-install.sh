#!/bin/bash
# Checks libkbt as an integrator gets it, three ways:
#
#   scripts/check-install.sh prefix BUILD_DIR
#       `cmake --install` into a temporary prefix (a relocated install):
#       the application of tests/consumer builds with find_package(kbt) and
#       with plain pkg-config, and runs.
#   scripts/check-install.sh host DEBS_DIR
#       In a throwaway root (this machine's root under an overlay, in a
#       private mount namespace): installs libkbt0, libkbt-dev and kbt-tools
#       with dpkg -i, builds the application with plain pkg-config and with
#       find_package(kbt), runs it against the installed kbt-simd, reads
#       `man kbtctl`, tries kbtctl's completion, swaps libkbt0 for
#       libkbt0-dlt, removes everything with dpkg --purge and checks that
#       nothing is left: the overlay's upper layer holds only dpkg's own
#       records then.
#   scripts/check-install.sh armhf DEBS_DIR SYSROOT
#       The same for the armhf packages, in a fresh dpkg root (dpkg --root
#       with a database of its own): the armhf runtime packages that
#       scripts/armhf-sysroot.sh downloaded and the built packages are
#       installed with dpkg -i, the application is cross-built against that
#       root with pkg-config and find_package, and it and the installed
#       kbt-simd run under qemu-arm-static with the root's own C library.
#       The libkbt packages' maintainer scripts (they have none but dpkg's
#       trigger) would run outside the root (dpkg's chrootless mode): an
#       armhf chroot would need the kernel to start ARM programs through
#       qemu (binfmt_misc), which is a change to the whole machine.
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
    for _ in $(seq 100); do
        [ -S "$tmp/kbt_ipc" ] && break
        sleep 0.1
    done
    [ -S "$tmp/kbt_ipc" ] || { echo "kbt-simd did not listen" >&2; kill "$sim"; return 1; }
    $consumer --talk || rc=$?
    kill -TERM "$sim"
    wait "$sim" || true
    return $rc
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

host)
    debs=$(cd "$2" && pwd)
    if [ "${KBT_IN_THROWAWAY:-}" != 1 ]; then
        exec unshare --mount --pid --fork --kill-child env KBT_IN_THROWAWAY=1 "$0" "$@"
    fi
    mount --make-rprivate /
    t=$(mktemp -d)
    mount -t tmpfs tmpfs "$t"
    mkdir "$t/upper" "$t/work" "$t/root"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$t/upper,workdir=$t/work" "$t/root"
    r=$t/root
    mount -t proc proc "$r/proc"
    mount --rbind /dev "$r/dev"
    mount -t tmpfs tmpfs "$r/tmp"
    mkdir "$r/tmp/debs" "$r/tmp/src"
    mount --bind "$debs" "$r/tmp/debs"
    mount --bind "$src" "$r/tmp/src"
    # Minimal images keep dpkg from unpacking manual pages; a Debian system
    # does not, and the check reads one.
    rm -f "$r"/etc/dpkg/dpkg.cfg.d/excludes "$r"/etc/dpkg/dpkg.cfg.d/docker*
    chroot "$r" /bin/bash -euo pipefail -c '
        cd /tmp
        export KDLT_STDERR=0
        dpkg -i debs/libkbt0_*.deb debs/libkbt-dev_*.deb debs/kbt-tools_*.deb >/dev/null
        cc -std=c99 -Wall -Wextra -Werror -o consumer-pc src/tests/consumer/consumer.c \
            $(pkg-config --cflags --libs kbt)
        cmake -S src/tests/consumer -B consumer-cmake >/dev/null
        cmake --build consumer-cmake >/dev/null
        ./consumer-pc
        ./consumer-cmake/consumer
        '"$(declare -f talk_to_simd)"'
        talk_to_simd /tmp ./consumer-pc /usr/bin/kbt-simd
        talk_to_simd /tmp ./consumer-cmake/consumer /usr/bin/kbt-simd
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
        # The DLT build takes the place of libkbt0.
        dpkg -i debs/libkbt0-dlt_*.deb >/dev/null
        dpkg-query -W -f="\${db:Status-Abbrev}" libkbt0 2>/dev/null | grep -q "^ii" &&
            { echo "libkbt0 still installed beside libkbt0-dlt" >&2; exit 1; }
        readelf -d /usr/lib/*/libkbtplatform.so.0 | grep -q "libdlt.so.2" ||
            { echo "libkbt0-dlt: libkbtplatform does not use libdlt" >&2; exit 1; }
        ./consumer-pc
        talk_to_simd /tmp ./consumer-pc /usr/bin/kbt-simd
        dpkg --purge kbt-tools libkbt-dev libkbt0-dlt >/dev/null
    '
    say "dpkg -i, pkg-config and find_package consumers against kbt-simd, man, completion, libkbt0-dlt, dpkg --purge"
    # What dpkg left: the upper layer may hold dpkg's database and log, the
    # caches its triggers rebuilt (ldconfig's and man-db's), and the
    # folders above them. Anything else, or any folder the lower root does
    # not have, is a leftover.
    left=$(cd "$t/upper" && find . -mindepth 1 \
        ! -path './var/lib/dpkg' ! -path './var/lib/dpkg/*' \
        ! -path './var/log' ! -path './var/log/dpkg.log' ! -path './var/log/alternatives.log' \
        ! -path './var/cache/man' ! -path './var/cache/man/*' \
        ! -path './etc/ld.so.cache' ! -path './var/cache/ldconfig' ! -path './var/cache/ldconfig/aux-cache' \
        ! -path './etc/dpkg' ! -path './etc/dpkg/dpkg.cfg.d' \
        ! -path './etc/dpkg/dpkg.cfg.d/*' \
        -print | while read -r p; do
            if [ -d "$t/upper/$p" ] && [ ! -c "$t/upper/$p" ] && [ -d "/$p" ]; then continue; fi
            echo "$p"
        done)
    if [ -n "$left" ]; then
        echo "left behind after dpkg --purge:" >&2
        echo "$left" | sed 's/^/  /' >&2
        exit 1
    fi
    if grep -q -E '^Package: (libkbt0|libkbt0-dlt|libkbt-dev|kbt-tools)$' "$r/var/lib/dpkg/status"; then
        echo "dpkg still records a libkbt package" >&2
        exit 1
    fi
    say "nothing left behind"
    ;;

armhf)
    debs=$(cd "$2" && pwd)
    sysroot=$(cd "$3" && pwd)
    t=$(mktemp -d)
    trap 'rm -rf "$t"' EXIT
    r=$t/root
    mkdir -p "$r/var/lib/dpkg/info" "$r/var/lib/dpkg/updates" "$r/var/lib/dpkg/triggers" "$r/tmp"
    touch "$r/var/lib/dpkg/status"
    dpk() { dpkg --root="$r" --log=/dev/null --force-script-chrootless "$@"; }
    dpk --add-architecture armhf
    # The base of the root: the armhf C and C++ runtime, nanomsg and libdlt,
    # unpacked and recorded as installed the way debootstrap's first stage
    # does it (their maintainer scripts expect to run inside an armhf
    # system). They are what the libkbt packages are checked against.
    for deb in "$sysroot"/debs/*.deb; do
        dpkg-deb -x "$deb" "$r"
        # dpkg names the file list with the architecture for Multi-Arch: same.
        pkg=$(dpkg-deb --show --showformat='${Package}' "$deb")
        [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] && pkg=$pkg:armhf
        { dpkg-deb -f "$deb"; echo "Status: install ok installed"; echo; } >>"$r/var/lib/dpkg/status"
        { echo /.; dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|; s|/$||' | grep -v '^$'; } \
            >"$r/var/lib/dpkg/info/$pkg.list"
    done
    snapshot() { (cd "$r" && find . -path ./var/lib/dpkg -prune -o -path ./tmp -prune -o -print | sort); }
    before=$(snapshot)
    dpk -i "$debs"/libkbt0_*_armhf.deb "$debs"/libkbt-dev_*_armhf.deb "$debs"/kbt-tools_*_armhf.deb >/dev/null
    triple=arm-linux-gnueabihf
    run() { qemu-arm-static -L "$r" "$@"; }
    export KDLT_STDERR=0
    # shellcheck disable=SC2046
    "$triple-gcc" -std=c99 -Wall -Wextra -Werror --sysroot="$r" -isystem /usr/$triple/include \
        -o "$t/consumer-pc" "$src/tests/consumer/consumer.c" \
        $(PKG_CONFIG_SYSROOT_DIR="$r" PKG_CONFIG_LIBDIR="$r/usr/lib/$triple/pkgconfig" \
            pkg-config --cflags --libs kbt)
    cmake -S "$src/tests/consumer" -B "$t/consumer-cmake" \
        -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=arm -DCMAKE_C_COMPILER="$triple-gcc" \
        -DCMAKE_LIBRARY_ARCHITECTURE=$triple -DCMAKE_FIND_ROOT_PATH="$r" \
        -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY \
        -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
        -DCMAKE_C_FLAGS="--sysroot=$r -isystem /usr/$triple/include" \
        -DCMAKE_EXE_LINKER_FLAGS="--sysroot=$r" >/dev/null
    cmake --build "$t/consumer-cmake" >/dev/null
    run "$t/consumer-pc"
    run "$t/consumer-cmake/consumer"
    # The fixed endpoint /tmp/kbt_ipc: in a private mount namespace with a
    # /tmp of its own.
    KBT_SANDBOX_KEEP="$t:$src" "$src/tests/sandbox.sh" /bin/bash -euo pipefail -c "
        $(declare -f talk_to_simd)
        talk_to_simd /tmp 'qemu-arm-static -L $r $t/consumer-pc' qemu-arm-static -L '$r' '$r/usr/bin/kbt-simd'
        talk_to_simd /tmp 'qemu-arm-static -L $r $t/consumer-cmake/consumer' qemu-arm-static -L '$r' '$r/usr/bin/kbt-simd'"
    page=$(MANPATH="$r/usr/share/man" man -P cat kbtctl 2>/dev/null || true)
    grep -q "kbtctl - drive the terminal" <<<"$page" ||
        { echo "man kbtctl shows no page" >&2; exit 1; }
    say "dpkg -i, pkg-config and find_package consumers against kbt-simd under qemu, man"
    dpk -i "$debs"/libkbt0-dlt_*_armhf.deb >/dev/null
    run "$t/consumer-pc"
    dpk --purge kbt-tools libkbt-dev libkbt0-dlt >/dev/null
    # The root as it was before the libkbt packages came, dpkg's records
    # aside.
    if ! diff <(echo "$before") <(snapshot) >&2 ||
        grep -q -E '^Package: (libkbt0|libkbt0-dlt|libkbt-dev|kbt-tools)$' "$r/var/lib/dpkg/status"; then
        echo "left behind after dpkg --purge (above: < gone, > new)" >&2
        exit 1
    fi
    say "dpkg --purge left nothing behind"
    ;;

*)
    echo "usage: $0 prefix BUILD_DIR | host DEBS_DIR | armhf DEBS_DIR SYSROOT" >&2
    exit 2
    ;;
esac
