#!/usr/bin/env bash
# clang-tidy gate over app/ and db/ with the committed .clang-tidy; any warning fails.
# Configured with clang in build-tidy: only compile_commands.json and the moc/uic
# output are needed, nothing is compiled.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

BUILD="$ROOT/build-tidy"
CLANG_TIDY="${CLANG_TIDY:-$(command -v clang-tidy-14 || command -v clang-tidy)}"
[ -n "$CLANG_TIDY" ] || finish tidy 2 "clang-tidy not found (scripts/deps.sh)"

configure "$BUILD" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DCMAKE_BUILD_TYPE=Debug \
    -DKELVO_BUILD_APP=ON -DKELVO_BUILD_TESTS=ON -DKELVO_BUILD_BENCH=OFF -DKELVO_BUILD_FUZZ=OFF ||
    finish tidy 1 "configure failed (log: build-tidy/configure.log)"
# The windows include uic's ui_*.h and moc output: generate them, compile nothing.
mapfile -t autogen < <(ninja -C "$BUILD" -t targets all | sed -n 's/^\([A-Za-z0-9_]*_autogen\): phony$/\1/p')
if [ ${#autogen[@]} -gt 0 ]; then
    ninja -C "$BUILD" "${autogen[@]}" >"$BUILD/autogen.log" 2>&1 ||
        { tail -n 20 "$BUILD/autogen.log" >&2; finish tidy 1 "moc/uic failed (log: build-tidy/autogen.log)"; }
fi

# The project's own translation units of app/ and db/: never the generated ones.
mapfile -t files < <(list_sources app db | grep '\.cpp$')
log="$BUILD/tidy.log"
out="$BUILD/tidy.out"
rm -rf "$out" && mkdir -p "$out"
# One clang-tidy per file, JOBS at a time, each into its own log so reports do not interleave.
export CLANG_TIDY BUILD out ROOT
printf '%s\0' "${files[@]}" | xargs -0 -r -P "$JOBS" -I{} bash -c '
    f="$1"; name="${f#"$ROOT"/}"; name="${name//\//_}"
    "$CLANG_TIDY" -p "$BUILD" --quiet "$f" >"$out/$name.log" 2>&1 || echo "clang-tidy failed on $f" >>"$out/$name.log"
' _ {}
rc=$?
cat "$out"/*.log >"$log"
# A finding is reported once per translation unit that includes it: count each once.
pattern='(^/.*:[0-9]+:[0-9]+: (warning|error):|^error: )'
# Only findings located in the project's own files count. The analyzer also ends
# paths inside Qt's headers: QMetaObject::invokeMethod and connect() with a functor
# hand a new'd slot object to Qt, which owns it; a "Potential memory leak" there is
# Qt's ownership transfer, not ours. Those are listed in outside.txt.
grep -E "$pattern" "$log" | sed -e 's|/[^/.][^/]*/\.\./|/|g' | sort -u >"$BUILD/all-findings.txt"
grep -E "^$ROOT/(app|db|tools|tests|bench|fuzz)/" "$BUILD/all-findings.txt" | grep -vE "^$ROOT/[^/]+/.*_autogen/" |
    sed "s|^$ROOT/||" >"$BUILD/findings.txt"
grep -vxF -f <(sed "s|^|$ROOT/|" "$BUILD/findings.txt") "$BUILD/all-findings.txt" >"$BUILD/outside.txt" || true
warnings=$(wc -l <"$BUILD/findings.txt")
cat "$BUILD/findings.txt"
# clang-tidy also fails when a file does not compile; a failure whose only reports are the
# ignored ones outside the project (its warnings count as errors) is not one.
for f in "$out"/*.log; do
    if grep -q '^clang-tidy failed' "$f" && ! grep -qE "$pattern" "$f"; then
        head -n 40 "$f"
        rc=1
    fi
done
[ "$warnings" -eq 0 ] || rc=1
outside=$(wc -l <"$BUILD/outside.txt")
finish tidy "$rc" "$warnings findings in ${#files[@]} files, $outside outside the project ignored (build-tidy/findings.txt, outside.txt)"
