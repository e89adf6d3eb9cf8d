#!/usr/bin/env bash
# Scrape benchmarks against the loopback stand-in site.
#
# 1. A 2,000-chapter book: `quillery run --url` with the direct strategy and
#    BROWSERLESS_MAX_CONCURRENT=5, against curl --parallel --parallel-max 5
#    fetching exactly the same pages, each into a file of its own, in the
#    same run, ROUNDS times (default 5) taking turns. A second curl takes the same pages in the order a
#    scrape must: the list pages one after another, then the chapters. Prints
#    each round's wall times and ratios, the median ratios, CPU time per
#    chapter and peak memory, and where the time of one more scrape went
#    (start, metadata, chapter-list walk, chapters, exit).
# 2. A catalogue of 20,000 books of 3 chapters: `quillery run`, sampling the
#    thread count, with peak memory; then curl fetching exactly the pages the
#    scrape fetched (as the stand-in counted them: catalogue, book, list and
#    chapter pages) at the same concurrency: two curl --parallel-max 5 at
#    once, one for the chapter-list pages and one for the rest, as quillery
#    has a gate of 5 for each of its two clients. Prints both wall times and
#    the ratio.
#
# The stand-in is one Python process whose threads share one interpreter
# lock. Left free to move between processors, it answers slower and far less
# evenly (handing the lock between processors costs more than its pages), so
# with 3 processors or more it runs on processor SITE_CPU (default 0) and both
# clients on the ones above it; PIN_SITE=0 leaves everything unpinned.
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
ROUNDS=${ROUNDS:-5}
WORK=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$WORK"' EXIT

CPUS=$(nproc)
SITE_PIN=()
CLIENT_PIN=()
SITE_CPU=${SITE_CPU:-0}
if [ "${PIN_SITE:-1}" != 0 ] && [ "$CPUS" -ge 3 ]; then
  SITE_PIN=(taskset -c "$SITE_CPU")
  CLIENT_PIN=(taskset -c "$((SITE_CPU + 1))-$((CPUS - 1))")
fi

start_site() {  # start_site ARGS... -> sets PORT
  "${SITE_PIN[@]}" python3 -u "$ROOT/tests/fakes/source_site.py" "$@" >"$WORK/site.out" 2>"$WORK/site.err" &
  for _ in $(seq 100); do
    if grep -q READY "$WORK/site.out" 2>/dev/null; then break; fi
    sleep 0.1
  done
  PORT=$(awk '/READY/{print $2}' "$WORK/site.out")
}

now() { date +%s.%N; }

# curl sends the request headers the direct client sends. The stand-in reads
# every header line of every request, and with curl's own two lines it did
# the same pages 10-20% faster.
request_headers() {
  echo 'header = "Accept-Encoding: gzip"'
  echo 'header = "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36"'
  echo 'header = "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"'
  echo 'header = "Accept-Language: en-US,en;q=0.5"'
}

