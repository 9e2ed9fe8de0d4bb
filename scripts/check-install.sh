#!/bin/sh
# Installs a build into a temporary prefix and builds a small application
# against it twice: with find_package(kbt) and with pkg-config.
# Usage: scripts/check-install.sh BUILD_DIR
set -eu
build=$1
src=$(cd "$(dirname "$0")/.." && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
cmake -S "$src/tests/consumer" -B "$prefix/consumer-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/consumer-build" >/dev/null
LD_LIBRARY_PATH="$prefix/lib:$prefix/lib/$(gcc -print-multiarch 2>/dev/null || true)" \
    KDLT_STDERR=0 "$prefix/consumer-build/consumer"
libdir=$(ls -d "$prefix"/lib/pkgconfig "$prefix"/lib/*/pkgconfig 2>/dev/null | head -n1)
flags=$(PKG_CONFIG_PATH="$libdir" pkg-config --define-prefix --cflags --libs kbt)
# shellcheck disable=SC2086
cc -std=c99 -Wall -Wextra -Werror -o "$prefix/consumer-pc" "$src/tests/consumer/consumer.c" $flags
LD_LIBRARY_PATH="$(dirname "$libdir")" KDLT_STDERR=0 "$prefix/consumer-pc"
# The same application against the simulator, in the sandbox (the endpoint
# is the fixed "ipc:///tmp/kbt_ipc").
if [ -x "$build/tools/kbt-simd" ]; then
    KBT_SANDBOX_KEEP="$prefix:$build:$src" LD_LIBRARY_PATH="$(dirname "$libdir")" KDLT_STDERR=0 \
        "$src/tests/sandbox.sh" /bin/sh -c '
            "$1" --quiet & sim=$!
            ok=1
            for _ in $(seq 50); do
                [ -S /tmp/kbt_ipc ] && { ok=0; break; }
                sleep 0.1
            done
            [ "$ok" = 0 ] && "$2" --talk; rc=$?
            kill -TERM "$sim"; wait "$sim"
            exit $rc' sh "$build/tools/kbt-simd" "$prefix/consumer-pc"
    echo "install check: the installed copy talked to kbt-simd"
fi
echo "install check: find_package and pkg-config consumers built and ran"
