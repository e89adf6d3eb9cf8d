#!/usr/bin/env bash
# Scrape benchmarks against the loopback stand-in site.
#
# 1. A 2,000-chapter book: `quillery run --url` with the direct strategy and
#    BROWSERLESS_MAX_CONCURRENT=5, against curl --parallel --parallel-max 5
#    fetching exactly the same pages, in the same run. Prints both wall times,
#    the ratio, CPU time per chapter and peak memory.
# 2. A catalogue of 20,000 books of 3 chapters: `quillery run`, sampling the
#    thread count, with peak memory; then curl fetching exactly the pages the
#    scrape fetched (as the stand-in counted them: catalogue, book, list and
#    chapter pages) at the same concurrency: two curl --parallel-max 5 at
#    once, one for the chapter-list pages and one for the rest, as quillery
#    has a gate of 5 for each of its two clients. Prints both wall times and
#    the ratio.
#
# The machine's load (uptime) is printed at the start and at the end; run it
# several times when others share the machine.
#
# Usage: bench/scrape/run.sh [build-dir [book|catalogue|all]]
#        (default: build, all)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${1:-$ROOT/build}/quillery
PARTS=${2:-all}
WORK=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$WORK"' EXIT

start_site() {  # start_site ARGS... -> sets PORT
  python3 -u "$ROOT/tests/fakes/source_site.py" "$@" >"$WORK/site.out" 2>"$WORK/site.err" &
  for _ in $(seq 100); do
    if grep -q READY "$WORK/site.out" 2>/dev/null; then break; fi
    sleep 0.1
  done
  PORT=$(awk '/READY/{print $2}' "$WORK/site.out")
}

now() { date +%s.%N; }

echo "load: $(uptime)"

if [ "$PARTS" = all ] || [ "$PARTS" = book ]; then
echo "== 2,000-chapter book"
cat >"$WORK/book.json" <<JSON
{"books": [{"slug": "bench-book", "chapters": 2000}], "chapter_list_page_size": 100}
JSON
start_site --config "$WORK/book.json"
SITE=http://127.0.0.1:$PORT
# Warm the stand-in's page cache so that both runs see the same server.
curl -s -o /dev/null "$SITE/book/bench-book/chapter-[1-2000]"
curl -s -o /dev/null "$SITE/book/bench-book/chapters?page=[1-21]"

# The same pages the scrape fetches: the book page, 21 list pages, 2,000 chapters.
{
  echo "url = \"$SITE/book/bench-book\""; echo "output = /dev/null"
  for p in $(seq 1 21); do echo "url = \"$SITE/book/bench-book/chapters?page=$p\""; echo "output = /dev/null"; done
  for n in $(seq 1 2000); do echo "url = \"$SITE/book/bench-book/chapter-$n\""; echo "output = /dev/null"; done
} >"$WORK/curl.cfg"
t0=$(now)
curl -s --parallel --parallel-max 5 -K "$WORK/curl.cfg" 2>/dev/null
t1=$(now)
curl_wall=$(echo "$t1 - $t0" | bc -l)

rm -rf "$WORK/lib"
t0=$(now)
SCRAPER_SOURCE_URL=$SITE SCRAPER_STATIC_ROOT=$WORK/lib BROWSERLESS_STRATEGY=direct \
  BROWSERLESS_URL_STRATEGY=direct BROWSERLESS_MAX_CONCURRENT=5 LOG_LEVEL=warn \
  /usr/bin/time -f "%U %S %M" -o "$WORK/time.txt" "$BIN" run --url "$SITE/book/bench-book"
t1=$(now)
q_wall=$(echo "$t1 - $t0" | bc -l)
read -r user sys maxrss <"$WORK/time.txt"
saved=$(find "$WORK/lib/bench-book" -name 'chapter-*.md' | wc -l)
printf 'curl --parallel-max 5: %.3f s\n' "$curl_wall"
printf 'quillery run --url:    %.3f s  (%d chapters saved)\n' "$q_wall" "$saved"
printf 'ratio quillery/curl:   %.2f\n' "$(echo "$q_wall / $curl_wall" | bc -l)"
printf 'CPU per chapter:       %.3f ms (user %.2f s + sys %.2f s)\n' \
  "$(echo "($user + $sys) * 1000 / $saved" | bc -l)" "$user" "$sys"
