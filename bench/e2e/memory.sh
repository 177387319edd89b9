#!/usr/bin/env bash
# Resident memory of qmt-compute idle, and with 1,000 idle connections open.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset release >/dev/null
cmake --build --preset release --target qmt-compute qmt_load_client >/dev/null
count=${QMT_BENCH_CONNECTIONS:-1000}

dir=$(mktemp -d)
cleanup() { kill "$qmt_pid" "$client_pid" 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT
ulimit -n 4096

build/release/src/main/qmt-compute "$dir/qmt.sock" nats://127.0.0.1:1 bench "$dir" >/dev/null &
qmt_pid=$!
for _ in $(seq 100); do [ -S "$dir/qmt.sock" ] && break; sleep 0.05; done
rss() { awk '/VmRSS/ { print $2 }' "/proc/$qmt_pid/status"; }

build/release/bench/e2e/qmt_load_client "$dir/qmt.sock" 1 1 '{"command":"ping"}' >/dev/null
idle=$(rss)
build/release/bench/e2e/qmt_load_client "$dir/qmt.sock" "$count" --hold 30 >"$dir/hold.txt" &
client_pid=$!
for _ in $(seq 300); do grep -q holding "$dir/hold.txt" 2>/dev/null && break; sleep 0.1; done
busy=$(rss)
echo "idle_rss_kib=$idle with_${count}_connections_rss_kib=$busy per_connection_bytes=$(( (busy - idle) * 1024 / count ))"
