#!/bin/bash
# Builds the whole suite with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs every test, then the same with ThreadSanitizer. Exits non-zero
# when a build fails, a test fails, or any sanitizer report appears in the
# output of any process of the run (child processes of the tests included,
# whose exit status a test may not look at).
#
# Every test runs through tests/sandbox.sh as usual; the sanitizer options
# reach it through the environment.
#
# Usage: scripts/sanitize.sh [--asan-only | --tsan-only]
# Build folders: KBT_BUILD_ASAN (default build-asan), KBT_BUILD_TSAN (default
# build-tsan). Parallel jobs: KBT_JOBS (default: the number of processors).
# A summary of each run is written to <build folder>/sanitize-summary.txt.
set -uo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
asan_dir=${KBT_BUILD_ASAN:-$repo/build-asan}
tsan_dir=${KBT_BUILD_TSAN:-$repo/build-tsan}
jobs=${KBT_JOBS:-$(nproc)}
run_asan=1
run_tsan=1
for arg in "$@"; do
    case "$arg" in
        --asan-only) run_tsan=0 ;;
        --tsan-only) run_asan=0 ;;
        *) echo "usage: $0 [--asan-only | --tsan-only]" >&2; exit 2 ;;
    esac
done

# A finding stops the process at once (halt_on_error), so it also fails the
# test that ran it. The run's whole output is searched afterwards as well.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export LSAN_OPTIONS="suppressions=$repo/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# The transport's nanomsg is not instrumented. Its own memory accesses are
# invisible to the thread sanitizer, and its locks and threads go through
# the intercepted pthread calls; no code of this project shares memory
# through a message, so no suppression is needed.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
if [ -f "$repo/tests/tsan.supp" ]; then
    TSAN_OPTIONS="$TSAN_OPTIONS:suppressions=$repo/tests/tsan.supp"
fi

# What any sanitizer writes at the start of a report.
findings_pattern='ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: ThreadSanitizer|ThreadSanitizer: reported|runtime error:|ERROR: UndefinedBehaviorSanitizer|SUMMARY: (Address|Thread|UndefinedBehavior|Leak)Sanitizer'

status=0
summary=()

run_one() { # label build_dir sanitizers build_type
    local label=$1 dir=$2 sanitizers=$3 build_type=$4
    local log="$dir/sanitize-ctest.log" out="$dir/sanitize-summary.txt"
    echo "==== $label: configure ($sanitizers, $build_type)"
    mkdir -p "$dir"
    if ! cmake -S "$repo" -B "$dir" -DCMAKE_BUILD_TYPE="$build_type" \
        -DKBT_SANITIZE="$sanitizers" -DKBT_BUILD_TESTS=ON >"$dir/sanitize-configure.log" 2>&1; then
        cat "$dir/sanitize-configure.log" >&2
        summary+=("$label: configure FAILED")
        status=1
        return
    fi
    echo "==== $label: build"
    if ! cmake --build "$dir" -j "$jobs" >"$dir/sanitize-build.log" 2>&1; then
        tail -n 60 "$dir/sanitize-build.log" >&2
        summary+=("$label: build FAILED")
        status=1
        return
    fi
    echo "==== $label: tests"
    local start rc passed failed total findings seconds
    start=$(date +%s)
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" >"$log" 2>&1
    rc=$?
    seconds=$(($(date +%s) - start))
    # ctest keeps the output of every test, passed ones included, here.
    local all="$dir/Testing/Temporary/LastTest.log"
    findings=$(grep -a -E -c "$findings_pattern" "$all" 2>/dev/null)
    findings=${findings:-0}
    total=$(grep -a -E -o '[0-9]+ tests failed out of [0-9]+' "$log" | awk '{print $6}')
    failed=$(grep -a -E -o '[0-9]+ tests failed out of [0-9]+' "$log" | awk '{print $1}')
    total=${total:-0}
    failed=${failed:-0}
    passed=$((total - failed))
    tail -n 15 "$log"
    if [ "$findings" != 0 ]; then
        echo "---- $label: sanitizer reports (first lines of each)" >&2
        grep -a -E -A 12 "$findings_pattern" "$all" | head -n 200 >&2
    fi
    {
        echo "label=$label"
        echo "sanitizers=$sanitizers"
        echo "tests=$total"
        echo "passed=$passed"
        echo "failed=$failed"
        echo "findings=$findings"
        echo "seconds=$seconds"
        echo "commit=$(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)"
        echo "date=$(date -u +%Y-%m-%d)"
    } >"$out"
    summary+=("$label: $passed of $total tests passed, $findings sanitizer report lines, ${seconds}s")
    if [ "$rc" != 0 ] || [ "$findings" != 0 ]; then
        status=1
    fi
}

if [ "$run_asan" = 1 ]; then
    run_one "address,undefined" "$asan_dir" "address,undefined" Debug
fi
if [ "$run_tsan" = 1 ]; then
    run_one "thread" "$tsan_dir" "thread" RelWithDebInfo
fi

echo "==== summary"
for line in "${summary[@]}"; do
    echo "$line"
done
if [ "$status" = 0 ]; then
    echo "sanitizer runs clean"
else
    echo "sanitizer runs FAILED"
fi
exit "$status"
