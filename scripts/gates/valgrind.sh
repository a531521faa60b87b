#!/usr/bin/env bash
# valgrind memcheck gate: each gtest program of the database layer (not the
# windows) runs once under memcheck, against a throwaway cluster; any memory
# error or definite leak fails.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

BUILD="$ROOT/build-valgrind"
command -v valgrind >/dev/null || finish valgrind 2 "valgrind not found (scripts/deps.sh)"

configure "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKELVO_BUILD_APP=OFF -DKELVO_BUILD_TESTS=ON -DKELVO_BUILD_BENCH=OFF -DKELVO_BUILD_FUZZ=OFF ||
    finish valgrind 1 "configure failed (log: build-valgrind/configure.log)"
cmake --build "$BUILD" -j "$JOBS" >"$BUILD/build.log" 2>&1 ||
    { grep -E 'error|Error' "$BUILD/build.log" | head -n 30 >&2; finish valgrind 1 "build failed (log: build-valgrind/build.log)"; }

# The gtest programs ctest knows, once each, with the working folder ctest gives them.
mapfile -t programs < <(cd "$BUILD" && ctest --show-only=json-v1 | python3 -c '
import json, sys
seen = {}
for t in json.load(sys.stdin).get("tests", []):
    cmd = t.get("command") or []
    if len(cmd) < 2 or not any(a.startswith("--gtest_filter") for a in cmd):
        continue
    wd = next((p["value"] for p in t.get("properties", []) if p["name"] == "WORKING_DIRECTORY"), "")
    seen.setdefault(cmd[0], wd)
for exe, wd in sorted(seen.items()):
    print(exe + "\t" + wd)
')
[ ${#programs[@]} -gt 0 ] || finish valgrind 1 "no gtest programs found in build-valgrind"

PGDIR="$BUILD/pgtest-valgrind"
stop_cluster() { "$ROOT/scripts/pgcluster.sh" stop "$PGDIR" >/dev/null 2>&1 || true; }
trap stop_cluster EXIT
"$ROOT/scripts/pgcluster.sh" start "$PGDIR" >"$BUILD/pgcluster.log" 2>&1 ||
    { cat "$BUILD/pgcluster.log" >&2; finish valgrind 1 "the test cluster did not start"; }
export KELVO_TEST_PGENV="$PGDIR/env"

logs="$BUILD/memcheck"
rm -rf "$logs" && mkdir -p "$logs"
# A program that hangs fails after TIMEOUT seconds (memcheck runs it ~20 times slower).
TIMEOUT="${VALGRIND_TIMEOUT:-900}"
export logs GATES_DIR TIMEOUT
# Programs run side by side: each is slow under memcheck, and they share nothing
# but the cluster, which ctest -j shares the same way.
printf '%s\n' "${programs[@]}" | xargs -r -d '\n' -P "$JOBS" -I{} bash -c '
    exe="${1%%$'"'"'\t'"'"'*}"; wd="${1#*$'"'"'\t'"'"'}"; name="$(basename "$exe")"
    cd "${wd:-$(dirname "$exe")}" || exit 1
    timeout --signal=TERM --kill-after=30 "$TIMEOUT" valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite \
        --show-leak-kinds=definite --error-exitcode=99 --num-callers=40 \
        --suppressions="$GATES_DIR/valgrind.supp" --log-file="$logs/$name.%p.memcheck" \
        "$exe" --gtest_color=no >"$logs/$name.out" 2>&1
    echo "$? $name" >"$logs/$name.rc"
' _ {}

rc=0
failed=()
for f in "$logs"/*.rc; do
    read -r code name <"$f"
    if [ "$code" -ne 0 ]; then
        rc=1
        case "$code" in
            99) why="memcheck errors" ;;
            124 | 137) why="timed out after ${TIMEOUT}s" ;;
            *) why="tests failed (exit $code)" ;;
        esac
        failed+=("$name: $why")
        echo "--- $name: $why" >&2
        grep -hE '== (Invalid|Conditional|Use of|Syscall|Mismatched|Source and destination)|are definitely lost|ERROR SUMMARY' \
            "$logs/$name".*.memcheck | sed 's/^==[0-9]*== //' | sort | uniq -c | sort -rn | head -n 15 >&2
        grep -E '^\[  FAILED  \]' "$logs/$name.out" | head -n 15 >&2
    fi
done
for f in "${failed[@]}"; do echo "valgrind: $f (logs: build-valgrind/memcheck/)" >&2; done
finish valgrind "$rc" "${#programs[@]} programs, ${#failed[@]} failed (logs: build-valgrind/memcheck/)"
