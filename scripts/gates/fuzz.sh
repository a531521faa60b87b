#!/usr/bin/env bash
# Fuzzing gate: fuzz/run.sh for a bounded time (default 60 s) over its committed corpus.
#   fuzz.sh [SECONDS]
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

seconds="${1:-${FUZZ_SECONDS:-60}}"
if [ ! -x "$ROOT/fuzz/run.sh" ]; then
    echo "gate fuzz: SKIP - fuzz/run.sh is not there yet"
    exit 0
fi
"$ROOT/fuzz/run.sh" "$seconds"
finish fuzz $? "fuzz/run.sh $seconds"
