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
echo "install check: find_package and pkg-config consumers built and ran"
