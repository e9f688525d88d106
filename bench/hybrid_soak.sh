#!/bin/bash
# Soak of v1+v2 torrents under memory pressure: cv_seeder seeds six hybrid
# torrents made with libtorrent's default piece size (one of three files) on
# loopback; a release server at a small budget adds them by magnet through
# their stream links, and clients read whole files, ranges and slow partial
# streams of random files of the torrents in play, so pieces are evicted,
# forgotten and fetched again. Every 100 s another set of three of the six
# is in play: the others are dropped (idle after a minute, or earlier for
# memory) and added again by the next clients that read them; halfway into
# each set's time the owner removes the three out of play, so that some of
# the adds are by magnet alone, without the piece layers. Every body is
# compared with the seeded bytes. Prints the counts and exits 1 on any
# torrent error, wrong byte or stream not served.
#
# Usage, inside the loopback namespace (see scripts/test):
#   bench/hybrid_soak.sh [SECS]          default 1200
#   env: SERVER (release corvanta), SEEDER (cv_seeder), BUDGET_MB (192),
#        CLIENTS (8), SEEDER_UTP (on: the seed takes uTP besides TCP, as
#        most do; off: TCP only), KEEP=1 keeps the work directory
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
secs=${1:-1200}
server=${SERVER:-$here/../build/release/corvanta}
seeder=${SEEDER:-$here/../build/asan/tests/support/cv_seeder}
budget=${BUDGET_MB:-192}
clients=${CLIENTS:-8}
for p in "$server" "$seeder"; do [ -x "$p" ] || { echo "not built: $p" >&2; exit 1; }; done

tmp=$(mktemp -d /tmp/hybrid-soak.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ "${KEEP:-0}" = 1 ] && echo "kept $tmp" || rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

mkdir -p "$tmp/media/D" "$tmp/data" "$tmp/out"
head -c $((40 << 20)) /dev/urandom > "$tmp/media/A.bin"
head -c $((72 << 20)) /dev/urandom > "$tmp/media/B.bin"
head -c $((130 << 20)) /dev/urandom > "$tmp/media/C.bin"
head -c $((20 << 20)) /dev/urandom > "$tmp/media/D/d1.bin"
head -c $((30 << 20 | 12345)) /dev/urandom > "$tmp/media/D/d2.bin"
head -c $((9 << 20 | 777)) /dev/urandom > "$tmp/media/D/d3.bin"
head -c $((24 << 20)) /dev/urandom > "$tmp/media/E.bin"
head -c $((56 << 20 | 4321)) /dev/urandom > "$tmp/media/F.bin"

"$seeder" --format hybrid --utp "${SEEDER_UTP:-on}" --until-signal "$tmp/media/A.bin" "$tmp/media/B.bin" "$tmp/media/C.bin" \
  "$tmp/media/D" "$tmp/media/E.bin" "$tmp/media/F.bin" > "$tmp/seeder.json" 2> "$tmp/seeder.err" &
pids+=($!)
for _ in $(seq 600); do [ -s "$tmp/seeder.json" ] && break; sleep 0.1; done
[ -s "$tmp/seeder.json" ] || { echo "seeder did not start" >&2; cat "$tmp/seeder.err" >&2; exit 1; }

# One line a file: torrent number, magnet, file id, seeded path, size.
jq -r '.torrents | to_entries[] | .key as $t | .value.magnet as $m | .value.path as $p
       | (.value.files | length) as $n | .value.files | to_entries[]
       | [$t, $m, (.key + 1), (if $n == 1 then $p else ($p + "/" + (.value.path | split("/") | .[1:] | join("/"))) end), .value.size]
       | @tsv' "$tmp/seeder.json" > "$tmp/files.tsv"
torrents=$(jq '.torrents | length' "$tmp/seeder.json")
phase_secs=100
jq -r '.torrents[] | "\(.name): \(.size) bytes, pieces of \(.piece_length)"' "$tmp/seeder.json"

