#!/usr/bin/env bash
# Update-check and list-walk benchmarks against the loopback stand-in site,
# with a delay added to every answer as a real site has one.
#
# 1. `quillery update` of a 200-book library (250 chapters a book, list pages
#    of 100) in which 5 books have 3 new chapters each, every answer delayed
#    DELAY seconds (default 0.05): the requests the stand-in counted (goal: at
#    most 200 + 10 + 15), the wall time, and the lower bound of
#    (requests / 5) x DELAY for a gate of 5; then curl --parallel-max 5
#    fetching exactly the requests the check made, in the same run, and the
#    ratio of the two. ROUNDS (default 3) rounds, medians printed.
# 2. `quillery run --url` of a 2,000-chapter book with every answer delayed
#    DELAY, against curl --parallel-max 5 fetching the same 2,022 pages at
#    the same delay, in the same run: both wall times and the ratio (goal:
#    at most 1.1). BOOK_ROUNDS (default 1) rounds.
#
# Usage: bench/update/run.sh [build-dir [update|book|all]]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${1:-$ROOT/build}/quillery
PARTS=${2:-all}
ROUNDS=${ROUNDS:-3}
BOOK_ROUNDS=${BOOK_ROUNDS:-1}
DELAY=${DELAY:-0.05}
WORK=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$WORK"' EXIT

start_site() {  # start_site CONFIG -> sets SITE
  python3 -u "$ROOT/tests/fakes/source_site.py" --config "$1" >"$WORK/site.out" 2>"$WORK/site.err" &
  for _ in $(seq 100); do
    if grep -q READY "$WORK/site.out" 2>/dev/null; then break; fi
    sleep 0.1
  done
  SITE=http://127.0.0.1:$(awk '/READY/{print $2}' "$WORK/site.out")
}
now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
request_headers() {
  echo 'header = "Accept-Encoding: gzip"'
  echo 'header = "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36"'
  echo 'header = "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"'
  echo 'header = "Accept-Language: en-US,en;q=0.5"'
}
quillery_env() {
  echo SCRAPER_SOURCE_URL="$SITE" SCRAPER_STATIC_ROOT="$WORK/lib" BROWSERLESS_STRATEGY=direct \
    BROWSERLESS_URL_STRATEGY=direct BROWSERLESS_MAX_CONCURRENT=5 LOG_LEVEL=warn
}
echo "load: $(uptime)"

if [ "$PARTS" = all ] || [ "$PARTS" = update ]; then
echo "== update of a 200-book library, 5 books with 3 new chapters, ${DELAY} s a reply"
python3 - "$WORK" "$DELAY" <<'PY'
import json, sys
work, delay = sys.argv[1], float(sys.argv[2])
books = [{"slug": f"serial-{i}", "chapters": 250} for i in range(1, 201)]
json.dump({"books": books}, open(f"{work}/before.json", "w"))
for i in (7, 51, 99, 150, 200):
    books[i - 1] = {"slug": f"serial-{i}", "chapters": 253}
json.dump({"books": books, "faults": [{"path": ".", "delay": delay}]}, open(f"{work}/after.json", "w"))
PY
start_site "$WORK/before.json"
# The library as a scrape left it: metadata and 250 chapter files a book.
python3 - "$WORK/lib" "$SITE" <<'PY'
import os, sys
lib, site = sys.argv[1], sys.argv[2]
for i in range(1, 201):
    slug = f"serial-{i}"
    d = os.path.join(lib, slug)
    os.makedirs(d, exist_ok=True)
    title = " ".join(p.capitalize() for p in slug.split("-"))
    with open(os.path.join(d, "metadata.yaml"), "w") as f:
        f.write(f"slug: {slug}\ntitle: {title}\nauthor: Anonymous\ncover: /covers/{slug}.jpg\n"
                f"status: Ongoing\ngenres:\n  - Fantasy\n  - Action\nsummary: The story of {title}.\n"
                f"total_chapters: 250\nsource_url: {site}/book/{slug}\n")
    for n in range(1, 251):
        lo = (n - 1) // 50 * 50 + 1
        b = os.path.join(d, "vol-0", f"{lo}-{lo + 49}")
        os.makedirs(b, exist_ok=True)
        with open(os.path.join(b, f"chapter-{n}.md"), "w") as f:
            f.write(f"# Chapter {n}\n\nText.\n")
