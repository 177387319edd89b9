#!/usr/bin/env bash
# qmtctl's standard-input mode: `qmtctl entropy -` over a list of small files, next to
# socat writing the same request lines at once over one connection (the service's own
# pipelined rate, the anchor) and to one request at a time on one connection (what a
# client without pipelining gets). Alternating rounds; prints each round and the median
# and spread of qmtctl's time relative to socat's. Bounded in count and time.
set -euo pipefail
cd "$(dirname "$0")/../.."
files=${QMT_BENCH_FILES:-20000}
rounds=${QMT_BENCH_ROUNDS:-5}

cmake --preset release >/dev/null
cmake --build --preset release --target qmt-compute qmtctl qmt_load_client >/dev/null
ctl=build/release/src/ctl/qmtctl
client=build/release/bench/e2e/qmt_load_client

dir=$(mktemp -d)
cleanup() { kill "$qmt_pid" 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT

mkdir "$dir/files"
head -c $((files * 1024)) /dev/urandom | split -b 1024 -a 6 - "$dir/files/f"
find "$dir/files" -type f >"$dir/paths"
sed 's/.*/{"command":"entropy","path":"&"}/' "$dir/paths" >"$dir/requests"

build/release/src/main/qmt-compute "$dir/qmt.sock" nats://127.0.0.1:1 bench "$dir" >/dev/null &
qmt_pid=$!
for _ in $(seq 100); do [ -S "$dir/qmt.sock" ] && break; sleep 0.05; done

seconds() { awk -v a="$1" -v b="$(date +%s%N)" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'; }

printf '%-6s %10s %10s %8s %14s\n' round qmtctl_s socat_s ratio one_at_a_time
ratios=()
for round in $(seq "$rounds"); do
  start=$(date +%s%N)
  "$ctl" -s "$dir/qmt.sock" entropy - <"$dir/paths" >"$dir/out.qmtctl"
  q=$(seconds "$start")
  start=$(date +%s%N)
  socat -t 60 - "UNIX-CONNECT:$dir/qmt.sock" <"$dir/requests" >"$dir/out.socat"
  s=$(seconds "$start")
  [ "$(wc -l <"$dir/out.qmtctl")" -eq "$files" ] && [ "$(wc -l <"$dir/out.socat")" -eq "$files" ]
  one=$("$client" "$dir/qmt.sock" 1 "$((files / 4))" "$(head -n 1 "$dir/requests")" 60 |
    sed -E 's/.*rps=([0-9.]+).*/\1/')
  ratio=$(awk -v q="$q" -v s="$s" 'BEGIN { printf "%.3f", q / s }')
  ratios+=("$ratio")
  printf '%-6s %10s %10s %8s %10.0f rps\n' "$round" "$q" "$s" "$ratio" "$one"
done
printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END {
  printf "qmtctl / socat: median %.3f, spread %.3f .. %.3f over %d rounds\n",
    v[int((NR + 1) / 2)], v[1], v[NR], NR }'
