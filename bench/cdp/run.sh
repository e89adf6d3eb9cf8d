#!/usr/bin/env bash
# The cdp strategy through a real headless Chromium, beside the direct
# strategy on the same pages.
#
# A 200-chapter book from the loopback stand-in site, `quillery run --url`
# with BROWSERLESS_MAX_CONCURRENT=5 and SCRAPER_WORKERS=5:
#   1. BROWSERLESS_STRATEGY=direct, the peer;
#   2. BROWSERLESS_STRATEGY=cdp through a Chromium started here, used at its
#      own DevTools endpoint (BROWSERLESS_URL=http://127.0.0.1:PORT).
# In both runs the chapter list goes through direct, so both fetch the same
# 201 pages (book page and 200 chapters) through the strategy under test; a
# third run sets cdp for the list too, as a reader would (each list page then
# waits the 2 s its request asks for).
# Per run: wall time, pages per second, quillery's peak RSS; for cdp also the
# browser's peak memory (the sum of PSS over its processes, sampled every
# 100 ms) and the favicon requests the browser makes on its own; then the
# ratio to direct.
#
# Usage: bench/cdp/run.sh [build-dir]   (default: build)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${1:-$ROOT/build}/quillery
CHROMIUM=${QUILLERY_CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
[ -n "$CHROMIUM" ] || { echo "chromium not found (set QUILLERY_CHROMIUM)" >&2; exit 1; }
WORK=$(mktemp -d)
CPID=
cleanup() {
  [ -n "$CPID" ] && kill -- -"$CPID" 2>/dev/null || true
  [ -n "${SITE_PID:-}" ] && kill "$SITE_PID" 2>/dev/null || true
  sleep 0.5
  [ -n "$CPID" ] && kill -9 -- -"$CPID" 2>/dev/null || true
  # Chromium's crash handlers leave its process group; they are known by
  # the database under this run's directory.
  for p in $(pgrep -f "chrome_crashpad_handler.*--database=$WORK/" || true); do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

now() { date +%s.%N; }

cat >"$WORK/book.json" <<JSON
{"books": [{"slug": "bench-book", "chapters": 200}], "chapter_list_page_size": 100}
JSON
python3 -u "$ROOT/tests/fakes/source_site.py" --config "$WORK/book.json" >"$WORK/site.out" 2>"$WORK/site.err" &
SITE_PID=$!
for _ in $(seq 100); do grep -q READY "$WORK/site.out" 2>/dev/null && break; sleep 0.1; done
SITE=http://127.0.0.1:$(awk '/READY/{print $2}' "$WORK/site.out")
# Warm the stand-in's page cache so that every run sees the same server.
curl -s -o /dev/null "$SITE/book/bench-book" "$SITE/book/bench-book/chapter-[1-200]" \
  "$SITE/book/bench-book/chapters?page=[1-3]" >/dev/null

sandbox=()
[ "$(id -u)" = 0 ] && sandbox=(--no-sandbox)
XDG_CONFIG_HOME=$WORK/config XDG_CACHE_HOME=$WORK/cache setsid "$CHROMIUM" --headless \
  --disable-gpu --disable-quic --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --disable-extensions "${sandbox[@]}" \
  --remote-debugging-port=0 --user-data-dir="$WORK/profile" about:blank \
  >"$WORK/chromium.log" 2>&1 &
CPID=$!
for _ in $(seq 100); do [ -s "$WORK/profile/DevToolsActivePort" ] && break; sleep 0.1; done
BROWSER=http://127.0.0.1:$(head -1 "$WORK/profile/DevToolsActivePort")

# Peak of the summed PSS (KiB) of the browser's processes while $1 runs.
sample_browser() {
  local peak=0 sum p v
  while kill -0 "$1" 2>/dev/null; do
    sum=0
    for p in $(pgrep -g "$CPID" || true); do
      v=$(awk '/^Pss:/{print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
      sum=$((sum + ${v:-0}))
    done
    [ "$sum" -gt "$peak" ] && peak=$sum
    sleep 0.1
  done
  echo "$peak"
}

# run NAME PAGE_STRATEGY LIST_STRATEGY: one scrape into a fresh library.
run() {
  rm -rf "$WORK/lib"
  curl -s -X POST "$SITE/_admin/reset" >/dev/null
  local t0 t1
  t0=$(now)
  SCRAPER_SOURCE_URL=$SITE SCRAPER_STATIC_ROOT=$WORK/lib SCRAPER_WORKERS=5 \
    BROWSERLESS_MAX_CONCURRENT=5 BROWSERLESS_STRATEGY=$2 BROWSERLESS_URL_STRATEGY=$3 \
    BROWSERLESS_URL=$BROWSER LOG_LEVEL=warn \
    /usr/bin/time -f "%M" -o "$WORK/time.txt" "$BIN" run --url "$SITE/book/bench-book" &
  local qpid=$! bpeak
  bpeak=$(sample_browser $qpid)
  wait $qpid
  t1=$(now)
  WALL=$(echo "$t1 - $t0" | bc -l)
  local saved pages
  saved=$(find "$WORK/lib/bench-book" -name 'chapter-*.md' | wc -l)
  # The pages quillery asked for, and the favicons the browser fetched on its own.
  read -r pages icons < <(curl -s "$SITE/_admin/stats" | python3 -c '
import json, sys
d = json.load(sys.stdin)
icons = d["paths"].get("/favicon.ico", 0)
print(d["total"] - icons, icons)')
  printf '%-18s %6.2f s  %6.1f pages/s  %3d chapters  quillery peak %4.1f MiB' "$1" "$WALL" \
    "$(echo "$pages / $WALL" | bc -l)" "$saved" "$(echo "$(cat "$WORK/time.txt") / 1024" | bc -l)"
  [ "$2" = cdp ] && printf '  browser peak %5.1f MiB  (+%d favicon requests)' \
    "$(echo "$bpeak / 1024" | bc -l)" "$icons"
  printf '  [%d pages]\n' "$pages"
}

echo "== 200 chapters, BROWSERLESS_MAX_CONCURRENT=5, $("$CHROMIUM" --version 2>/dev/null | tail -1)"
run "direct" direct direct
direct=$WALL
run "cdp (list direct)" cdp direct
cdp=$WALL
run "cdp (list cdp)" cdp cdp
printf 'wall time cdp/direct on the same pages: %.0f\n' "$(echo "$cdp / $direct" | bc -l)"
