#!/bin/sh
# Requests per second of the listener beside nginx, both answering a fixed
# small body on loopback, over HTTP/1.1 keep-alive (wrk) and h2c (h2load).
# Usage: bench/listener.sh [path/to/listener_bench ...]
#   Several programs are measured in turns with nginx in the same run.
#   env: THREADS (server and client threads), SECS a run, CONNS, ROUNDS;
#   SERVER="path/to/corvanta [path...]" measures those programs instead
#   (their own threads, allocator and routes, on the loopback environment),
#   asking GET_PATH (default /api/v1/health, which wants no credentials);
#   SERVER_CPUS and CLIENT_CPUS (taskset lists, e.g. 0-6 and 7-14) keep the
#   servers and the load tools on cores of their own.
# Each round runs every server once per protocol, in an order reversed every
# round, so that load from elsewhere on the machine hits all alike; the
# table gives each one's median round, its least and most, and the ratio of
# its median to nginx's.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
threads=${THREADS:-$(nproc)}
secs=${SECS:-5}
conns=${CONNS:-64}
rounds=${ROUNDS:-3}
port_base=${PORT_MUX:-18481}
port_ngx=${PORT_NGX:-18471}
port_ngx2=${PORT_NGX2:-18472}
if [ -n "${SERVER:-}" ]; then
  programs=$SERVER
  path=${GET_PATH:-/api/v1/health}
else
  if [ $# -gt 0 ]; then programs=$*; else
    bin=$here/../build/bench/bench/listener_bench
    [ -x "$bin" ] || bin=$(find "$here/../build" -name listener_bench -type f -perm -u+x 2>/dev/null | head -n1)
    programs=$bin
  fi
  path=/
fi
for p in $programs; do [ -x "$p" ] || { echo "not a program: $p" >&2; exit 1; }; done
# Replaces the shell it runs in: call it only in a subshell (a background
# job, a pipe), so that $! is the program itself and the cleanup reaches it.
on_cpus() { cpus=$1; shift; if [ -n "$cpus" ]; then exec taskset -c "$cpus" "$@"; else exec "$@"; fi; }
tmp=$(mktemp -d /tmp/listener-bench.XXXXXX)
pids=
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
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

# Server i listens on port_base + 20 i (its peer port 10 above).
n=0
for p in $programs; do
  port=$((port_base + 20 * n))
  if [ -n "${SERVER:-}" ]; then
    (. "$here/../scripts/loopback-env.sh"; export PORT="$port" ENGINE_PEER_PORT=$((port + 10)) DATA_DIR="$tmp/data-$n"
     mkdir -p "$DATA_DIR"; exec taskset -c "${SERVER_CPUS:-0-$(($(nproc) - 1))}" "$p" --headless) > "$tmp/mux-$n.log" 2>&1 &
  else
    on_cpus "${SERVER_CPUS:-}" "$p" "$port" "$threads" > "$tmp/mux-$n.log" 2>&1 &
  fi
  pids="$pids $!"
  n=$((n + 1))
done
on_cpus "${SERVER_CPUS:-}" nginx -p "$tmp" -c "$tmp/nginx.conf" > /dev/null 2>&1 &
pids="$pids $!"
for i in $(seq 300); do
  up=1
  k=0
  for p in $programs; do
    curl -sf "http://127.0.0.1:$((port_base + 20 * k))$path" > /dev/null || up=0
    k=$((k + 1))
  done
  curl -s --http2-prior-knowledge "http://127.0.0.1:$port_ngx2/" > /dev/null || up=0
  [ "$up" = 1 ] && break
  sleep 0.1
done

wrk_rps() { on_cpus "${CLIENT_CPUS:-}" wrk -t "$threads" -c "$conns" -d "${secs}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
h2_rps() {
  on_cpus "${CLIENT_CPUS:-}" h2load -t "$threads" -c "$conns" -m 10 -D "$secs" "$1" 2>/dev/null |
    awk '/^finished in/ {for (i = 1; i <= NF; i++) if ($i ~ /req\/s/) {gsub(",", "", $(i-1)); print $(i-1)}}'
}

# Targets: nginx as "n", server k as its number; one line per sample,
# "protocol target rps round", in $tmp/samples (and $SAMPLES when set).
targets=n
k=0
for p in $programs; do targets="$targets $k"; k=$((k + 1)); done
reversed=$(echo "$targets" | tr ' ' '\n' | tac | tr '\n' ' ')
for round in $(seq "$rounds"); do
  if [ $((round % 2)) = 1 ]; then order=$targets; else order=$reversed; fi
  for proto in h1 h2; do
    for t in $order; do
      if [ "$t" = n ]; then
        if [ "$proto" = h1 ]; then url=http://127.0.0.1:$port_ngx/; else url=http://127.0.0.1:$port_ngx2/; fi
      else
        url=http://127.0.0.1:$((port_base + 20 * t))$path
      fi
      if [ "$proto" = h1 ]; then r=$(wrk_rps "$url"); else r=$(h2_rps "$url"); fi
      echo "$proto $t ${r:-0} $round" >> "$tmp/samples"
    done
  done
done

[ -z "${SAMPLES:-}" ] || cp "$tmp/samples" "$SAMPLES"
k=0
for p in $programs; do echo "server $k: $p"; k=$((k + 1)); done
# The ratio is the median of each round's ratio to nginx's in that round.
median() { sort -g | awk '{v[NR] = $1} END {if (NR) print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
printf '%-22s %-6s %10s %10s %10s %8s\n' "protocol" "server" "median" "least" "most" "/nginx"
for proto in h1 h2; do
  label="HTTP/1.1 keep-alive"
  [ "$proto" = h2 ] && label="HTTP/2 (h2c)"
  for t in $targets; do
    pairs=$(awk -v p="$proto" -v t="$t" '$1 == p && $2 == "n" {ngx[$4] = $3} $1 == p && $2 == t {rps[$4] = $3}
      END {for (r in rps) print rps[r], (ngx[r] > 0) ? rps[r] / ngx[r] : 0}' "$tmp/samples")
    m=$(echo "$pairs" | awk '{print $1}' | median)
    least=$(echo "$pairs" | awk '{print $1}' | sort -g | head -n 1)
    most=$(echo "$pairs" | awk '{print $1}' | sort -g | tail -n 1)
    r=$(echo "$pairs" | awk '{print $2}' | median)
    name=$t
    [ "$t" = n ] && name=nginx
    printf '%-22s %-6s %10.0f %10.0f %10.0f %8.2f\n' "$label" "$name" "$m" "$least" "$most" "$r"
  done
done