printf 'sys per chapter:       %.3f ms\n' "$(echo "$sys * 1000 / $saved" | bc -l)"
printf 'peak memory:           %.1f MiB\n' "$(echo "$maxrss / 1024" | bc -l)"
kill %1 2>/dev/null || true
wait 2>/dev/null || true
fi

if [ "$PARTS" = all ] || [ "$PARTS" = catalogue ]; then
echo "== catalogue of 20,000 books, 3 chapters each"
start_site --generate-books 20000 --chapters-per-book 3
SITE=http://127.0.0.1:$PORT
rm -rf "$WORK/lib"
t0=$(now)
SCRAPER_SOURCE_URL=$SITE SCRAPER_STATIC_ROOT=$WORK/lib BROWSERLESS_STRATEGY=direct \
  BROWSERLESS_URL_STRATEGY=direct LOG_LEVEL=warn SCRAPER_WORKERS=${SCRAPER_WORKERS:-8} \
  /usr/bin/time -f "%U %S %M" -o "$WORK/time.txt" "$BIN" run &
QPID=$!
sleep 0.2
pid=$(pgrep -P $QPID -x quillery || echo $QPID)
peak_threads=0
while kill -0 "$pid" 2>/dev/null; do
  t=$(awk '/^Threads:/{print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
  [ "${t:-0}" -gt "$peak_threads" ] && peak_threads=$t
  sleep 0.2
done
wait $QPID
t1=$(now)
q_wall=$(echo "$t1 - $t0" | bc -l)
read -r user sys maxrss <"$WORK/time.txt"
books=$(find "$WORK/lib" -name metadata.yaml | wc -l)
chapters=$(find "$WORK/lib" -name 'chapter-*.md' | wc -l)

# Every page the scrape fetched, as often as it fetched it: chapter lists for
# one curl, everything else for the other.
curl -s "$SITE/_admin/stats" | python3 -c '
import json, sys
site, work = sys.argv[1], sys.argv[2]
reqs = json.load(sys.stdin)["requests"]
with open(work + "/lists.cfg", "w") as lists, open(work + "/pages.cfg", "w") as pages:
    for target, n in reqs.items():
        out = lists if target.split("?")[0].endswith("/chapters") else pages
        for _ in range(n):
            out.write("url = \"%s%s\"\noutput = /dev/null\n" % (site, target))
' "$SITE" "$WORK"
pages=$(grep -c '^url' "$WORK/pages.cfg" || true)
lists=$(grep -c '^url' "$WORK/lists.cfg" || true)
t0=$(now)
curl -s --parallel --parallel-max 5 -K "$WORK/pages.cfg" 2>/dev/null &
c1=$!
curl -s --parallel --parallel-max 5 -K "$WORK/lists.cfg" 2>/dev/null &
c2=$!
wait $c1 $c2
t1=$(now)
curl_wall=$(echo "$t1 - $t0" | bc -l)

printf 'books stored:   %d, chapters: %d\n' "$books" "$chapters"
printf 'curl 2 x --parallel-max 5: %.1f s (%d pages + %d chapter-list pages)\n' "$curl_wall" "$pages" "$lists"
printf 'quillery run:   %.1f s (user %.1f s, sys %.1f s)\n' "$q_wall" "$user" "$sys"
printf 'ratio quillery/curl: %.2f\n' "$(echo "$q_wall / $curl_wall" | bc -l)"
printf 'sys per chapter: %.3f ms (all of sys over the chapters stored)\n' "$(echo "$sys * 1000 / $chapters" | bc -l)"
printf 'peak threads:   %d (SCRAPER_WORKERS=%s)\n' "$peak_threads" "${SCRAPER_WORKERS:-8}"
printf 'peak memory:    %.1f MiB\n' "$(echo "$maxrss / 1024" | bc -l)"
fi
echo "load: $(uptime)"
