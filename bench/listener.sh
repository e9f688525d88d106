#!/bin/sh
# Requests per second of the listener beside nginx, both answering a fixed
# small body on loopback, over HTTP/1.1 keep-alive (wrk) and h2c (h2load).
# Usage: bench/listener.sh [path/to/listener_bench]
#   env: THREADS (server and client threads), SECS a run, CONNS, ROUNDS;
#   SERVER=path/to/corvanta measures that program instead (its own threads,
#   allocator and routes, on the loopback environment), asking GET_PATH
#   (default /api/v1/health, which wants no credentials)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/bench/bench/listener_bench}
[ -x "$bin" ] || bin=$(find "$here/../build" -name listener_bench -type f -perm -u+x 2>/dev/null | head -n1)
[ -n "${SERVER:-}" ] || [ -x "$bin" ] || { echo "listener_bench not built" >&2; exit 1; }
threads=${THREADS:-$(nproc)}
secs=${SECS:-5}
conns=${CONNS:-64}
rounds=${ROUNDS:-3}
port_mux=${PORT_MUX:-18481}
port_ngx=${PORT_NGX:-18482}
port_ngx2=${PORT_NGX2:-18483}
tmp=$(mktemp -d /tmp/listener-bench.XXXXXX)
mux_pid=
ngx_pid=
cleanup() {
  [ -n "$mux_pid" ] && kill "$mux_pid" 2>/dev/null || true
  [ -n "$ngx_pid" ] && kill "$ngx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

cat > "$tmp/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes $threads;
pid $tmp/nginx.pid;
error_log $tmp/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  keepalive_requests 1000000;
  # nginx 1.22 takes h2c only on a port of its own.
  server {
    listen 127.0.0.1:$port_ngx;
    location / { default_type text/plain; return 200 "hello world\n"; }
  }
  server {
    listen 127.0.0.1:$port_ngx2 http2;
    location / { default_type text/plain; return 200 "hello world\n"; }
  }
}
CONF

path=/
if [ -n "${SERVER:-}" ]; then
  path=${GET_PATH:-/api/v1/health}
  (. "$here/../scripts/loopback-env.sh"; export PORT="$port_mux" ENGINE_PEER_PORT=$((port_mux + 10)) DATA_DIR="$tmp/data"
   mkdir -p "$DATA_DIR"; exec "$SERVER" --headless) > "$tmp/mux.log" 2>&1 &
else
  "$bin" "$port_mux" "$threads" > "$tmp/mux.log" 2>&1 &
fi
mux_pid=$!
nginx -p "$tmp" -c "$tmp/nginx.conf" > /dev/null 2>&1 &
ngx_pid=$!
for i in $(seq 300); do
  if curl -sf "http://127.0.0.1:$port_mux$path" > /dev/null && curl -s --http2-prior-knowledge "http://127.0.0.1:$port_ngx2/" > /dev/null; then break; fi
  sleep 0.1
done

wrk_rps() { wrk -t "$threads" -c "$conns" -d "${secs}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
h2_rps() {
  h2load -t "$threads" -c "$conns" -m 10 -D "$secs" "$1" 2>/dev/null |
    awk '/^finished in/ {for (i = 1; i <= NF; i++) if ($i ~ /req\/s/) {gsub(",", "", $(i-1)); print $(i-1)}}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a + 0 > b + 0) ? a : b }'; }
# Rounds alternate between the two servers so that load from elsewhere on
# the machine hits both alike; the best round of each counts.
m1=0 n1=0 m2=0 n2=0
for round in $(seq "$rounds"); do
  m1=$(best "$m1" "$(wrk_rps "http://127.0.0.1:$port_mux$path")")
  n1=$(best "$n1" "$(wrk_rps "http://127.0.0.1:$port_ngx/")")
  m2=$(best "$m2" "$(h2_rps "http://127.0.0.1:$port_mux$path")")
  n2=$(best "$n2" "$(h2_rps "http://127.0.0.1:$port_ngx2/")")
done
printf '%-22s %14s %14s %8s\n' "protocol" "listener req/s" "nginx req/s" "ratio"
printf '%-22s %14s %14s %8s\n' "HTTP/1.1 keep-alive" "$m1" "$n1" "$(ratio "$m1" "$n1")"
printf '%-22s %14s %14s %8s\n' "HTTP/2 (h2c)" "$m2" "$n2" "$(ratio "$m2" "$n2")"
