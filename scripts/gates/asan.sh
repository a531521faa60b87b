#!/usr/bin/env bash
# AddressSanitizer + UndefinedBehaviorSanitizer gate: the whole project (windows
# included) built in build-asan and its whole ctest suite run; any report fails.
#   asan.sh            configure, build, test
#   CXX=clang++ asan.sh   same with clang
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

BUILD="$ROOT/build-asan"
SAN="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"

configure "$BUILD" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="-O1 -g $SAN" -DCMAKE_C_FLAGS="-O1 -g $SAN" \
    -DCMAKE_EXE_LINKER_FLAGS="$SAN" -DCMAKE_SHARED_LINKER_FLAGS="$SAN" \
    -DKELVO_BUILD_APP=ON -DKELVO_BUILD_TESTS=ON -DKELVO_BUILD_BENCH=OFF -DKELVO_BUILD_FUZZ=OFF ||
    finish asan 1 "configure failed (log: build-asan/configure.log)"
cmake --build "$BUILD" -j "$JOBS" >"$BUILD/build.log" 2>&1 ||
    { grep -E 'error|Error' "$BUILD/build.log" | head -n 30 >&2; finish asan 1 "build failed (log: build-asan/build.log)"; }

# Every report ends the process with a failure; leaks are reported at exit.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:exitcode=86:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:detect_invalid_pointer_pairs=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=87:report_error_type=1"
# Leaks of libraries the project does not own, one entry each, with the reason.
export LSAN_OPTIONS="suppressions=$GATES_DIR/lsan.supp:print_suppressions=0:exitcode=88"
export QT_QPA_PLATFORM=offscreen

log="$BUILD/ctest.log"
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS" --timeout "${ASAN_TEST_TIMEOUT:-300}") >"$log" 2>&1
rc=$?
# A report the test runner swallowed still counts.
if grep -qE '^(==[0-9]+==ERROR: |SUMMARY: (Address|Leak|UndefinedBehavior)Sanitizer|.*runtime error: )' "$log"; then
    grep -E 'ERROR: |SUMMARY: |runtime error: ' "$log" | sort -u | head -n 20 >&2
    rc=1
fi
summary="$(grep -E 'tests passed|tests failed' "$log" | tail -n 1)"
[ "$rc" -eq 0 ] || grep -E '^\s+[0-9]+ - .*\((Failed|Subprocess|Timeout|SEGFAULT|Not Run|Exception)' "$log" >&2
finish asan "$rc" "${summary:-no test summary} (log: build-asan/ctest.log)"