echo "load: $(uptime)"
if [ ${#SITE_PIN[@]} -gt 0 ]; then
  echo "stand-in on processor $SITE_CPU, clients on $((SITE_CPU + 1))-$((CPUS - 1))"
else
  echo "nothing pinned"
fi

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

# The same pages the scrape fetches: the book page, 21 list pages, 2,000
# chapters, each written to a file of its own as the scrape writes each
# chapter (curl has no flush to the disk, so it pays less for its files than
# the scrape, which makes each chapter durable before it names it).
OUT=$WORK/curl-out
{
  request_headers
  echo "url = \"$SITE/book/bench-book\""; echo "output = \"$OUT/book.html\""
  for p in $(seq 1 21); do echo "url = \"$SITE/book/bench-book/chapters?page=$p\""; echo "output = \"$OUT/list-$p.html\""; done
  for n in $(seq 1 2000); do echo "url = \"$SITE/book/bench-book/chapter-$n\""; echo "output = \"$OUT/chapter-$n.html\""; done
} >"$WORK/curl.cfg"
# The same pages in the order a scrape must take them: the chapter list is
# walked one page after another (the walk ends only at a page without items),
# and only then are the chapters fetched, five at a time. That takes two curl
# processes, one more start than quillery pays, so the script times a curl
# start in each round and takes it off.
{
  request_headers
  echo "url = \"$SITE/book/bench-book\""; echo "output = \"$OUT/book.html\""
  for p in $(seq 1 21); do echo "url = \"$SITE/book/bench-book/chapters?page=$p\""; echo "output = \"$OUT/list-$p.html\""; done
} >"$WORK/walk.cfg"
{
  request_headers
  for n in $(seq 1 2000); do echo "url = \"$SITE/book/bench-book/chapter-$n\""; echo "output = \"$OUT/chapter-$n.html\""; done
} >"$WORK/chapters.cfg"
scrape() {  # scrape LOG_LEVEL -> sets q_start, q_wall, user, sys, maxrss, saved
  rm -rf "$WORK/lib"
  local t0 t1
  t0=$(now)
  q_start=$t0
  SCRAPER_SOURCE_URL=$SITE SCRAPER_STATIC_ROOT=$WORK/lib BROWSERLESS_STRATEGY=direct \
    BROWSERLESS_URL_STRATEGY=direct BROWSERLESS_MAX_CONCURRENT=5 LOG_LEVEL=$1 \
    "${CLIENT_PIN[@]}" /usr/bin/time -f "%U %S %M" -o "$WORK/time.txt" \
    "$BIN" run --url "$SITE/book/bench-book" >"$WORK/run.log" 2>&1
  t1=$(now)
  q_wall=$(echo "$t1 - $t0" | bc -l)
  read -r user sys maxrss <"$WORK/time.txt"
  saved=$(find "$WORK/lib/bench-book" -name 'chapter-*.md' | wc -l)
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
ratios=()
ordered_ratios=()
fresh_out() { rm -rf "$OUT"; mkdir -p "$OUT"; }
for round in $(seq 1 "$ROUNDS"); do
  fresh_out
  t0=$(now)
  "${CLIENT_PIN[@]}" curl -s --parallel --parallel-max 5 -K "$WORK/curl.cfg" 2>/dev/null
  t1=$(now)
  curl_wall=$(echo "$t1 - $t0" | bc -l)
  t0=$(now)
  "${CLIENT_PIN[@]}" curl --version >/dev/null
  t1=$(now)
  curl_start=$(echo "$t1 - $t0" | bc -l)
  fresh_out
  t0=$(now)
  "${CLIENT_PIN[@]}" curl -s -K "$WORK/walk.cfg" 2>/dev/null
  "${CLIENT_PIN[@]}" curl -s --parallel --parallel-max 5 -K "$WORK/chapters.cfg" 2>/dev/null
  t1=$(now)
  ordered_wall=$(echo "$t1 - $t0 - $curl_start" | bc -l)
  scrape warn
  ratio=$(echo "$q_wall / $curl_wall" | bc -l)
  ratios+=("$ratio")
  ordered_ratio=$(echo "$q_wall / $ordered_wall" | bc -l)
  ordered_ratios+=("$ordered_ratio")
  printf 'round %d: curl --parallel-max 5 %.3f s, curl in scrape order %.3f s, quillery run --url %.3f s (%d chapters saved), ratios %.2f and %.2f\n' \
    "$round" "$curl_wall" "$ordered_wall" "$q_wall" "$saved" "$ratio" "$ordered_ratio"
done
printf 'ratio quillery/curl:   %.2f (median of %d rounds)\n' "$(printf '%s\n' "${ratios[@]}" | median)" "$ROUNDS"
printf 'ratio quillery/curl in scrape order: %.2f (median; that curl walks the 21 list pages one by one, then fetches the chapters; one process start of about %.0f ms taken off)\n' \
  "$(printf '%s\n' "${ordered_ratios[@]}" | median)" "$(echo "$curl_start * 1000" | bc -l)"
printf 'CPU per chapter:       %.3f ms (user %.2f s + sys %.2f s, last round)\n' \
  "$(echo "($user + $sys) * 1000 / $saved" | bc -l)" "$user" "$sys"
printf 'sys per chapter:       %.3f ms\n' "$(echo "$sys * 1000 / $saved" | bc -l)"
printf 'peak memory:           %.1f MiB\n' "$(echo "$maxrss / 1024" | bc -l)"

# One more scrape, logged, for where its time went.
scrape info
python3 - "$q_start" "$q_wall" "$WORK/run.log" <<'PY'
import datetime, re, sys
start, wall, path = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
marks = {}
for line in open(path):
    m = re.match(r'time=(\S+) level=\w+ msg="([^"]+)"', line)
    if not m:
        continue
    t = datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S.%fZ")
    t = t.replace(tzinfo=datetime.timezone.utc).timestamp()
    marks.setdefault(m.group(2), t)
need = ("starting one-shot scrape", "scraping chapter list", "chapter list fetched",
        "orchestrator finished")
if all(k in marks for k in need):
    a, b, c, d = (marks[k] for k in need)
    print("one logged scrape:     %.0f ms: start %.0f, metadata %.0f, chapter-list walk %.0f, "
          "chapters %.0f, exit %.0f" % (wall * 1e3, (a - start) * 1e3, (b - a) * 1e3,
                                        (c - b) * 1e3, (d - c) * 1e3, (start + wall - d) * 1e3))
PY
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
  "${CLIENT_PIN[@]}" /usr/bin/time -f "%U %S %M" -o "$WORK/time.txt" "$BIN" run &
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
request_headers >"$WORK/lists.cfg"
request_headers >"$WORK/pages.cfg"
curl -s "$SITE/_admin/stats" | python3 -c '
import json, sys
site, work = sys.argv[1], sys.argv[2]
reqs = json.load(sys.stdin)["requests"]
with open(work + "/lists.cfg", "a") as lists, open(work + "/pages.cfg", "a") as pages:
    for target, n in reqs.items():
        out = lists if target.split("?")[0].endswith("/chapters") else pages
        for _ in range(n):
            out.write("url = \"%s%s\"\noutput = /dev/null\n" % (site, target))
' "$SITE" "$WORK"
pages=$(grep -c '^url' "$WORK/pages.cfg" || true)
lists=$(grep -c '^url' "$WORK/lists.cfg" || true)
t0=$(now)
"${CLIENT_PIN[@]}" curl -s --parallel --parallel-max 5 -K "$WORK/pages.cfg" 2>/dev/null &
c1=$!
"${CLIENT_PIN[@]}" curl -s --parallel --parallel-max 5 -K "$WORK/lists.cfg" 2>/dev/null &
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
