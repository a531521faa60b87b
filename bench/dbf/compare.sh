#!/bin/bash
# Times our reader, dbfdump (shapelib) and Python's dbfread over the same
# generated cash-desk table, in one run.
#   bench/dbf/compare.sh [BUILD_DIR] [RECORDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build-dbf}
records=${2:-1000000}
file=${TMPDIR:-/tmp}/kelvo-compare-cash-$records.dbf

cmake --build "$build" --target kelvo-bench-dbf kelvo-dbfgen >/dev/null
[ -f "$file" ] || "$build/tools/dbf/kelvo-dbfgen" cash "$file" "$records"
cat "$file" >/dev/null  # into the page cache for every reader alike

seconds() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N); echo "$t1 - $t0" | bc -l; }
mb=$(echo "$(stat -c %s "$file") / 1000000" | bc -l)
report() { printf '%-10s %8.3f s  %12.0f records/s  %8.1f MB/s\n' "$1" "$2" "$(echo "$records / $2" | bc -l)" "$(echo "$mb / $2" | bc -l)"; }

"$build/bench/dbf/kelvo-bench-dbf" "$file" 5
ours=$("$build/bench/dbf/kelvo-bench-dbf" "$file" 1 | sed -n 's/.*passes \([0-9.]*\) s.*/\1/p')
dump=$(seconds dbfdump "$file")
py=$(seconds /usr/bin/python3 -c '
import sys, dbfread
n = 0
for record in dbfread.DBF(sys.argv[1], encoding="cp1250"):
    n += 1
' "$file")
echo "same file, one pass each:"
report kelvo_dbf "$ours"
report dbfdump "$dump"
report dbfread "$py"