http_port=$(free_port)
peer_port=$(free_port)
base="http://127.0.0.1:$http_port"
printf '# no trackers: loopback swarms only\n' > "$tmp/trackers.txt"
env PORT="$http_port" ENGINE_PEER_PORT="$peer_port" ENGINE_MEM_TOTAL_MB="$budget" ENGINE_DEBUG=1 \
  DATA_DIR="$tmp/data" CORVANTA_RUN_DIR="$tmp" ENGINE_TRACKERS_FILE="$tmp/trackers.txt" \
  ENGINE_DHT=0 CORVANTA_UPNP=0 DIRECT_TLS_COORDINATOR_URL=off HOST=127.0.0.1 ENGINE_PEER_LISTEN=127.0.0.1 \
  CORVANTA_BEACON_URL= CORVANTA_PAIR_URL= CORVANTA_INDEXER_URL= \
  "$server" --headless > "$tmp/server.log" 2>&1 &
server_pid=$!
pids+=($server_pid)
for _ in $(seq 300); do curl -fsS "$base/health" > /dev/null 2>&1 && break; sleep 0.1; done
curl -fsS "$base/health" > /dev/null || { echo "server did not start" >&2; tail -20 "$tmp/server.log" >&2; exit 1; }
# Idle torrents dropped after a minute, besides the drops for memory.
curl -fsS -X POST "$base/settings" -H 'Content-Type: application/json' \
  -d '{"action":"set","sets":{"TorrentDisconnectTimeout":60}}' > /dev/null

urlencode() { jq -rn --arg s "$1" '$s|@uri'; }

# fetch URL OUT [curl args...]: the status of the answer, after a player's
# retries of 503 (Retry-After) within two minutes.
fetch() {
  local url=$1 out=$2 code tries=0
  shift 2
  while :; do
    code=$(curl -sS -o "$out" -D "$out.h" -w '%{http_code}' "$@" "$url" 2> "$out.err" || true)
    [ "$code" = 503 ] && [ $tries -lt 24 ] || break
    tries=$((tries + 1))
    sleep "$(awk 'tolower($1)=="retry-after:"{print $2+0}' "$out.h" | tr -d '\r' | head -n1 || echo 5)"
  done
  echo "${code:-000}"
}

# The files of the three torrents in play now.
in_play() {
  local phase=$(( ($(date +%s) - $1) / phase_secs ))
  awk -F'\t' -v p="$phase" -v n="$torrents" '($1 - 2 * p % n + n) % n < 3' "$tmp/files.tsv"
}

