#!/usr/bin/env bash
# Fuzzing gate: the dBase fuzzer (fuzz/run.sh) for a bounded time over its
# committed corpus; a crash, leak or timeout it finds fails the gate.
#   fuzz.sh [SECONDS]     default 60, or FUZZ_SECONDS; FUZZ_JOBS parallel fuzzers (default 1)
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

seconds="${1:-${FUZZ_SECONDS:-60}}"
jobs="${FUZZ_JOBS:-1}"
if [ ! -x "$ROOT/fuzz/run.sh" ]; then
    echo "gate fuzz: SKIP - fuzz/run.sh is not there yet"
    exit 0
fi
mkdir -p "$ROOT/build-fuzz"
log="$ROOT/build-fuzz/gate.log"
"$ROOT/fuzz/run.sh" "$seconds" "$jobs" >"$log" 2>&1
rc=$?
if [ "$rc" -ne 0 ]; then
    grep -E 'ERROR: |SUMMARY: |runtime error: |Test unit written|error:' "$log" | head -n 20 >&2 || tail -n 20 "$log" >&2
fi
runs="$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | awk '{s += $2} END {print s + 0}')"
finish fuzz "$rc" "$seconds s, $runs inputs run (log: build-fuzz/gate.log, findings: build-fuzz/findings/)"
