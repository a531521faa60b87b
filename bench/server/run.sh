#!/usr/bin/env bash
# Runs the server import benchmark on a throwaway cluster of its own.
#   bench/server/run.sh [BUILD_DIR] [SIZES]      e.g. bench/server/run.sh build 1000000,5000000
# PGCLUSTER names another pgcluster.sh (with the server/ beside it) to measure other server code.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$(dirname "$here")")
build=${1:-$root/build}
sizes=${2:-1000000,5000000}
pgcluster=${PGCLUSTER:-$root/scripts/pgcluster.sh}

cmake --build "$build" --target kelvo-importbench >/dev/null
dir=$(mktemp -d /tmp/kelvo-importbench.XXXXXX)
trap 'bash "$pgcluster" stop "$dir" >/dev/null || true; rm -rf "$dir"' EXIT
bash "$pgcluster" start "$dir" >/dev/null
"$build/bench/server/kelvo-importbench" "$dir/env" --sizes "$sizes"