PY
cp -a "$WORK/lib" "$WORK/lib.orig"
walls=(); curls=(); ratios=(); bounds=()
for round in $(seq 1 "$ROUNDS"); do
  rm -rf "$WORK/lib"; cp -a "$WORK/lib.orig" "$WORK/lib"
  curl -s -o /dev/null -X POST --data-binary @"$WORK/after.json" "$SITE/_admin/config"
  curl -s -o /dev/null -X POST "$SITE/_admin/reset"
  t0=$(now)
  env $(quillery_env) "$BIN" update >"$WORK/update.log" 2>"$WORK/update.err"
  t1=$(now)
  wall=$(echo "$t1 - $t0" | bc -l)
  curl -s "$SITE/_admin/stats" >"$WORK/stats.json"
  read -r total books lists chapters < <(python3 - "$WORK/stats.json" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))["requests"]
lists = sum(n for t, n in s.items() if "/chapters?" in t)
chapters = sum(n for t, n in s.items() if "/chapter-" in t)
total = sum(s.values())
print(total, total - lists - chapters, lists, chapters)
PY
)
  # The same requests through curl, five at a time.
  python3 - "$WORK/stats.json" "$SITE" >"$WORK/same.cfg" <<'PY'
import json, sys
s, site = json.load(open(sys.argv[1]))["requests"], sys.argv[2]
for t, n in sorted(s.items()):
    for _ in range(n):
        print(f'url = "{site}{t}"\noutput = /dev/null')
PY
  request_headers >>"$WORK/same.cfg"
  t0=$(now)
  curl -s --parallel --parallel-max 5 -K "$WORK/same.cfg" 2>/dev/null
  t1=$(now)
  cw=$(echo "$t1 - $t0" | bc -l)
  bound=$(echo "$total / 5 * $DELAY" | bc -l)
  walls+=("$wall"); curls+=("$cw"); bounds+=("$bound")
  ratios+=("$(echo "$wall / $cw" | bc -l)")
  printf 'round %d: %d requests (%d book pages, %d list pages, %d chapters), update %.3f s, lower bound %.3f s (%.2fx), curl of the same requests %.3f s, ratio %.2f; %s\n' \
    "$round" "$total" "$books" "$lists" "$chapters" "$wall" "$bound" "$(echo "$wall / $bound" | bc -l)" "$cw" \
    "$(echo "$wall / $cw" | bc -l)" "$(tail -1 "$WORK/update.err")"
done
printf 'median: update %.3f s, lower bound %.3f s, curl %.3f s, update/curl %.2f, update/bound %.2f\n' \
  "$(printf '%s\n' "${walls[@]}" | median)" "$(printf '%s\n' "${bounds[@]}" | median)" \
  "$(printf '%s\n' "${curls[@]}" | median)" "$(printf '%s\n' "${ratios[@]}" | median)" \
  "$(echo "$(printf '%s\n' "${walls[@]}" | median) / $(printf '%s\n' "${bounds[@]}" | median)" | bc -l)"
kill %1 2>/dev/null || true
wait 2>/dev/null || true
fi

if [ "$PARTS" = all ] || [ "$PARTS" = book ]; then
echo "== 2,000-chapter book, ${DELAY} s a reply"
cat >"$WORK/book.json" <<JSON
{"books": [{"slug": "bench-book", "chapters": 2000}], "chapter_list_page_size": 100,
 "faults": [{"path": ".", "delay": $DELAY}]}
JSON
start_site "$WORK/book.json"
{
  request_headers
  echo "url = \"$SITE/book/bench-book\""; echo "output = /dev/null"
  for p in $(seq 1 21); do echo "url = \"$SITE/book/bench-book/chapters?page=$p\""; echo "output = /dev/null"; done
  for n in $(seq 1 2000); do echo "url = \"$SITE/book/bench-book/chapter-$n\""; echo "output = /dev/null"; done
} >"$WORK/curl.cfg"
ratios=()
for round in $(seq 1 "$BOOK_ROUNDS"); do
  t0=$(now)
  curl -s --parallel --parallel-max 5 -K "$WORK/curl.cfg" 2>/dev/null
  t1=$(now)
  cw=$(echo "$t1 - $t0" | bc -l)
  rm -rf "$WORK/lib"
  t0=$(now)
  env $(quillery_env) "$BIN" run --url "$SITE/book/bench-book" >"$WORK/run.log" 2>&1
  t1=$(now)
  qw=$(echo "$t1 - $t0" | bc -l)
  saved=$(find "$WORK/lib/bench-book" -name 'chapter-*.md' | wc -l)
  ratios+=("$(echo "$qw / $cw" | bc -l)")
  printf 'round %d: curl --parallel-max 5 %.3f s, quillery run --url %.3f s (%d chapters), ratio %.2f\n' \
    "$round" "$cw" "$qw" "$saved" "$(echo "$qw / $cw" | bc -l)"
done
printf 'ratio quillery/curl at %s s a reply: %.2f (median of %d)\n' "$DELAY" \
  "$(printf '%s\n' "${ratios[@]}" | median)" "$BOOK_ROUNDS"
fi
echo "load: $(uptime)"
