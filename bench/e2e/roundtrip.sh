#!/usr/bin/env bash
# Round trips per second over a Unix socket: qmt-compute answering `ping`, next to
# Debian's redis-server answering an inline PING on a Unix socket, for several numbers of
# connections, each sending one request at a time. Bounded in count and time.
set -euo pipefail
cd "$(dirname "$0")/../.."
command -v redis-server >/dev/null || {
  sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get install -y -qq redis-server >/dev/null
}
cmake --preset release >/dev/null
cmake --build --preset release --target qmt-compute qmt_load_client >/dev/null
client=build/release/bench/e2e/qmt_load_client
total=${QMT_BENCH_REQUESTS:-200000}

dir=$(mktemp -d)
cleanup() { kill "$qmt_pid" "$redis_pid" 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT

build/release/src/main/qmt-compute "$dir/qmt.sock" nats://127.0.0.1:1 bench "$dir" >/dev/null &
qmt_pid=$!
redis-server --port 0 --unixsocket "$dir/redis.sock" --save '' --appendonly no >/dev/null &
redis_pid=$!
for _ in $(seq 100); do [ -S "$dir/qmt.sock" ] && [ -S "$dir/redis.sock" ] && break; sleep 0.05; done

printf '%-6s %12s %10s %10s %12s %10s %10s %7s\n' N qmt_rps p50_us p99_us redis_rps p50_us p99_us ratio
for n in 1 8 32 128; do
  per=$((total / n))
  q=$("$client" "$dir/qmt.sock" "$n" "$per" '{"command":"ping"}' 30)
  r=$("$client" "$dir/redis.sock" "$n" "$per" 'PING' 30)
  field() { sed -E "s/.*$1=([0-9.]+).*/\1/" <<<"$2"; }
  awk -v n="$n" -v qr="$(field rps "$q")" -v q50="$(field p50_us "$q")" -v q99="$(field p99_us "$q")" \
      -v rr="$(field rps "$r")" -v r50="$(field p50_us "$r")" -v r99="$(field p99_us "$r")" \
      'BEGIN { printf "%-6s %12d %10.1f %10.1f %12d %10.1f %10.1f %7.2f\n", n, qr, q50, q99, rr, r50, r99, qr / rr }'
done
