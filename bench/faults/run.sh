#!/usr/bin/env bash
# Load and faults: `quillery serve` over a stand-in library, and nginx under
# the same clients in the same run, on loopback.
#
#   1. 1,000 idle keep-alive connections and 100 clients that send their
#      headers one byte a second, while one client asks for /health every
#      10 ms: latency p50, p99 and max (goal: p99 under 50 ms).
#   2. An 8 MiB request body, with Content-Length and chunked: the status
#      and how much the server's memory grew (goal: at most 2 MB).
#   3. 1,000 clients that reset the connection after the first bytes of a
#      large reply, then 100 requests for /health (goal: all answered).
#
# Usage: bench/faults/run.sh [build-dir] [seconds]   (default: build, 20)
# The large reply is the reader page of chapter 1,500 of the stand-in
# library's 3,000-chapter book (its drawer lists every chapter, about 600 KB);
# QUILLERY_BIG_PATH names another, such as the book page /books/bench-book.
# Starts both servers itself and stops them, and removes its files, at the end.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${1:-$ROOT/build}/quillery
SECS=${2:-20}
LOAD="python3 $ROOT/bench/faults/load.py"
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "nginx is not installed" >&2; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$BIN" ] || { echo "no $BIN; build first" >&2; exit 1; }
# 1,100 client sockets and as many on the server side.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

WORK=$(mktemp -d)
chmod 755 "$WORK"
server_pid=""
nginx_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

field() { python3 -c 'import json,sys; v=json.loads(sys.argv[1])[sys.argv[2]]; print("-" if v is None else (f"{v:.2f}" if isinstance(v, float) else v))' "$1" "$2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_up() {  # wait_up URL
  for _ in $(seq 200); do
    curl -fs -o /dev/null "$1" && return 0
    sleep 0.05
  done
  echo "server at $1 did not come up" >&2
  exit 1
}

# The stand-in library: one book of 3,000 chapters, in the library's layout.
python3 - "$WORK/lib" <<'PY'
import os, sys
root = os.path.join(sys.argv[1], "bench-book")
os.makedirs(root)
with open(os.path.join(root, "metadata.yaml"), "w") as f:
    f.write("slug: bench-book\ntitle: Bench Book\nauthor: Ann Writer\nstatus: Ongoing\n"
            "genres:\n  - Fantasy\ntotal_chapters: 3000\n"
            "source_url: https://novelfire.net/book/bench-book\n")
for n in range(1, 3001):
    lo = (n - 1) // 50 * 50 + 1
    d = os.path.join(root, "vol-0", f"{lo}-{lo + 49}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"chapter-{n}.md"), "w") as f:
        f.write(f"# Chapter {n}: The Road\n\n" + f"Paragraph of chapter {n}.\n\n" * 40)
PY

# Kept in a file, so that a path too long for a command line can be tried.
printf '%s' "${QUILLERY_BIG_PATH:-/books/bench-book/chapters/1500}" >"$WORK/big_path"

qport=$(free_port)
SCRAPER_STATIC_ROOT=$WORK/lib SCRAPER_HTTP_ADDR=127.0.0.1:$qport LOG_LEVEL=warn \
  "$BIN" serve >"$WORK/serve.log" 2>&1 &
server_pid=$!
wait_up "http://127.0.0.1:$qport/health"
# The large reply, kept for nginx to serve.
big_bytes=$(field "$($LOAD fetch "$qport" --path-file "$WORK/big_path" --out "$WORK/big")" bytes)
# nginx with the same answers: /health a 16-byte file, /big a file of the
# large reply's size, bodies up to 1 MiB as the server allows.
nport=$(free_port)
mkdir -p "$WORK/www/scrape" "$WORK/logs"
printf '{"status":"ok"}\n' >"$WORK/www/health"
cp "$WORK/big" "$WORK/www/big"
printf 'x' >"$WORK/www/scrape/book"
chmod -R a+rX "$WORK"
cat >"$WORK/nginx.conf" <<CONF
worker_processes auto;
pid $WORK/nginx.pid;
error_log $WORK/logs/error.log crit;
daemon off;
worker_rlimit_nofile 20000;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_timeout 60s;
  keepalive_requests 1000000;
  client_header_timeout 15s;
  client_body_timeout 15s;
  client_max_body_size 1m;
  default_type application/json;
  server {
    listen 127.0.0.1:$nport backlog=4096;
    root $WORK/www;
  }
}
CONF
"$NGINX" -p "$WORK" -c "$WORK/nginx.conf" &
nginx_pid=$!
wait_up "http://127.0.0.1:$nport/health"


echo "== 1. 1,000 idle keep-alive connections, 100 one-byte-a-second clients, /health every 10 ms for ${SECS} s" >&2
q1=$($LOAD idle-slow "$qport" --seconds "$SECS")
n1=$($LOAD idle-slow "$nport" --seconds "$SECS")
echo "== 2. an 8 MiB body" >&2
q2=$($LOAD body "$qport" --pid "$server_pid" --path /scrape/book)
n2=$($LOAD body "$nport" --pid "$nginx_pid" --path /scrape/book)
echo "== 3. 1,000 clients that reset mid-reply (${big_bytes} bytes)" >&2
q3=$($LOAD disconnect "$qport" --path-file "$WORK/big_path")
n3=$($LOAD disconnect "$nport" --path /big)
kill -0 "$server_pid" 2>/dev/null && alive=yes || alive=no

echo "quillery: $q1"
echo "nginx:    $n1"
echo "quillery: $q2"
echo "nginx:    $n2"
echo "quillery: $q3"
echo "nginx:    $n3"
echo
printf '%-44s %12s %12s %7s\n' "figure" "quillery" "nginx" "ratio"
for f in p50_ms p99_ms max_ms errors idle_still_open slow_clients_cut; do
  a=$(field "$q1" "$f"); b=$(field "$n1" "$f")
  printf '%-44s %12s %12s %7s\n' "1. $f" "$a" "$b" "$(ratio "$a" "$b")"
done
for f in status_content_length status_chunked growth_kib growth_after_ten_more_kib; do
  a=$(field "$q2" "$f"); b=$(field "$n2" "$f")
  printf '%-44s %12s %12s %7s\n' "2. $f" "$a" "$b" "$(ratio "$a" "$b")"
done
for f in got_first_bytes reply_bytes health_ok_after; do
  a=$(field "$q3" "$f"); b=$(field "$n3" "$f")
  printf '%-44s %12s %12s %7s\n' "3. $f" "$a" "$b" "$(ratio "$a" "$b")"
done
p99=$(field "$q1" p99_ms)
growth=$(field "$q2" growth_kib)
ok=$(field "$q3" health_ok_after)
verdict() { if [ "$1" = 1 ]; then echo met; else echo "NOT met"; fi; }
echo
echo "goals: p99 ${p99} ms < 50 ms: $(verdict "$(awk -v p="$p99" 'BEGIN{print (p < 50)}')");" \
  "memory growth ${growth} KiB <= 2048 KiB: $(verdict "$(awk -v g="$growth" 'BEGIN{print (g <= 2048)}')");" \
  "server still serving: ${alive}, ${ok}/100 after the resets" \
  "($(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg))"
