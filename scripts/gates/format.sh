#!/usr/bin/env bash
# clang-format gate over the C++ sources.
#   format.sh [--check]   list the files whose layout differs from .clang-format; non-zero if any
#   format.sh --fix       rewrite them in place
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

mode="${1:---check}"
case "$mode" in
    --check | --fix) ;;
    *) echo "usage: format.sh [--check | --fix]" >&2; exit 2 ;;
esac
CLANG_FORMAT="${CLANG_FORMAT:-clang-format}"
command -v "$CLANG_FORMAT" >/dev/null || { echo "format: $CLANG_FORMAT not found (scripts/deps.sh)" >&2; exit 2; }

mapfile -t files < <(list_sources app db tools tests bench fuzz)
if [ "$mode" = --fix ]; then
    printf '%s\0' "${files[@]}" | xargs -0 -r -P "$JOBS" -n 8 "$CLANG_FORMAT" -i --style=file
    finish format $? "${#files[@]} files formatted"
fi

bad=()
for f in "${files[@]}"; do
    if ! "$CLANG_FORMAT" --style=file --dry-run -Werror "$f" >/dev/null 2>&1; then
        bad+=("${f#"$ROOT"/}")
    fi
done
for f in "${bad[@]}"; do echo "format: $f differs (see: clang-format --style=file $f | diff $f -)"; done
[ ${#bad[@]} -eq 0 ]
finish format $? "${#bad[@]} of ${#files[@]} files differ from .clang-format"
