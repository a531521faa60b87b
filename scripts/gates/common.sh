# Shared by the gate scripts: paths, the source list and the one-line summary.
# shellcheck shell=bash

GATES_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$GATES_DIR/../.." && pwd)"
JOBS="${JOBS:-$(nproc)}"
GATE_START=$SECONDS
export LC_ALL=C

# Prints the gate's one-line summary and leaves with its status.
finish() {
    local gate="$1" rc="$2" detail="${3:-}"
    local took=$((SECONDS - GATE_START))
    if [ "$rc" -eq 0 ]; then
        echo "gate $gate: PASS (${took}s)${detail:+ - $detail}"
    else
        echo "gate $gate: FAIL (${took}s)${detail:+ - $detail}"
    fi
    exit "$rc"
}

# C++ sources and headers of the given top folders, build folders left out.
list_sources() {
    local d
    for d in "$@"; do
        [ -d "$ROOT/$d" ] || continue
        find "$ROOT/$d" \( -type d \( -name 'build*' -o -name '*_autogen' -o -name '.*' \) -prune \) -o \
            -type f \( -name '*.h' -o -name '*.cpp' \) -print
    done | sort
}

# Configures BUILD with the extra cmake arguments given; the app and the tests
# are built too, the benchmarks only when they are asked for.
configure() {
    local build="$1"
    shift
    mkdir -p "$build"
    cmake -S "$ROOT" -B "$build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@" >"$build/configure.log" 2>&1 ||
        { grep -A4 -E 'Error|error' "$build/configure.log" | head -n 30 >&2; return 1; }
}
