#!/usr/bin/env bash
# The server's own share of starting narration, against curl talking to the
# Kokoro-FastAPI stand-in directly, in the same run:
#
#   generate  POST /ui/audio/{slug}/{n} on `quillery serve` for a chapter not
#             yet narrated (so the server reads it, strips it, registers the
#             flight and calls Kokoro-FastAPI), against curl POSTing the same
#             speech body to the stand-in's /v1/audio/speech. The stand-in
#             keeps the audio of its last requests, and every chapter has
#             the same text, so after the warm-up neither side waits for a
#             synthesis: the synthesis delay is out of both, and the
#             difference is the server's own share.
#   first     the first byte of GET /ui/audio-proxy/{slug}/{n}, against curl's
#             first byte of the stand-in's /v1/download/<file>.
#
# The two sides alternate their order each round. Prints every round, then
# the medians, the differences (the server's share) and the ratios.
#
# Usage: bench/narration/run.sh [quillery binary] [rounds]   (default: build/quillery, 41)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${1:-$ROOT/build/quillery}
ROUNDS=${2:-41}
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$WORK"' EXIT

python3 -u "$ROOT/tests/fakes/kokoro.py" >"$WORK/kokoro.out" 2>"$WORK/kokoro.err" &
for _ in $(seq 100); do grep -q READY "$WORK/kokoro.out" 2>/dev/null && break; sleep 0.05; done
KOKORO=http://127.0.0.1:$(awk '/READY/{print $2}' "$WORK/kokoro.out")

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
SERVER=http://127.0.0.1:$PORT
LIB=$WORK/lib
TEXT="The gate opened at dawn, and the young man walked through it without looking back."
# One chapter file per round, all with the same text, so every synthesis takes the same time.
for n in $(seq "$ROUNDS"); do
  lo=$(( (n - 1) / 50 * 50 + 1 ))
  dir=$LIB/bench-book/vol-0/$lo-$((lo + 49))
  mkdir -p "$dir"
  printf '# Chapter\n\n%s\n' "$TEXT" >"$dir/chapter-$n.md"
done
SCRAPER_HTTP_ADDR=127.0.0.1:$PORT SCRAPER_STATIC_ROOT=$LIB KOKORO_URL=$KOKORO LOG_LEVEL=warn \
  "$BIN" serve >"$WORK/serve.log" 2>&1 &
for _ in $(seq 200); do curl -fs "$SERVER/health" >/dev/null 2>&1 && break; sleep 0.05; done
curl -fs "$SERVER/health" >/dev/null

# The speech body the server sends for these chapters.
BODY=$(python3 -c 'import json,sys; print(json.dumps({"input": "Chapter\n\n" + sys.argv[1], "model": "kokoro", "response_format": "mp3", "return_download_link": True, "speed": 1, "stream": False, "voice": "af_bella"}, separators=(",", ":")))' "$TEXT")

t() { curl -s -o /dev/null -w "%{$1}" "${@:2}"; }
ms() { awk -v s="$1" 'BEGIN {printf "%.3f", s * 1000}'; }

# Warm both paths (connections, the stand-in's silence cache, the server's first curl handle).
curl -s -o /dev/null -X POST -H 'Content-Type: application/json' -d "$BODY" "$KOKORO/v1/audio/speech"

gen_ours=() gen_theirs=() first_ours=() first_theirs=()
for n in $(seq "$ROUNDS"); do
  ours() {
    gen_o=$(curl -s -o "$WORK/answer.json" -w '%{time_total}' -X POST -H 'Content-Type: application/json' \
      -d '{}' "$SERVER/ui/audio/bench-book/$n")
  }
  theirs() {
    gen_t=$(curl -s -o /dev/null -D "$WORK/speech.head" -w '%{time_total}' -X POST \
      -H 'Content-Type: application/json' -d "$BODY" "$KOKORO/v1/audio/speech")
  }
  if (( n % 2 )); then ours; theirs; else theirs; ours; fi
  url=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"])' "$WORK/answer.json")
  file=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["filename"])' "$WORK/answer.json")
  if (( n % 2 )); then
    fo=$(t time_starttransfer "$SERVER$url"); ft=$(t time_starttransfer "$KOKORO/v1/download/$file")
  else
    ft=$(t time_starttransfer "$KOKORO/v1/download/$file"); fo=$(t time_starttransfer "$SERVER$url")
  fi
  (( n == 1 )) && continue  # the first round warms the server's own paths
  gen_ours+=("$gen_o") gen_theirs+=("$gen_t") first_ours+=("$fo") first_theirs+=("$ft")
  echo "round $n: generate quillery=$(ms "$gen_o")ms direct=$(ms "$gen_t")ms;" \
    "first byte quillery=$(ms "$fo")ms direct=$(ms "$ft")ms"
done

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
go=$(median "${gen_ours[@]}"); gt=$(median "${gen_theirs[@]}")
fo=$(median "${first_ours[@]}"); ft=$(median "${first_theirs[@]}")
awk -v go="$go" -v gt="$gt" -v fo="$fo" -v ft="$ft" -v n="${#gen_ours[@]}" 'BEGIN {
  printf "medians over %d rounds:\n", n
  printf "  generate:   quillery %.2f ms, direct %.2f ms, server share %.2f ms, ratio %.3f\n", go*1000, gt*1000, (go-gt)*1000, go/gt
  printf "  first byte: quillery %.2f ms, direct %.2f ms, server share %.2f ms, ratio %.2f\n", fo*1000, ft*1000, (fo-ft)*1000, fo/ft
  printf "  server share of play to first byte: %.2f ms (the player'"'"'s part is not in it)\n", (go-gt+fo-ft)*1000
}'
echo "($(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg))"
