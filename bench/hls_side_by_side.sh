#!/bin/sh
# hls_bench of two or more server programs in turns on one media file, the
# order reversed every round so that load from elsewhere on the machine hits
# all alike; each figure's median, least and most per program and the ratio
# of its median to the first program's.
# Usage: bench/hls_side_by_side.sh MEDIA PROGRAM PROGRAM... 
#   env: ROUNDS (default 5), HLS_BENCH (default this build's), HLS_ARGS
#   (more hls_bench arguments, e.g. "--mem-mb 256").
# Run it inside the loopback environment, as every bench.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 3 ] || { echo "usage: $0 MEDIA PROGRAM PROGRAM..." >&2; exit 2; }
media=$1
shift
bench=${HLS_BENCH:-$here/../build/bench/bench/hls_bench}
rounds=${ROUNDS:-5}
tmp=$(mktemp -d /tmp/hls-side.XXXXXX)
trap 'rm -rf "$tmp"' EXIT INT TERM
n=$#
order_of() {
  if [ $(($1 % 2)) = 1 ]; then seq 0 $((n - 1)); else seq $((n - 1)) -1 0; fi
}
for round in $(seq "$rounds"); do
  for k in $(order_of "$round"); do
    program=$(eval "echo \${$((k + 1))}")
    # shellcheck disable=SC2086
    if "$bench" --server "$program" --media "$media" ${HLS_ARGS:-} > "$tmp/out" 2> "$tmp/err"; then
      # The server column of each figure's line.
      awk -v k="$k" '
        /^master.m3u8 to seg-0 last byte/ {print "first-segment(ms)", k, $(NF-4)}
        /^seek: seg-/ {print "seek-segment(ms)", k, $(NF-4)}
        /^  next segments after the seek/ {for (i = 1; i <= NF; i++) if ($i == "(MB/s)") print "after-seek(MB/s)", k, $(i+1)}
        /^server peak RSS/ {print "peak-RSS(MiB)", k, $5}' "$tmp/out" >> "$tmp/samples"
      echo "round $round program $k: $(awk '$2 == k' k="$k" "$tmp/samples" | tail -n 4 | awk '{printf "%s %s  ", $1, $3}')"
    else
      echo "round $round program $k: failed ($(tail -n 1 "$tmp/err"))"
    fi
  done
done
k=0
for p in "$@"; do echo "program $k: $p"; k=$((k + 1)); done
printf '%-20s %4s %4s %10s %10s %10s %8s\n' figure prog n median least most "vs 0"
for figure in $(awk '{print $1}' "$tmp/samples" | awk '!seen[$0]++'); do
  first=
  for k in $(seq 0 $((n - 1))); do
    line=$(awk -v f="$figure" -v k="$k" '$1 == f && $2 == k {print $3}' "$tmp/samples" | sort -g |
      awk '{v[NR] = $1} END {if (NR) printf "%d %s %s %s", NR, (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, v[1], v[NR]}')
    [ -n "$line" ] || continue
    set -- $line
    [ -n "$first" ] || first=$2
    printf '%-20s %4s %4s %10.1f %10.1f %10.1f %8.2f\n' "$figure" "$k" "$1" "$2" "$3" "$4" \
      "$(awk -v a="$2" -v b="$first" 'BEGIN {print (b > 0) ? a / b : 0}')"
  done
done
