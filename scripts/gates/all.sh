#!/usr/bin/env bash
# Runs every quality gate in turn, goes on after a failure, and reports which failed.
#   all.sh                 every gate
#   all.sh tidy asan       only those, in that order
# FUZZ_SECONDS sets the fuzzing time (default 60).
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

gates=("$@")
[ ${#gates[@]} -gt 0 ] || gates=(format tidy cppcheck asan valgrind fuzz)

failed=()
times=()
for g in "${gates[@]}"; do
    [ -x "$GATES_DIR/$g.sh" ] || { echo "all: no gate $g" >&2; failed+=("$g"); continue; }
    echo "=== gate $g"
    start=$SECONDS
    if ! "$GATES_DIR/$g.sh"; then failed+=("$g"); fi
    times+=("$g $((SECONDS - start))s")
done
echo "=== times: ${times[*]}"
if [ ${#failed[@]} -eq 0 ]; then
    finish all 0 "every gate passed: ${gates[*]}"
fi
finish all 1 "failed: ${failed[*]}"
