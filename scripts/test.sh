#!/bin/bash
# Runs every check of the project:
#   1. include/kbt.h compiles on its own as C99 and as C++ (strict warnings),
#      and its reference builds with Doxygen without a warning;
#   2. the host build: configure, build, the style check
#      (scripts/check-style.sh: clang-format, clang-tidy), ctest;
#   3. libkbt.so exports exactly the kbt_ functions of include/kbt.h, and
#      libkbtplatform.so exactly the KRP_API functions of the platform headers;
#   4. the 32-bit ARM build (cmake/toolchain-armhf.cmake) with its tests run
#      under qemu-arm-static, and the same export check on its libkbt.so.
# Every test runs inside tests/sandbox.sh, so the fixed paths (/tmp/kbt_ipc,
# TL.INI, ...) of this machine are never touched.
#
# Each build is also checked for hardening (full RELRO, stack protector,
# fortified calls). Before them it installs what they need
# (scripts/setup.sh), and after each build it checks a relocated
# `cmake --install` with an outside application, builds the Debian packages
# (scripts/debs.sh, with lintian --pedantic); the packages of both builds
# are then installed with apt-get in a clean Debian root and purged
# (scripts/check-install.sh root; the root is cached in /var/cache/kbt-ci).
# Then it runs the DLT build against a private dlt-daemon (host: the whole
# suite; armhf: the logging tests), runs the whole suite under the
# sanitizers (scripts/sanitize.sh) and fuzzes each fuzz target for
# KBT_FUZZ_SECONDS (default 20).
#
# Usage: scripts/test.sh [--no-setup] [--no-host] [--no-armhf] [--quick]
#   --quick skips the DLT build, the sanitizers and the fuzzing.
# Build folders: KBT_BUILD_HOST (default build-ci), KBT_BUILD_ARMHF (default
# build-armhf); build type KBT_BUILD_TYPE (default RelWithDebInfo).
# Exits non-zero when any step fails; later steps still run.
set -uo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
host_dir=${KBT_BUILD_HOST:-$repo/build-ci}
armhf_dir=${KBT_BUILD_ARMHF:-$repo/build-armhf}
build_type=${KBT_BUILD_TYPE:-RelWithDebInfo}
jobs=$(nproc)
run_host=1
run_armhf=1
run_setup=1
run_extra=1
for arg in "$@"; do
    case "$arg" in
        --no-host) run_host=0 ;;
        --no-armhf) run_armhf=0 ;;
        --no-setup) run_setup=0 ;;
        --quick) run_extra=0 ;;
        *) echo "usage: $0 [--no-setup] [--no-host] [--no-armhf] [--quick]" >&2; exit 2 ;;
    esac
done

# Everything the checks need is installed first (apt-get; safe to repeat).
if [ "$run_setup" = 1 ]; then
    bash "$repo/scripts/setup.sh" </dev/null || { echo "FAILED: setup" >&2; exit 1; }
fi

failed=()
ctest_failed=()
host_debs=
armhf_debs=
summaries=()
total_pass=0
total_fail=0
total_skip=0

# Each step's wall time, printed in the summary.
timings=()
step_name=
step_start=$SECONDS
step() {
    [ -n "$step_name" ] && timings+=("$(printf '%4d s  %s' $((SECONDS - step_start)) "$step_name")")
    step_name=$*
    step_start=$SECONDS
    printf '\n==== %s\n' "$*"
}
fail() { echo "FAILED: $*" >&2; failed+=("$*"); }

# The public header alone, as a C99 and a C++ client would include it.
check_header() { # label cc cxx
    local label=$1 cc=$2 cxx=$3 std
    for std in c99 c11; do
        if echo '#include "kbt.h"' |
            "$cc" -std=$std -pedantic-errors -Wall -Wextra -Werror -fsyntax-only \
                -I"$repo/include" -x c -; then
            echo "kbt.h compiles as $std ($label)"
        else
            fail "kbt.h as $std ($label)"
        fi
    done
    for std in c++11 c++17; do
        if echo '#include "kbt.h"' |
            "$cxx" -std=$std -pedantic-errors -Wall -Wextra -Werror -fsyntax-only \
                -I"$repo/include" -x c++ -; then
            echo "kbt.h compiles as $std ($label)"
        else
            fail "kbt.h as $std ($label)"
        fi
    done
}

