#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (a throwaway PostgreSQL included).
# JOBS=N limits the parallelism of the build and the tests (default: nproc), as in the gates.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS="${JOBS:-$(nproc)}"
bash scripts/deps.sh
bash scripts/configure.sh build
cmake --build build -j "$JOBS"
ctest --test-dir build --output-on-failure -j "$JOBS" --timeout 600
