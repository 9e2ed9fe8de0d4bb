#!/bin/bash
# Checks the project's style:
#   1. clang-format (.clang-format) would change no C or C++ file of the
#      project (the generated GBK table is left out: its generator writes it);
#   2. clang-tidy (.clang-tidy) finds nothing in the sources of Lib/, Common/
#      and platform/, every warning an error, run in parallel on the compile
#      commands of a host build.
#
# Usage: scripts/check-style.sh [--format-only | --tidy-only] [BUILD_DIR]
# BUILD_DIR holds compile_commands.json (default build-ci; KBT_BUILD_HOST
# names it too); it is configured there when missing. Tidy runs KBT_TIDY_JOBS
# files at a time (default: the number of processors).
# Exits non-zero when either check finds something.
set -uo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
run_format=1
run_tidy=1
build_dir=${KBT_BUILD_HOST:-$repo/build-ci}
for arg in "$@"; do
    case "$arg" in
        --format-only) run_tidy=0 ;;
        --tidy-only) run_format=0 ;;
        -*) echo "usage: $0 [--format-only | --tidy-only] [BUILD_DIR]" >&2; exit 2 ;;
        *) build_dir=$arg ;;
    esac
done
jobs=${KBT_TIDY_JOBS:-$(nproc)}

pick() { # the first of the named programs that is installed
    local p
    for p in "$@"; do
        if command -v "$p" >/dev/null 2>&1; then echo "$p"; return 0; fi
    done
    return 1
}

status=0
cd "$repo" || exit 2

if [ "$run_format" = 1 ]; then
    format=$(pick clang-format-14 clang-format) || { echo "check-style: clang-format missing (scripts/setup.sh installs it)" >&2; exit 2; }
    mapfile -t files < <(git ls-files -- Lib Common include platform tools tests bench fuzz examples |
        grep -E '\.(c|h|cc|cpp|cxx|hpp)$' | grep -v '^Common/Gb2312ToUtf8_table\.cpp$')
    echo "clang-format: ${#files[@]} files"
    if ! printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$jobs" "$format" --dry-run -Werror; then
        echo "FAILED: clang-format would change the files named above" >&2
        status=1
    fi
fi

if [ "$run_tidy" = 1 ]; then
    tidy=$(pick clang-tidy-14 clang-tidy) || { echo "check-style: clang-tidy missing (scripts/setup.sh installs it)" >&2; exit 2; }
    if [ ! -f "$build_dir/compile_commands.json" ]; then
        cmake -S "$repo" -B "$build_dir" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null || exit 2
    fi
    # The sources that this build compiles (the DLT backend only when the
    # build found DLT), as compile_commands.json names them.
    mapfile -t sources < <(python3 - "$build_dir/compile_commands.json" "$repo" <<'EOF'
import json, os, sys
repo = os.path.realpath(sys.argv[2])
seen = set()
for entry in json.load(open(sys.argv[1])):
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, repo)
    if rel.split(os.sep)[0] in ("Lib", "Common", "platform") and rel not in seen:
        seen.add(rel)
        print(rel)
EOF
    )
    echo "clang-tidy: ${#sources[@]} files, $jobs at a time"
    # One clang-tidy per file; its output is kept whole so that parallel
    # runs never interleave their findings.
    out=$(mktemp -d)
    trap 'rm -rf "$out"' EXIT
    # GCC's code-generation flags that this clang does not know are left out
    # of the compile commands it reads (-mtls-dialect=gnu2: the platform
    # library's thread-local storage through TLS descriptors).
    mkdir "$out/db"
    python3 - "$build_dir/compile_commands.json" "$out/db/compile_commands.json" <<'EOF'
import json, sys
entries = json.load(open(sys.argv[1]))
for e in entries:
    if "command" in e:
        e["command"] = e["command"].replace(" -mtls-dialect=gnu2", "")
    if "arguments" in e:
        e["arguments"] = [a for a in e["arguments"] if a != "-mtls-dialect=gnu2"]
json.dump(entries, open(sys.argv[2], "w"))
EOF
    printf '%s\0' "${sources[@]}" | xargs -0 -P "$jobs" -I{} sh -c '
        log="$1/$(echo "$3" | tr / _).log"
        "$2" -p "$4" --quiet --warnings-as-errors="*" "$3" >"$log" 2>&1 || echo "$3" >>"$1/failed"
    ' sh "$out" "$tidy" {} "$out/db"
    cat "$out"/*.log | grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Error while processing' || true
    if [ -s "$out/failed" ]; then
        echo "FAILED: clang-tidy found something in $(wc -l <"$out/failed") files:" >&2
        sed 's/^/    /' "$out/failed" >&2
        # Findings per check, most frequent first.
        cat "$out"/*.log | grep -o -E '\[[a-z0-9.-]+(,-warnings-as-errors)?\]$' |
            sed 's/,-warnings-as-errors//' | sort | uniq -c | sort -rn >&2
        status=1
    fi
fi

exit $status