# The dynamic symbols that libkbt.so defines must be the kbt_ functions that
# include/kbt.h declares, all of them and nothing else, each under the
# version node KBT_0 (Lib/libkbt.map).
check_exports() { # label nm lib
    local label=$1 nm=$2 lib=$3 want got syms unversioned
    if [ ! -f "$lib" ]; then
        fail "exports ($label): $lib was not built"
        return
    fi
    want=$(grep -o 'KBT_API[^(]*\bkbt_[A-Za-z0-9_]*[[:space:]]*(' "$repo/include/kbt.h" |
        grep -o 'kbt_[A-Za-z0-9_]*' | sort -u)
    # Version definitions show as absolute symbols named after the node.
    syms=$("$nm" -D --defined-only "$lib" | awk '$(NF-1) != "A" { print $NF }')
    got=$(echo "$syms" | sed 's/@.*//' | sort -u)
    unversioned=$(echo "$syms" | grep -v '@@KBT_0$')
    if [ "$want" = "$got" ] && [ -z "$unversioned" ]; then
        echo "libkbt.so ($label) exports the $(echo "$want" | wc -l) kbt_ functions of kbt.h, each as @@KBT_0, and nothing else"
    else
        echo "exported by $lib but not declared in kbt.h:" >&2
        comm -13 <(echo "$want") <(echo "$got") | sed 's/^/  /' >&2
        echo "declared in kbt.h but not exported:" >&2
        comm -23 <(echo "$want") <(echo "$got") | sed 's/^/  /' >&2
        echo "exported without the version node KBT_0:" >&2
        echo "$unversioned" | sed '/^$/d; s/^/  /' >&2
        fail "exports ($label)"
    fi
}

