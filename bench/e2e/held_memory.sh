#!/usr/bin/env bash
# Resident memory of qmt-compute while peers make it hold data, and after they have gone.
#
# Scenarios, each on a fresh service: 256 and then 400 peers each leaving the ~1 MiB reply
# to an entropy command unread (it echoes the path), and 64 peers each holding an
# unfinished line of 900 KiB. For each: resident memory idle, while held, its peak, and
# 2 s after the peers have gone; how many peers the service refused; and whether a new
# peer's ping is answered meanwhile.
#
#   bench/e2e/held_memory.sh      QMT_BENCH_BINARY (the release build's) to measure another
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset release >/dev/null
cmake --build --preset release --target qmt-compute qmt_load_client qmt_holding_client >/dev/null
qmt=${QMT_BENCH_BINARY:-build/release/src/main/qmt-compute}
bin=build/release/bench/e2e
ulimit -n "$(ulimit -Hn)"

dir=$(mktemp -d)
qmt_pid=""
client_pid=""
cleanup() { kill $qmt_pid $client_pid 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT

status_kib() { awk -v field="$1:" '$1 == field { print $2 }' "/proc/$qmt_pid/status"; }

scenario() {  # PEERS BYTES MODE
  rm -f "$dir/qmt.sock"
  NO_COLOR=1 "$qmt" "$dir/qmt.sock" nats://127.0.0.1:1 bench "$dir" >"$dir/log.txt" &
  qmt_pid=$!
  for _ in $(seq 100); do [ -S "$dir/qmt.sock" ] && break; sleep 0.05; done
  "$bin/qmt_load_client" "$dir/qmt.sock" 1 1 '{"command":"ping"}' >/dev/null
  local idle; idle=$(status_kib VmRSS)
  "$bin/qmt_holding_client" "$dir/qmt.sock" "$1" "$2" "$3" 5 >"$dir/hold.txt" &
  client_pid=$!
  for _ in $(seq 600); do grep -q holding "$dir/hold.txt" 2>/dev/null && break; sleep 0.1; done
  sleep 1  # the last lines read and their commands executed
  local ping=answered
  "$bin/qmt_load_client" "$dir/qmt.sock" 1 1 '{"command":"ping"}' 5 >/dev/null 2>&1 || ping=refused
  local held peak; held=$(status_kib VmRSS); peak=$(status_kib VmHWM)
  wait "$client_pid"
  sleep 2
  echo "$1 peers $3 $2 bytes: idle_rss_kib=$idle held_rss_kib=$held peak_rss_kib=$peak" \
    "after_rss_kib=$(status_kib VmRSS) $(sed 's/holding [0-9]* peers, //' "$dir/hold.txt")" \
    "new_peer_ping=$ping"
  kill "$qmt_pid"; wait "$qmt_pid" 2>/dev/null || true
}

scenario 256 1048576 reply
scenario 400 1048576 reply
scenario 64 921600 line
