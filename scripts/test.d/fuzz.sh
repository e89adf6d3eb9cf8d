#!/usr/bin/env bash
# Short, bounded libFuzzer runs of every fuzz target (fuzz/*/), side by side,
# in a clang build of its own with AddressSanitizer and UndefinedBehaviorSanitizer.
# FUZZ_SECONDS sets the time of each run (default 20); FUZZ_TARGETS the
# targets (default all). A target's corpus starts from its seeds/ and
# regressions/ and grows in build-fuzz/corpus/<target>/ from run to run.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
# clang 14 cannot compile libstdc++ 12's std::expected (it lacks conditionally
# trivial special members), so the fuzz build uses clang 16. Both clangs report
# __cpp_concepts as 201907, which hides <expected>; clang 16 supports what the
# header needs, so the macro is raised for it.
CXX_BIN=$(command -v clang++-16 || true)
CC_BIN=$(command -v clang-16 || true)
if [ -z "$CXX_BIN" ] || [ -z "$CC_BIN" ]; then
  echo "fuzz: clang-16 not found, skipping"
  exit 0
fi
dir="$ROOT/build-fuzz"
if [ ! -f "$dir/build.ninja" ]; then
  CC=$CC_BIN CXX=$CXX_BIN cmake -S "$ROOT" -B "$dir" -G Ninja -DQUILLERY_FUZZ=ON \
    -DQUILLERY_BENCH=OFF -DQUILLERY_SANITIZE=address \
    "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -D__cpp_concepts=202002L -Wno-macro-redefined" >&2
fi
targets=${FUZZ_TARGETS:-$(cd "$ROOT/fuzz" && for d in */; do [ -f "$d/CMakeLists.txt" ] && echo "${d%/}"; done)}
# shellcheck disable=SC2046
cmake --build "$dir" --target $(for t in $targets; do echo "fuzz_$t"; done) >&2

pids=()
for t in $targets; do
  corpus="$dir/corpus/$t"
  mkdir -p "$corpus" "$dir/artifacts/$t"
  for d in seeds regressions; do
    [ -d "$ROOT/fuzz/$t/$d" ] && cp -f "$ROOT/fuzz/$t/$d"/* "$corpus"/ 2>/dev/null || true
  done
  max_len=4096
  [ "$t" = html ] && max_len=8192
  "$dir/fuzz/$t/fuzz_$t" -max_total_time="${FUZZ_SECONDS:-20}" -max_len="$max_len" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t/" "$corpus" \
    >"$dir/fuzz-$t.log" 2>&1 &
  pids+=("$!")
done
status=0
i=0
for t in $targets; do
  if wait "${pids[$i]}"; then
    stats=$(grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$dir/fuzz-$t.log" | tr '\n' ' ')
    echo "fuzz $t: passed ($stats)"
  else
    status=1
    echo "fuzz $t: FAILED; the input is in $dir/artifacts/$t/; the end of its log:"
    tail -n 40 "$dir/fuzz-$t.log"
  fi
  i=$((i + 1))
done
exit "$status"
