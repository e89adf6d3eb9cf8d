#!/usr/bin/env bash
# The EPUB of a 3,000-chapter book: time to download it from `quillery serve`
# and the server's memory growth while it builds and streams it, beside
# Python's zipfile packing the same files (the peer) in the same run.
#
#   bench/epub/run.sh [build-dir] [chapters] [rounds]   (defaults: build, 3000, 3)
#
# The library is generated (about 12 KB of Markdown a chapter). Memory growth
# is the server's peak resident size (VmHWM) after the downloads less its
# resident size (VmRSS) before the first one; the goal is under 32 MB. Ours
# covers reading and rendering every chapter, compressing and sending; the
# peer only compresses documents already rendered on disk.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${1:-$ROOT/build}/quillery
CHAPTERS=${2:-3000}
ROUNDS=${3:-3}
WORK=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

python3 "$ROOT/bench/epub/make_library.py" "$WORK/lib" bench-book "$CHAPTERS"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
SCRAPER_STATIC_ROOT=$WORK/lib SCRAPER_HTTP_ADDR=127.0.0.1:$port LOG_LEVEL=warn "$BIN" serve &
server_pid=$!
for _ in $(seq 200); do
  curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  sleep 0.05
done
curl -fs "http://127.0.0.1:$port/books/bench-book" >/dev/null  # the listing, warmed once
kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$server_pid/status"; }
rss_before=$(kib VmRSS)

summary=""
ratios=()
for round in $(seq "$ROUNDS"); do
  t0=$(date +%s.%N)
  curl -fs -o "$WORK/book.epub" "http://127.0.0.1:$port/books/bench-book/epub"
  t1=$(date +%s.%N)
  ours=$(echo "$t1 - $t0" | bc -l)
  rm -rf "$WORK/unpacked"
  mkdir "$WORK/unpacked"
  (cd "$WORK/unpacked" && unzip -q "$WORK/book.epub")
  read -r peer peer_kib < <(python3 "$ROOT/bench/epub/zip_peer.py" "$WORK/unpacked" "$WORK/peer.epub")
  r=$(echo "$ours / $peer" | bc -l)
  ratios+=("$r")
  summary+=$(printf 'round %d: quillery EPUB %.3f s, zipfile peer %.3f s (peer memory growth %d KiB), ratio %.2f' \
    "$round" "$ours" "$peer" "$peer_kib" "$r")$'\n'
done
hwm=$(kib VmHWM)
growth_kib=$((hwm - rss_before))
size=$(stat -c %s "$WORK/book.epub")
entries=$(unzip -Z1 "$WORK/book.epub" | grep -c '^OEBPS/text/chapter-')
printf '%s' "$summary"
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{v[NR]=$1} END {printf "%.2f", v[int((NR+1)/2)]}')
printf 'EPUB: %d chapters, %d bytes; median time ratio quillery/zipfile = %s\n' "$entries" "$size" "$median"
printf 'server memory: %d KiB before, peak %d KiB, growth %.1f MB (goal: < 32 MB): %s\n' \
  "$rss_before" "$hwm" "$(echo "$growth_kib / 1024" | bc -l)" \
  "$([ "$growth_kib" -lt $((32 * 1024)) ] && echo met || echo MISSED)"
echo "($(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg))"
