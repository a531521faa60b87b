#!/bin/bash
# Builds the dBase fuzzer with clang, ASan and UBSan in its own folder and runs
# it for DURATION_SECONDS over a copy of the seed corpus. A finding leaves a
# crash-*/leak-*/timeout-* file in build-fuzz/findings/ and a non-zero exit;
# copy it to tests/data/dbf/regress/ so the regression test replays it.
#   fuzz/run.sh DURATION_SECONDS [JOBS]
set -euo pipefail
duration=${1:?usage: fuzz/run.sh DURATION_SECONDS [JOBS]}
jobs=${2:-1}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKELVO_BUILD_APP=OFF -DKELVO_BUILD_TESTS=OFF -DKELVO_BUILD_BENCH=OFF -DKELVO_BUILD_FUZZ=ON \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" >/dev/null
cmake --build "$build" --target kelvo-fuzz-dbf

mkdir -p "$build/findings" "$work/corpus"
cp "$root"/fuzz/corpus/dbf/* "$work/corpus/"
parallel=()
[ "$jobs" -gt 1 ] && parallel=(-jobs="$jobs" -workers="$jobs")
cd "$build/findings"
TMPDIR=$work "$build/fuzz/kelvo-fuzz-dbf" -max_total_time="$duration" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$build/findings/" -print_final_stats=1 "${parallel[@]}" "$work/corpus"