# The dynamic symbols that libkbtplatform.so defines must be the KRP_API
# functions of the platform headers (the C ones by name, those of krtimer.h
# as kr::timer::NAME), all of them and nothing else, each under the version
# node KBTPLATFORM_0 (platform/posix/libkbtplatform.map).
check_platform_exports() { # label nm lib
    local label=$1 nm=$2 lib=$3 want got syms unversioned
    if [ ! -f "$lib" ]; then
        fail "platform exports ($label): $lib was not built"
        return
    fi
    # A declaration starts its line with KRP_API; the name is the last word
    # before the first parenthesis, or before the semicolon of a variable.
    local name='s/^KRP_API[^(]*[ *]([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*\(.*/\1/; s/^KRP_API extern [^;]*[ *]([A-Za-z_][A-Za-z0-9_]*);.*/\1/'
    want=$( {
        grep -h '^KRP_API' "$repo"/platform/pipeq.h "$repo"/platform/kdlt.h \
            "$repo"/platform/kfile.h "$repo"/include/kbt/*.h | sed -E "$name"
        grep -h '^KRP_API' "$repo/platform/krtimer.h" | sed -E "$name" | sed 's/^/kr::timer::/'
    } | sort -u)
    syms=$("$nm" -D --defined-only "$lib" | awk '$(NF-1) != "A" { print $NF }')
    got=$(echo "$syms" | sed 's/@.*//' | c++filt | sed 's/(.*//' | sort -u)
    unversioned=$(echo "$syms" | grep -v '@@KBTPLATFORM_0$' | c++filt)
    if [ -n "$want" ] && [ "$want" = "$got" ] && [ -z "$unversioned" ]; then
        echo "libkbtplatform.so ($label) exports the $(echo "$want" | wc -l) KRP_API functions of the platform headers, each as @@KBTPLATFORM_0, and nothing else"
    else
        echo "exported by $lib but not declared KRP_API:" >&2
        comm -13 <(echo "$want") <(echo "$got") | sed 's/^/  /' >&2
        echo "declared KRP_API but not exported:" >&2
        comm -23 <(echo "$want") <(echo "$got") | sed 's/^/  /' >&2
        echo "exported without the version node KBTPLATFORM_0:" >&2
        echo "$unversioned" | sed '/^$/d; s/^/  /' >&2
        fail "platform exports ($label)"
    fi
}

# The shipped binaries are hardened: full RELRO (a GNU_RELRO segment and
# BIND_NOW), the stack protector and fortified libc calls. The two libraries
# need no static thread-local storage (no STATIC_TLS flag), so that a
# running process can open them with dlopen (CTest DlopenLoad does).
check_hardening() { # label readelf build_dir
    local label=$1 readelf=$2 dir=$3 file bad=0 dyn
    for file in libkbt.so libkbtplatform.so tools/kbtctl tools/kbt-simd; do
        if [ ! -f "$dir/$file" ]; then
            echo "hardening ($label): $file was not built" >&2
            bad=1
            continue
        fi
        dyn=$("$readelf" -W --dyn-syms "$dir/$file")
        "$readelf" -W -l "$dir/$file" | grep -q GNU_RELRO ||
            { echo "$file: no GNU_RELRO segment" >&2; bad=1; }
        "$readelf" -W -d "$dir/$file" | grep -Eq 'BIND_NOW|FLAGS_1.*NOW' ||
            { echo "$file: not linked with -z now" >&2; bad=1; }
        grep -q ' __stack_chk_fail' <<<"$dyn" ||
            { echo "$file: no stack protector" >&2; bad=1; }
        grep -Eq ' __[a-z0-9_]+_chk(@|$| )' <<<"$dyn" ||
            { echo "$file: no fortified libc call" >&2; bad=1; }
        case "$file" in
            *.so) if "$readelf" -W -d "$dir/$file" | grep -q 'STATIC_TLS'; then
                echo "$file: needs static TLS (initial-exec thread-local storage)" >&2
                bad=1
            fi ;;
        esac
    done
    if [ "$bad" = 0 ]; then
        echo "libkbt.so, libkbtplatform.so, kbtctl, kbt-simd ($label): full RELRO, stack protector, fortified calls; no static TLS in the libraries"
    else
        fail "hardening ($label)"
    fi
}

# Adds the counts of a JUnit file written by ctest to the totals.
count_junit() { # label file
    local counts
    counts=$(python3 - "$2" <<'PY'
import sys, xml.etree.ElementTree as ET
try:
    root = ET.parse(sys.argv[1]).getroot()
except Exception:
    print("0 0 0")
    sys.exit(0)
p = f = s = 0
for case in root.iter("testcase"):
    status = case.get("status", "")
    if case.find("failure") is not None or case.find("error") is not None or status == "fail":
        f += 1
    elif case.find("skipped") is not None or status in ("notrun", "disabled"):
        s += 1
    else:
        p += 1
print(p, f, s)
PY
)
    read -r p f s <<<"$counts"
    total_pass=$((total_pass + p))
    total_fail=$((total_fail + f))
    total_skip=$((total_skip + s))
    summaries+=("$1: $p passed, $f failed, $s skipped")
}

run_ctest() { # label build_dir
    local label=$1 dir=$2 log="$2/ctest.log" junit="$2/ctest-junit.xml"
    step "ctest ($label)"
    rm -f "$junit"
    # The tests name the build and source folders in KBT_SANDBOX_KEEP
    # themselves; test discovery runs without that, so a build under /tmp
    # needs them kept from here (the libraries, the armhf sysroot).
    KBT_SANDBOX_KEEP="$dir:$repo${KBT_SANDBOX_KEEP:+:$KBT_SANDBOX_KEEP}" ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" --output-junit "$junit" \
        ${KBT_CTEST_REGEX:+-R "$KBT_CTEST_REGEX"} \
        2>&1 | tee "$log"
    local rc=${PIPESTATUS[0]} before=$total_fail
    count_junit "$label" "$junit"
    if [ "$rc" != 0 ]; then
        # Failed tests are counted already; a ctest that failed without a
        # failed test (no tests, a crash) counts as one failure.
        if [ "$total_fail" -gt "$before" ]; then
            echo "FAILED: tests of ctest ($label)" >&2
            ctest_failed+=("$label")
        else
            fail "ctest ($label)"
        fi
    fi
}

configure_and_build() { # label build_dir cmake-args...
    local label=$1 dir=$2
    shift 2
    step "configure ($label)"
    if ! cmake -S "$repo" -B "$dir" -DCMAKE_BUILD_TYPE="$build_type" "$@"; then
        fail "configure ($label)"
        return 1
    fi
    step "build ($label)"
    if ! cmake --build "$dir" -j "$jobs"; then
        fail "build ($label)"
        return 1
    fi
}

if [ "$run_host" = 1 ]; then
    step "public header (host compilers)"
    check_header "host" "${CC:-cc}" "${CXX:-c++}"
    # The reference from the header's comments; any doxygen warning fails.
    step "reference (doxygen, warnings as errors)"
    mkdir -p "$host_dir/doc"
    if (cd "$repo" && KBT_DOC_OUT="$host_dir/doc" doxygen docs/Doxyfile); then
        echo "reference written to $host_dir/doc/html"
    else
        fail "reference (doxygen)"
    fi
    if configure_and_build host "$host_dir"; then
        step "exports (host)"
        check_exports host nm "$host_dir/libkbt.so"
        check_platform_exports host nm "$host_dir/libkbtplatform.so"
        check_hardening host readelf "$host_dir"
        # Formatting of every source, and clang-tidy (warnings as errors) on
        # the library, the common modules and the platform services, from
        # this build's compile commands.
        step "style (clang-format, clang-tidy)"
        bash "$repo/scripts/check-style.sh" "$host_dir" || fail "style"
        run_ctest host "$host_dir"
        step "install check (relocated prefix)"
        bash "$repo/scripts/check-install.sh" prefix "$host_dir" || fail "install check (relocated prefix)"
        step "Debian packages (host)"
        if bash "$repo/scripts/debs.sh" "$host_dir/debs"; then
            host_debs=$host_dir/debs
        else
            fail "Debian packages (host)"
        fi
    fi
fi

if [ "$run_armhf" = 1 ]; then
    step "public header (armhf compilers)"
    check_header "armhf" arm-linux-gnueabihf-gcc arm-linux-gnueabihf-g++
    step "armhf sysroot"
    if ! "$repo/scripts/armhf-sysroot.sh" "$armhf_dir/sysroot"; then
        fail "armhf sysroot"
    elif configure_and_build armhf "$armhf_dir" \
        -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-armhf.cmake" \
        -DKBT_ARMHF_SYSROOT="$armhf_dir/sysroot"; then
        step "exports (armhf)"
        check_exports armhf arm-linux-gnueabihf-nm "$armhf_dir/libkbt.so"
        check_platform_exports armhf arm-linux-gnueabihf-nm "$armhf_dir/libkbtplatform.so"
        check_hardening armhf arm-linux-gnueabihf-readelf "$armhf_dir"
        run_ctest armhf "$armhf_dir"
        step "Debian packages (armhf)"
        if bash "$repo/scripts/debs.sh" "$armhf_dir/debs" armhf "$armhf_dir/sysroot"; then
            armhf_debs=$armhf_dir/debs
        else
            fail "Debian packages (armhf)"
        fi
    fi
fi

# The packages of both builds, installed with apt-get in a clean Debian root
# (the armhf ones beside the amd64 ones, run under qemu), then purged.
if [ -n "$host_debs" ]; then
    step "install check (clean root${armhf_debs:+, host and armhf})"
    bash "$repo/scripts/check-install.sh" root "$host_debs" ${armhf_debs:+"$armhf_debs"} ||
        fail "install check (clean root)"
elif [ -n "$armhf_debs" ]; then
    echo "install check (clean root): skipped, it needs the host packages as well (no --no-host)"
fi

if [ "$run_extra" = 1 ] && [ "$run_host" = 1 ]; then
    # The library built with the DLT backend, checked against a private
    # dlt-daemon.
    if configure_and_build dlt "$repo/build-dlt-on" -DKBT_WITH_DLT=ON; then
        run_ctest dlt "$repo/build-dlt-on"
    fi
    # The same for armhf, under qemu: the logging tests and the DLT check
    # only, the part of the suite that the DLT backend changes (the whole
    # armhf suite has run above on the same sources).
    if [ "$run_armhf" = 1 ] && [ -f "$armhf_dir/sysroot/.kbt-sysroot" ]; then
        step "configure (dlt armhf)"
        if ! cmake -S "$repo" -B "$repo/build-armhf-dlt" -DCMAKE_BUILD_TYPE="$build_type" \
            -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-armhf.cmake" \
            -DKBT_ARMHF_SYSROOT="$armhf_dir/sysroot" -DKBT_WITH_DLT=ON; then
            fail "configure (dlt armhf)"
        else
            step "build (dlt armhf)"
            if cmake --build "$repo/build-armhf-dlt" -j "$jobs" \
                --target kbt kbtplatform dlt_client kdlt_test kdlt_level_test \
                kbt-simd dlopen_client logapi_test; then
                KBT_CTEST_REGEX='^(Kdlt|DltRecords|DlopenLoad|LogApi)' run_ctest "dlt armhf" "$repo/build-armhf-dlt"
            else
                fail "build (dlt armhf)"
            fi
        fi
    fi
    # The whole suite under AddressSanitizer with UBSan, then under
    # ThreadSanitizer; any finding fails.
    step "sanitizers"
    bash "$repo/scripts/sanitize.sh" || fail "sanitizers"
    # Bounded fuzzing of the dispatcher, the TL.INI lookups, the GBK
    # conversion, the record text formatter, kbtctl's command lines and
    # @FILE reader, and the client's end of a channel reading arbitrary bytes
    # (clang, libFuzzer, AddressSanitizer and UBSan).
    step "fuzzing (${KBT_FUZZ_SECONDS:-20} s per target)"
    bash "$repo/fuzz/run" "${KBT_FUZZ_SECONDS:-20}" "$repo/build-fuzz" || fail "fuzzing"
fi

step "summary"
for line in "${timings[@]}"; do
    echo "$line"
done
for line in "${summaries[@]}"; do
    echo "$line"
done
for what in "${ctest_failed[@]}"; do
    echo "failed step: ctest ($what)"
done
for what in "${failed[@]}"; do
    echo "failed step: $what"
done
total_fail=$((total_fail + ${#failed[@]}))
echo "${total_pass} passed, ${total_fail} failed, ${total_skip} skipped"
[ "${#failed[@]}" = 0 ] && [ "${#ctest_failed[@]}" = 0 ]
