#!/bin/bash
# Times two builds of the reader's benchmark on the same file in pairs, the
# order alternating, and prints each pair and the median ratio new / old with
# its range: how a change moved the reader, with the machine's noise beside it.
#   bench/dbf/before_after.sh OLD_BENCH NEW_BENCH FILE.dbf [PAIRS]
# OLD_BENCH is kelvo-bench-dbf built from the earlier commit, e.g.
#   git archive OLD | tar -x -C /tmp/old && cmake -S /tmp/old -B /tmp/old/b -G Ninja \
#     -DCMAKE_BUILD_TYPE=Release -DKELVO_BUILD_APP=OFF && cmake --build /tmp/old/b --target kelvo-bench-dbf
set -euo pipefail
old=${1:?usage: before_after.sh OLD_BENCH NEW_BENCH FILE [PAIRS]}
new=${2:?}
file=${3:?}
pairs=${4:-8}
cat "$file" >/dev/null  # into the page cache for both alike

best() { "$1" "$file" 3 | sed -n 's/^kelvo_dbf: best of [0-9]* passes \([0-9.]*\) s.*/\1/p'; }
ratios=()
for i in $(seq 1 "$pairs"); do
    if [ $((i % 2)) -eq 1 ]; then a=$(best "$old"); b=$(best "$new"); else b=$(best "$new"); a=$(best "$old"); fi
    r=$(echo "$b / $a" | bc -l)
    ratios+=("$r")
    printf 'pair %2d: old %.3f s  new %.3f s  new/old %.2f\n' "$i" "$a" "$b" "$r"
done
printf '%s\n' "${ratios[@]}" | sort -g | awk '{ v[NR] = $1 } END {
    printf "new / old over %d pairs: median %.2fx, range %.2fx .. %.2fx\n", NR, v[int((NR + 1) / 2)], v[1], v[NR] }'
