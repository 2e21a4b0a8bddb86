#!/usr/bin/env bash
# HTTP benchmarks of the agent's server, on loopback only:
#  1. GET /api/health with keep-alive at 64 connections (wrk), in the same run
#     as nginx serving a static file of the same size on another port;
#  2. event fan-out: one publisher, 200 event-stream clients, 1,000 events per
#     second for 10 s (bench_http's BM_EventFanout): events lost and delays;
#  3. 1,000 event-stream clients connecting, then single events reaching all
#     of them, against the minimal asyncio server (bench/http/sse_asyncio.py)
#     in the same run (bench_http's BM_EventStreamClients).
# Usage: bench/http/run.sh [build-dir]   (default build/bench, configured if missing)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/bench}"
duration="${DURATION:-10s}"
threads="${WRK_THREADS:-4}"

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/bootstrap installs it)" >&2; exit 1; }
done
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$build" bench_http >/dev/null
bench="$build/bench/bench_http"

work="$(mktemp -d)"
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
agent_port="$(free_port)"
nginx_port="$(free_port)"

# The agent's router, in its own process.
mkfifo "$work/stdin"
"$bench" --serve "$agent_port" <"$work/stdin" >"$work/serve.log" 2>&1 &
server_pid=$!
exec 3>"$work/stdin"
for _ in $(seq 100); do grep -q LISTENING "$work/serve.log" 2>/dev/null && break; sleep 0.05; done

url="http://127.0.0.1:$agent_port/api/health"
auth="authorization: Bearer bench-token"
curl -sf -H "$auth" "$url" >"$work/health.json" || { echo "run.sh: GET /api/health did not answer 200" >&2; exit 1; }
chmod 755 "$work"
mkdir -p "$work/www"
cp "$work/health.json" "$work/www/health.json"
chmod -R a+rX "$work/www"
size="$(stat -c %s "$work/www/health.json")"

cat >"$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location / { default_type application/json; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/health.json" && break; sleep 0.05; done

rps() { awk '/Requests\/sec/ {print $2}'; }
echo "== GET /api/health, keep-alive, 64 connections, $threads wrk threads, $duration (body $size bytes)"
agent_out="$(wrk -t"$threads" -c64 -d"$duration" --latency -H "$auth" "$url")"
nginx_out="$(wrk -t"$threads" -c64 -d"$duration" --latency "http://127.0.0.1:$nginx_port/health.json")"
agent_rps="$(echo "$agent_out" | rps)"
nginx_rps="$(echo "$nginx_out" | rps)"
echo "$agent_out" | grep -E "Latency|Requests/sec|Non-2xx|Socket errors" | sed 's/^/  agent: /'
echo "$nginx_out" | grep -E "Latency|Requests/sec|Non-2xx|Socket errors" | sed 's/^/  nginx: /'
# A rate of answers that are not 200 is no figure for the route.
if echo "$agent_out$nginx_out" | grep -qE "Non-2xx|Socket errors"; then
  echo "run.sh: some answers were not 2xx, or connections failed: the health figures are not valid" >&2
  exit 1
fi
awk -v a="$agent_rps" -v n="$nginx_rps" 'BEGIN { printf "agent %.0f req/s, nginx %.0f req/s, ratio %.2f (target >= 1.20)\n", a, n, a / n }'

kill "$nginx_pid" 2>/dev/null || true
wait "$nginx_pid" 2>/dev/null || true
nginx_pid=""
exec 3>&-
wait "$server_pid" 2>/dev/null || true
server_pid=""

sleep 2  # let the wrk runs settle
echo "== event fan-out: 200 clients, 1000 events/s, 10 s"
"$bench" --benchmark_filter=BM_EventFanout --benchmark_counters_tabular=true 2>/dev/null |
  awk '/BM_EventFanout/ || /events_lost/ {print "  " $0}'
echo "(targets: events_lost 0, p99_ms < 5; load average now: $(cut -d' ' -f1-3 /proc/loadavg))"

sleep 2
echo "== 1,000 event-stream clients: connect, then one event to all (agent, then asyncio)"
"$bench" --benchmark_filter=BM_EventStreamClients --benchmark_counters_tabular=true 2>/dev/null |
  awk '/BM_EventStreamClients/ || /connect_ms/ {print "  " $0}'
echo "(targets: agent_connect_ms < 1000, reach_ratio <= 1.5; load average now: $(cut -d' ' -f1-3 /proc/loadavg))"
