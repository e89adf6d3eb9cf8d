#!/usr/bin/env bash
# The catalogue's heaviest feeds, /opds/books and /opds/recent, on a library
# of 1,000 books and 60,000 chapter files: the first request after the server
# starts (cold: its listing and per-book caches empty) and the median of
# repeated requests (warm), beside nginx serving the same feed bytes as a
# static file in the same run.
#
#   bench/opds/run.sh [build-dir] [books] [chapters-per-book] [rounds]
#       (defaults: build, 1000, 60, 50)
#
# The goal: warm, quillery at least half nginx's speed (ratio = nginx's time
# over quillery's, at least 0.5).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${1:-$ROOT/build}/quillery
BOOKS=${2:-1000}
CHAPTERS=${3:-60}
ROUNDS=${4:-50}
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { echo "nginx is not installed" >&2; exit 1; }
WORK=$(mktemp -d)
server_pid="" nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_up() { for _ in $(seq 300); do curl -sf -o /dev/null "$1" && return 0; sleep 0.05; done; echo "no answer at $1" >&2; exit 1; }
# seconds of one GET, the body to $2 (or discarded)
timed() { curl -s -o "${2:-/dev/null}" -w '%{time_total}' "$1"; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

python3 "$ROOT/bench/opds/make_library.py" "$WORK/lib" "$BOOKS" "$CHAPTERS"
files=$(find "$WORK/lib" -name 'chapter-*.md' | wc -l)
qport=$(free_port)
SCRAPER_STATIC_ROOT=$WORK/lib SCRAPER_HTTP_ADDR=127.0.0.1:$qport LOG_LEVEL=warn "$BIN" serve &
server_pid=$!
wait_up "http://127.0.0.1:$qport/health"

mkdir -p "$WORK/www/opds" "$WORK/logs"
declare -A cold
for feed in books recent; do
  cold[$feed]=$(timed "http://127.0.0.1:$qport/opds/$feed" "$WORK/www/opds/$feed")
done
nport=$(free_port)
cat >"$WORK/nginx.conf" <<CONF
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/logs/error.log crit;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/atom+xml;
  server { listen 127.0.0.1:$nport; root $WORK/www; }
}
CONF
chmod -R a+rX "$WORK"
"$NGINX" -p "$WORK" -c "$WORK/nginx.conf" &
nginx_pid=$!
wait_up "http://127.0.0.1:$nport/opds/books"

echo "library: $BOOKS books, $files chapter files; warm: median of $ROUNDS requests, taking turns"
printf '%-22s %12s %12s %7s\n' "figure" "quillery s" "nginx s" "ratio"
for feed in books recent; do
  q=() n=()
  for _ in $(seq "$ROUNDS"); do
    q+=("$(timed "http://127.0.0.1:$qport/opds/$feed")")
    n+=("$(timed "http://127.0.0.1:$nport/opds/$feed")")
  done
  qm=$(printf '%s\n' "${q[@]}" | median)
  nm=$(printf '%s\n' "${n[@]}" | median)
  nc=$(timed "http://127.0.0.1:$nport/opds/$feed")
  printf '%-22s %12s %12s %7.2f\n' "/opds/$feed cold" "${cold[$feed]}" "$nc" "$(echo "$nc / ${cold[$feed]}" | bc -l)"
  printf '%-22s %12s %12s %7.2f\n' "/opds/$feed warm" "$qm" "$nm" "$(echo "$nm / $qm" | bc -l)"
done
