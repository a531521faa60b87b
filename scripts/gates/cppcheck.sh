#!/usr/bin/env bash
# cppcheck gate over app/ and db/; any finding fails. Accepted findings live in
# cppcheck.supp, each with its reason, or inline as "// cppcheck-suppress id".
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

BUILD="$ROOT/build-cppcheck"
command -v cppcheck >/dev/null || finish cppcheck 2 "cppcheck not found (scripts/deps.sh)"
mkdir -p "$BUILD"

mapfile -t files < <(list_sources app db | grep '\.cpp$')
log="$BUILD/cppcheck.log"
# Own include roots only: walking Qt's and libstdc++'s headers costs minutes and
# finds nothing of ours; the qt and posix libraries tell cppcheck about their APIs.
cppcheck --enable=warning,performance,portability --error-exitcode=1 --inline-suppr \
    --std=c++20 --language=c++ --library=qt --library=posix --library=googletest \
    --suppressions-list="$GATES_DIR/cppcheck.supp" \
    --cppcheck-build-dir="$BUILD" -j "$JOBS" --quiet \
    -I "$ROOT" -I "$ROOT/app" -D__linux__ -D__GNUC__ \
    --template='{file}:{line}:{column}: {severity}: {message} [{id}]' \
    "${files[@]}" >"$log" 2>&1
rc=$?
findings=$(grep -cE ': (error|warning|performance|portability|style|information): ' "$log")
sed "s|^$ROOT/||" "$log" | grep -E ': (error|warning|performance|portability|style|information): '
[ "$findings" -eq 0 ] || rc=1
finish cppcheck "$rc" "$findings findings in ${#files[@]} files (log: build-cppcheck/cppcheck.log)"
