#!/usr/bin/env bash
# A short, bounded libFuzzer run of the HTML target in a clang build of its own.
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
cmake --build "$dir" --target fuzz_html >&2
corpus="$dir/fuzz-html-corpus"
mkdir -p "$corpus"
# Seeds in the shapes the site serves: a chapter page and a listing.
printf '%s' '<html><head><script>x()</script></head><body><div id="content" class="a  b"><p>One <em>i <strong>b</strong></em></p><br><br><h2>T</h2><hr></div></body></html>' >"$corpus/seed-chapter"
printf '%s' '<ul class="novel-list"><li class="novel-item"><a href="/book/x" title="X"><img data-src="c.jpg"></a><h4>X</h4></li></ul>' >"$corpus/seed-list"
"$dir/fuzz/html/fuzz_html" -max_total_time="${FUZZ_SECONDS:-30}" -max_len=8192 -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$dir/" "$corpus" 2>&1 | tail -n 15
exit "${PIPESTATUS[0]}"
