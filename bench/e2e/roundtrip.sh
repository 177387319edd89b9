#!/usr/bin/env bash
# Round trips over a Unix socket: qmt-compute answering `ping`, next to Debian's
# redis-server answering an inline PING, in the same run, alternating over several rounds,
# for several numbers of connections, each sending one request at a time.
#
# Per N and server: requests/s, p50 and p99 latency (from the load client), server CPU per
# round trip (all threads, from /proc/PID/task/*/schedstat), system calls and context
# switches per round trip (perf stat on the server's threads). Then the median of the
# rounds with their spread (min-max), and of each round's ratio qmt/redis. Last, the CPU
# the idle service uses over 5 s after the load, without a NATS server reachable and with
# one.
#
#   bench/e2e/roundtrip.sh        QMT_BENCH_ROUNDS (5), QMT_BENCH_REQUESTS (200000 per run),
#                                 QMT_BENCH_CONNECTIONS ("1 8 32 128"), QMT_BENCH_BINARY
set -euo pipefail
cd "$(dirname "$0")/../.."

need=()
command -v redis-server >/dev/null || need+=(redis-server)
command -v perf >/dev/null || need+=(linux-perf)
command -v nats-server >/dev/null || need+=(nats-server)
if [ ${#need[@]} -gt 0 ]; then
  sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get install -y -qq "${need[@]}" >/dev/null
fi
cmake --preset release >/dev/null
cmake --build --preset release --target qmt-compute qmt_load_client >/dev/null
client=build/release/bench/e2e/qmt_load_client
qmt=${QMT_BENCH_BINARY:-build/release/src/main/qmt-compute}
rounds=${QMT_BENCH_ROUNDS:-5}
total=${QMT_BENCH_REQUESTS:-200000}
counts=${QMT_BENCH_CONNECTIONS:-1 8 32 128}

dir=$(mktemp -d)
pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT

wait_for_socket() { for _ in $(seq 200); do [ -S "$1" ] && return 0; sleep 0.05; done; return 1; }

"$qmt" "$dir/qmt.sock" nats://127.0.0.1:1 bench "$dir" >/dev/null &
qmt_pid=$!; pids+=("$qmt_pid")
redis-server --port 0 --unixsocket "$dir/redis.sock" --save '' --appendonly no >/dev/null &
redis_pid=$!; pids+=("$redis_pid")
wait_for_socket "$dir/qmt.sock"
wait_for_socket "$dir/redis.sock"

# Nanoseconds on CPU of all threads of a process.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f\n", s }'; }

# One run: prints "rps p50 p99 cpu_us_per_rt syscalls_per_rt cs_per_rt".
measure() {
  local pid=$1 socket=$2 n=$3 line=$4 per=$(($5 / $3))
  perf stat -x, -e raw_syscalls:sys_enter,context-switches -p "$pid" -o "$dir/perf.txt" &
  local perf_pid=$!
  sleep 0.3  # perf attaches
  local before; before=$(cpu_ns "$pid")
  local out; out=$("$client" "$socket" "$n" "$per" "$line" 60)
  local after; after=$(cpu_ns "$pid")
  kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null || true
  local requests; requests=$(sed -E 's/.*requests=([0-9]+).*/\1/' <<<"$out")
  local syscalls; syscalls=$(awk -F, '/raw_syscalls/ { print $1 }' "$dir/perf.txt")
  local switches; switches=$(awk -F, '/context-switches/ { print $1 }' "$dir/perf.txt")
  awk -v o="$out" -v r="$requests" -v c=$((after - before)) -v s="$syscalls" -v w="$switches" '
    function field(name) { match(o, name "=[0-9.]+"); return substr(o, RSTART + length(name) + 1, RLENGTH - length(name) - 1) }
    BEGIN { printf "%s %s %s %.2f %.2f %.3f\n", field("rps"), field("p50_us"), field("p99_us"), c / 1000 / r, s / r, w / r }'
}

results=$dir/results.txt
for round in $(seq "$rounds"); do
  for n in $counts; do
    echo "$round $n qmt $(measure "$qmt_pid" "$dir/qmt.sock" "$n" '{"command":"ping"}' "$total")" >>"$results"
    echo "$round $n redis $(measure "$redis_pid" "$dir/redis.sock" "$n" 'PING' "$total")" >>"$results"
  done
done
echo "# each run: round N server rps p50_us p99_us cpu_us/rt syscalls/rt switches/rt"
cat "$results"

# Median and spread of each figure, and of the ratio qmt/redis of each round.
echo
echo "# median [min-max] of $rounds rounds"
for n in $counts; do
  for server in qmt redis; do
    awk -v n="$n" -v s="$server" '$2 == n && $3 == s' "$results" >"$dir/$server.txt"
  done
  python3 - "$n" "$dir/qmt.txt" "$dir/redis.txt" <<'EOF'
import statistics, sys
n, qmt, redis = sys.argv[1], *[[list(map(float, l.split()[3:])) for l in open(p)] for p in sys.argv[2:]]
names = ["rps", "p50_us", "p99_us", "cpu_us/rt", "syscalls/rt", "switches/rt"]
def cell(v):
    return f"{statistics.median(v):.4g} [{min(v):.4g}-{max(v):.4g}]"
print(f"N={n}")
for i, name in enumerate(names):
    q, r = [row[i] for row in qmt], [row[i] for row in redis]
    # Each round's qmt figure over redis's of the same round: load that comes and goes
    # touches both alike.
    ratios = [a / b for a, b in zip(q, r) if b]
    print(f"  {name:12} qmt {cell(q):28} redis {cell(r):28} ratio {cell(ratios) if ratios else '-'}")
EOF
done

# Idle: no CPU at all over 5 s once the load has gone.
idle_cpu_us() {
  sleep 1
  local before; before=$(cpu_ns "$1")
  sleep 5
  echo $((($(cpu_ns "$1") - before) / 1000))
}
echo
echo "idle_cpu_us_over_5s without_nats=$(idle_cpu_us "$qmt_pid")"
port=$((20000 + RANDOM % 20000))
nats-server -a 127.0.0.1 -p "$port" >/dev/null 2>&1 &
pids+=("$!")
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break; sleep 0.05; done
"$qmt" "$dir/nats.sock" "nats://127.0.0.1:$port" bench "$dir" >"$dir/nats-qmt.log" &
nats_qmt=$!; pids+=("$nats_qmt")
wait_for_socket "$dir/nats.sock"
grep -q "Connected to NATS" "$dir/nats-qmt.log" || echo "warning: no NATS connection" >&2
"$client" "$dir/nats.sock" 8 1000 '{"command":"scan_process","pid":1}' >/dev/null
echo "idle_cpu_us_over_5s with_nats=$(idle_cpu_us "$nats_qmt")"
