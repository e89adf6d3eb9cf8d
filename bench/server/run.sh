#!/usr/bin/env bash
# Requests per second of GET /health at 64 connections for 10 s, and of nginx
# serving a 16-byte static file under the same load, both on loopback.
#
#   bench/server/run.sh <bench_server_health binary> [seconds] [connections] [threads] [rounds]
#
# Starts both servers itself (nginx with a configuration of its own in a
# temporary directory) and stops them at the end. The two are measured in
# turn, `rounds` times (default 3), so that other load on the machine falls
# on both alike; the closing line gives every round's ratio and the median.
set -euo pipefail
bin=${1:?usage: run.sh <bench_server_health> [seconds] [connections] [threads]}
secs=${2:-10}
conns=${3:-64}
threads=${4:-4}
rounds=${5:-3}
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "nginx is not installed" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

dir=$(mktemp -d)
chmod 755 "$dir"
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# The server under test.
coproc SRV { exec "$bin" 0; }
server_pid=$SRV_PID
read -r ready port <&"${SRV[0]}"
[ "$ready" = READY ] || { echo "server did not start" >&2; exit 1; }

# nginx with the same body: {"status":"ok"} and a line feed, 16 bytes.
nport=$(free_port)
mkdir -p "$dir/www" "$dir/logs"
printf '{"status":"ok"}\n' > "$dir/www/health"
chmod -R a+rX "$dir"
cat > "$dir/nginx.conf" <<CONF
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  default_type application/json;
  server {
    listen 127.0.0.1:$nport;
    root $dir/www;
  }
}
CONF
"$nginx_bin" -p "$dir" -c "$dir/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$nport/health" >/dev/null 2>&1 && break
  sleep 0.05
done
curl -fs "http://127.0.0.1:$port/health" >/dev/null

rate() {
  wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "$1" | tee "$dir/wrk.txt" >&2
  awk '/^Requests\/sec:/ {print $2}' "$dir/wrk.txt"
}

ratios=()
summary=""
for round in $(seq "$rounds"); do
  echo "== round $round: quillery GET /health" >&2
  ours=$(rate "http://127.0.0.1:$port/health")
  echo "== round $round: nginx static 16-byte file" >&2
  theirs=$(rate "http://127.0.0.1:$nport/health")
  r=$(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.2f", a / b}')
  ratios+=("$r")
  summary+="round $round: quillery_rps=$ours nginx_rps=$theirs ratio=$r"$'\n'
done
printf '%s' "$summary"
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')
echo "median ratio=$median (goal: >= 0.50; ${conns} connections, ${threads} wrk threads, ${secs} s a run, $(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg))"
