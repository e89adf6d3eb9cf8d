#!/usr/bin/env bash
# Requests per second and p99 latency of two reading-interface pages under
# wrk at 64 connections, each beside nginx serving the same page saved as a
# static file, in the same run, once plain and once with
# "Accept-Encoding: gzip" (nginx then serves a gzip file saved beside the
# page, with gzip_static):
#   - the reader page of a 3,000-chapter book (chapter 1,500: its drawer lists
#     all 3,000 chapters);
#   - the home page of a 1,000-book library.
#
#   bench/pages/run.sh [quillery binary] [seconds] [connections] [threads] [rounds]
#
# The library is written by the binary's own scrape of the source-site
# stand-in. quillery and nginx are measured in turn, `rounds` times (default
# 3), so other load falls on both alike. Everything runs on loopback and is
# stopped and removed at the end.
#
# The match is kept even: both servers are pinned to the same processors
# (SERVER_CPUS, default 0-3 on a machine of 8 or more) and wrk to others
# (WRK_CPUS, default 4-7); nginx runs one worker per server processor, as
# quillery runs one I/O thread per processor it may use; both keep
# connections alive; nginx's gzip file is quillery's own gzip reply, so the
# two send the same bytes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=${1:-$root/build/quillery}
secs=${2:-10}
conns=${3:-64}
threads=${4:-4}
rounds=${5:-3}
server_cpus=${SERVER_CPUS-}
wrk_cpus=${WRK_CPUS-}
if [ -z "$server_cpus" ] && [ "$(nproc)" -ge 8 ]; then server_cpus=0-3; wrk_cpus=${wrk_cpus:-4-7}; fi
pin_server=()
pin_wrk=()
[ -n "$server_cpus" ] && pin_server=(taskset -c "$server_cpus")
[ -n "$wrk_cpus" ] && pin_wrk=(taskset -c "$wrk_cpus")
# The processors the servers get, counted as the kernel sees the mask.
server_n=$("${pin_server[@]}" nproc)
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx is not installed" >&2; exit 1; }

dir=$(mktemp -d)
chmod 755 "$dir"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# The source site: one 3,000-chapter book and 1,000 generated books.
cat > "$dir/site.json" <<'JSON'
{"books": [{"slug": "long-road", "title": "The Long Road", "author": "Ann Vale",
            "genres": ["Fantasy", "Adventure"], "chapters": 3000}],
 "generate_books": 999, "chapters_per_book": 3}
JSON
coproc SITE { exec python3 -u "$root/tests/fakes/source_site.py" --config "$dir/site.json" 2>/dev/null; }
pids+=("$SITE_PID")
read -r ready site_port <&"${SITE[0]}"
[ "$ready" = READY ] || { echo "source site did not start" >&2; exit 1; }
site="http://127.0.0.1:$site_port"

export SCRAPER_SOURCE_URL=$site SCRAPER_STATIC_ROOT=$dir/library BROWSERLESS_URL_STRATEGY=direct \
  LOG_LEVEL=warn SCRAPER_WORKERS=8
echo "== writing the library (1,000 books, one of 3,000 chapters) by a scrape" >&2
start=$(date +%s)
"$bin" run >/dev/null
echo "   $(( $(date +%s) - start )) s, $(find "$dir/library" -name 'chapter-*.md' | wc -l) chapter files" >&2

port=$(free_port)
SCRAPER_HTTP_ADDR=127.0.0.1:$port LOG_LEVEL=error "${pin_server[@]}" "$bin" serve >/dev/null &
pids+=("$!")
for _ in $(seq 200); do curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break; sleep 0.05; done

# The same pages, saved for nginx, each with quillery's own gzip form.
mkdir -p "$dir/www" "$dir/logs"
save() {
  curl -fs "http://127.0.0.1:$port$1" -o "$dir/www/$2"
  curl -fs -H "Accept-Encoding: gzip" "http://127.0.0.1:$port$1" -o "$dir/www/$2.gz"
  gzip -t "$dir/www/$2.gz" || { echo "quillery's gzip reply for $1 does not decode" >&2; exit 1; }
}
save /books/long-road/chapters/1500 reader.html
save / home.html
chmod -R a+rX "$dir"
nport=$(free_port)
cat > "$dir/nginx.conf" <<CONF
worker_processes $server_n;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  sendfile on;
  default_type text/html;
  gzip_static on;
  gzip_vary on;
  server {
    listen 127.0.0.1:$nport;
    root $dir/www;
  }
}
CONF
"${pin_server[@]}" "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" &
pids+=("$!")
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$nport/home.html" >/dev/null 2>&1 && break; sleep 0.05; done

# wrk's rate and p99 latency of one address: "rps p99". A second argument
# is a header every request carries.
measure() {
  local hdr=()
  [ -n "${2:-}" ] && hdr=(-H "$2")
  "${pin_wrk[@]}" wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "${hdr[@]}" "$1" > "$dir/wrk.txt"
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$dir/wrk.txt")
  p99=$(awk '$1 == "99%" {print $2}' "$dir/wrk.txt")
  if grep -q 'Non-2xx' "$dir/wrk.txt"; then echo "errors in the run against $1" >&2; cat "$dir/wrk.txt" >&2; fi
  echo "$rps $p99"
}

# Each page's size on the wire in either form, from either server.
wire() { curl -s -o /dev/null -w '%{size_download}' ${2:+-H "$2"} "$1"; }

summary=""
for coding in plain gzip; do
  accept=""
  goal="0.50"
  if [ "$coding" = gzip ]; then accept="Accept-Encoding: gzip"; goal="1.0"; fi
  for page in reader home; do
    case $page in
      reader) ours="http://127.0.0.1:$port/books/long-road/chapters/1500"; theirs="http://127.0.0.1:$nport/reader.html" ;;
      home) ours="http://127.0.0.1:$port/"; theirs="http://127.0.0.1:$nport/home.html" ;;
    esac
    size="quillery $(wire "$ours" "$accept") / nginx $(wire "$theirs" "$accept") bytes"
    ratios=()
    for round in $(seq "$rounds"); do
      read -r q_rps q_p99 < <(measure "$ours" "$accept")
      read -r n_rps n_p99 < <(measure "$theirs" "$accept")
      r=$(awk -v a="$q_rps" -v b="$n_rps" 'BEGIN {printf "%.2f", a / b}')
      ratios+=("$r")
      line="$page $coding ($size) round $round: quillery_rps=$q_rps p99=$q_p99  nginx_rps=$n_rps p99=$n_p99  ratio=$r"
      echo "$line" >&2
      summary+="$line"$'\n'
    done
    median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')
    summary+="$page $coding median ratio=$median (goal: >= $goal)"$'\n'
  done
done
printf '%s' "$summary"
echo "${conns} connections, ${threads} wrk threads, ${secs} s a run, $(nproc) cores (servers on ${server_cpus:-any}: $server_n, wrk on ${wrk_cpus:-any}), load average $(cut -d' ' -f1 /proc/loadavg)"
