#!/usr/bin/env bash
# Configures a build folder (default build/) with Ninja, RelWithDebInfo. A folder that another generator
# or another source tree configured is configured afresh instead of failing; its build starts over.
#   configure.sh [BUILD_DIR] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true

fresh=()
cache=$build/CMakeCache.txt
if [ -f "$cache" ]; then
    generator=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$cache")
    home=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$cache")
    if [ "$generator" != "Ninja" ] || [ "$(cd "$home" 2>/dev/null && pwd -P)" != "$(pwd -P)" ]; then
        echo "configure: $build was configured by \"$generator\" for \"$home\"; configuring it afresh with Ninja"
        fresh=(--fresh)
    fi
fi
cmake "${fresh[@]}" -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
