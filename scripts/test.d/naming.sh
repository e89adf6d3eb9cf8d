#!/usr/bin/env bash
# The naming rule of the README ("Names") checked by clang-tidy's
# readability-identifier-naming (configured in .clang-tidy) over every C++ file
# the normal build compiles and the project's headers they include: src/,
# tests/, bench/ and fuzz/. Any name off the rule fails the step.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${QUILLERY_BUILD_DIR:-$ROOT/build}
TIDY=$(command -v clang-tidy-16 || true)
RUN=$(command -v run-clang-tidy-16 || true)
if [ -z "$TIDY" ] || [ -z "$RUN" ]; then
  echo "naming: clang-tidy-16 is not installed (scripts/packages.txt lists it)" >&2
  exit 1
fi
filter="^$ROOT/(src|tests|bench|fuzz|build/src)/"
count=$(python3 -c 'import json,re,sys; print(sum(1 for e in json.load(open(sys.argv[1])) if re.search(sys.argv[2], e["file"])))' \
  "$BUILD_DIR/compile_commands.json" "$filter")
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# clang reads libstdc++ 12's <expected> only with __cpp_concepts raised, as
# in the fuzz build.
if "$RUN" -p "$BUILD_DIR" -quiet -j "$(nproc)" -clang-tidy-binary "$TIDY" \
    -extra-arg=-std=c++2b -extra-arg=-D__cpp_concepts=202002L \
    -extra-arg=-Wno-macro-redefined -extra-arg=-Wno-unknown-warning-option \
    "$filter" >"$log" 2>&1; then
  echo "naming: clean ($count files and the headers they include)"
else
  echo "naming: FAILED"
  grep -E 'error:|warning:' "$log" | sort -u | head -n 200
  exit 1
fi