client() {
  local id=$1 start=$2 end=$3 line t magnet fid path size url kind from len code got took began
  while [ "$(date +%s)" -lt "$end" ]; do
    mapfile -t lines < <(in_play "$start")
    line=${lines[$((RANDOM % ${#lines[@]}))]}
    IFS=$'\t' read -r t magnet fid path size <<< "$line"
    url="$base/stream?link=$(urlencode "$magnet")&index=$fid&play"
    out="$tmp/out/c$id"
    rm -f "$out"
    began=$(date +%s.%N)
    case $((RANDOM % 4)) in
      0) kind=whole
         code=$(fetch "$url" "$out" --max-time 300)
         got=$(stat -c %s "$out" 2>/dev/null || echo 0)
         if [ "$code" = 200 ] && [ "$got" = "$size" ] && cmp -s "$out" "$path"; then ok=ok; else ok=bad; fi ;;
      1|2) kind=range
         len=$(( (1 + RANDOM % 4) << 20 )); [ "$len" -gt "$size" ] && len=$size
         from=$(( (RANDOM * 32768 + RANDOM) % (size - len + 1) ))
         code=$(fetch "$url" "$out" --max-time 120 -r "$from-$((from + len - 1))")
         got=$(stat -c %s "$out" 2>/dev/null || echo 0)
         if [ "$code" = 206 ] && [ "$got" = "$len" ] && cmp -s -i "0:$from" -n "$len" "$out" "$path"; then ok=ok; else ok=bad; fi ;;
      3) kind=slow
         # A player that watches a few seconds from somewhere and leaves.
         from=$(( (RANDOM * 32768 + RANDOM) % size ))
         len=$(( size - from < (6 << 20) ? size - from : 6 << 20 ))
         code=$(fetch "$url" "$out" --max-time 120 --limit-rate 2M -r "$from-$((from + len - 1))")
         got=$(stat -c %s "$out" 2>/dev/null || echo 0)
         if [ "$code" = 206 ] && [ "$got" = "$len" ] && cmp -s -i "0:$from" -n "$len" "$out" "$path"; then ok=ok; else ok=bad; fi ;;
    esac
    took=$(awk -v a="$began" -v b="$(date +%s.%N)" 'BEGIN{printf "%.1f", b-a}')
    printf '%s %s %s %s %s %s %s\n' "$ok" "$kind" "$code" "$got" "$took" "$(basename "$path")" \
      "$(tr -d '\n' < "$out.err" | cut -c1-120)" >> "$tmp/results.$id"
  done
}

began=$(date +%s)
end=$((began + secs))
echo "soak: $clients clients for $secs s at ENGINE_MEM_TOTAL_MB=$budget (work in $tmp)"
cpids=()
for i in $(seq "$clients"); do client "$i" "$began" "$end" & cpids+=($!); done
# The owner removes the torrents out of play halfway into each set's time.
remover() {
  local phase last=-1 t hash
  while [ "$(date +%s)" -lt "$end" ]; do
    sleep 2
    phase=$(( ($(date +%s) - began) / phase_secs ))
    [ $(( ($(date +%s) - began) % phase_secs )) -ge $((phase_secs / 2)) ] && [ "$phase" != "$last" ] || continue
    last=$phase
    for t in $(seq 0 $((torrents - 1))); do
      [ $(( (t - 2 * phase % torrents + torrents) % torrents )) -lt 3 ] && continue
      hash=$(jq -r ".torrents[$t].info_hash" "$tmp/seeder.json")
      curl -fsS -X POST "$base/torrents" -H 'Content-Type: application/json' \
        -d "{\"action\":\"rem\",\"hash\":\"$hash\"}" > /dev/null 2>&1 && echo "$hash" >> "$tmp/removed" || true
    done
  done
}
remover &
cpids+=($!)
while [ "$(date +%s)" -lt "$end" ]; do
  sleep 60
  kill -0 "$server_pid" 2>/dev/null || { echo "server exited" >&2; break; }
  printf 'soak: %4d s: %s requests, %s bad, %s drops, %s torrent errors, VmRSS %s\n' \
    $(( $(date +%s) - began )) "$(cat "$tmp"/results.* 2>/dev/null | wc -l)" \
    "$(cat "$tmp"/results.* 2>/dev/null | grep -c '^bad' || true)" \
    "$(grep -c '^dropped .* why=' "$tmp/server.log" || true)" \
    "$(grep -c 'torrent error' "$tmp/server.log" || true)" \
    "$(awk '/VmRSS/{print $2 " kB"}' /proc/"$server_pid"/status 2>/dev/null)"
done
for p in "${cpids[@]}"; do wait "$p" || true; done

list=$(curl -fsS -X POST "$base/torrents" -H 'Content-Type: application/json' -d '{"action":"list"}' || echo '{}')
status_errors=$(jq '[.. | objects | select(has("error")) | .error | select(. != null and . != "")] | length' <<< "$list" 2>/dev/null || echo "?")
cat "$tmp"/results.* > "$tmp/results"
total=$(wc -l < "$tmp/results")
bad=$(grep -c '^bad' "$tmp/results" || true)
log_errors=$(grep -c -E 'torrent error|stopped by an error|do not describe the same data' "$tmp/server.log" || true)
echo "soak: requests $total (whole $(grep -c ' whole ' "$tmp/results" || true), ranges $(grep -c ' range ' "$tmp/results" || true), slow $(grep -c ' slow ' "$tmp/results" || true)), not served right $bad"
echo "soak: drops $(grep -c '^dropped .* why=mem_pressure' "$tmp/server.log" || true) for memory, $(grep -c '^dropped .* why=idle' "$tmp/server.log" || true) idle, $(cat "$tmp/removed" 2>/dev/null | wc -l) removals; adds $(grep -c '^added ' "$tmp/server.log" || true) ($(grep -c '^added .*» file$' "$tmp/server.log" || true) from .torrent data)"
echo "soak: forgets $(grep -c '^evict: .*forgot [0-9]' "$tmp/server.log" || true), kept had for v2 $(grep -c 'stay had: their v2' "$tmp/server.log" || true)"
echo "soak: torrent errors in the log $log_errors, in the final list $status_errors"
grep '^bad' "$tmp/results" | head -20 || true
grep -E 'torrent error|stopped by an error' "$tmp/server.log" | head -5 || true
[ "$bad" = 0 ] && [ "$log_errors" = 0 ] && [ "$status_errors" = 0 ] && [ "$total" -gt 0 ]
