#!/usr/bin/env bash
# Many small files, the agent's common case: 20,000 files of 1 KiB in the page cache,
# measured through `qmtctl entropy -` (its default settings) against a running
# qmt-compute, next to a minimal one-thread loop over the same list (open, fstat, one
# read, count, close, entropy), in alternating rounds.
#
# Per round and side: elapsed time, CPU per file (the service's threads from
# /proc/PID/task/*/schedstat; the loop's from perf's task-clock), system calls and context
# switches per file (perf stat on the service's threads; on the loop). The client's own
# CPU per file is shown beside the service's. Then the median of the rounds with their
# spread (min-max), and of each round's ratio service/loop.
#
#   bench/e2e/small_files.sh    QMT_BENCH_ROUNDS (5), QMT_BENCH_FILES (20000),
#                               QMT_BENCH_FILE_SIZE (1024), QMT_BENCH_BINARY, QMT_BENCH_CTL,
#                               QMT_BENCH_CTL_ARGS (extra qmtctl options, none by default),
#                               QMT_BENCH_CLIENTS (1: qmtctl processes, each over its share
#                               of the list, all at once)
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v perf >/dev/null; then
  sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get install -y -qq linux-perf >/dev/null
fi
cmake --preset release >/dev/null
cmake --build --preset release --target qmt-compute qmtctl qmt_small_files_floor >/dev/null
qmt=${QMT_BENCH_BINARY:-build/release/src/main/qmt-compute}
ctl=${QMT_BENCH_CTL:-build/release/src/ctl/qmtctl}
floor=build/release/bench/e2e/qmt_small_files_floor
rounds=${QMT_BENCH_ROUNDS:-5}
files=${QMT_BENCH_FILES:-20000}
size=${QMT_BENCH_FILE_SIZE:-1024}
clients=${QMT_BENCH_CLIENTS:-1}
read -r -a ctl_args <<<"${QMT_BENCH_CTL_ARGS:-}"

dir=$(mktemp -d)
pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT

python3 - "$dir/files" "$files" "$size" "$dir/list.txt" <<'PY'
import os, sys
root, count, size, listing = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
with open(listing, "w") as out:
    for i in range(count):
        sub = os.path.join(root, f"{i // 1000:03}")
        os.makedirs(sub, exist_ok=True)
        path = os.path.join(sub, f"{i:06}.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        out.write(path + "\n")
PY
"$floor" "$dir/list.txt" >/dev/null  # every file and directory in the page cache
split -n "l/$clients" -d "$dir/list.txt" "$dir/share."

"$qmt" "$dir/qmt.sock" nats://127.0.0.1:1 bench "$dir" >/dev/null &
qmt_pid=$!; pids+=("$qmt_pid")
for _ in $(seq 200); do [ -S "$dir/qmt.sock" ] && break; sleep 0.05; done

cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f\n", s }'; }
now_ns() { date +%s%N; }
counter() { awk -F, -v e="$2" '$3 == e { s += $1 } END { print s }' "$1"; }

# Prints "elapsed_ms cpu_us/file syscalls/file switches/file client_cpu_us/file".
measure_service() {
  perf stat -x, -e raw_syscalls:sys_enter,context-switches -p "$qmt_pid" -o "$dir/service.txt" &
  local perf_pid=$!
  sleep 0.3  # perf attaches
  local cpu0 t0 t1 cpu1
  cpu0=$(cpu_ns "$qmt_pid"); t0=$(now_ns)
  local share ctl_pids=()
  for share in "$dir"/share.*; do
    perf stat -x, -e task-clock -o "$share.client" \
      "$ctl" -s "$dir/qmt.sock" "${ctl_args[@]}" entropy - <"$share" >"$share.replies" &
    ctl_pids+=("$!")
  done
  wait "${ctl_pids[@]}"
  t1=$(now_ns); cpu1=$(cpu_ns "$qmt_pid")
  kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null || true
  cat "$dir"/share.*.replies >"$dir/replies.txt"
  cat "$dir"/share.*.client >"$dir/client.txt"
  [ "$(grep -c '"success":true' "$dir/replies.txt")" -eq "$files" ] || echo "warning: not every file measured" >&2
  awk -v e=$((t1 - t0)) -v c=$((cpu1 - cpu0)) -v f="$files" \
    -v s="$(counter "$dir/service.txt" raw_syscalls:sys_enter)" \
    -v w="$(counter "$dir/service.txt" context-switches)" \
    -v k="$(counter "$dir/client.txt" task-clock)" \
    'BEGIN { printf "%.1f %.2f %.2f %.3f %.2f\n", e / 1e6, c / 1e3 / f, s / f, w / f, k * 1e3 / f }'
}

measure_floor() {
  local t0 t1
  t0=$(now_ns)
  perf stat -x, -e task-clock,raw_syscalls:sys_enter,context-switches -o "$dir/floor.txt" \
    "$floor" "$dir/list.txt" >/dev/null
  t1=$(now_ns)
  awk -v e=$((t1 - t0)) -v f="$files" \
    -v k="$(counter "$dir/floor.txt" task-clock)" \
    -v s="$(counter "$dir/floor.txt" raw_syscalls:sys_enter)" \
    -v w="$(counter "$dir/floor.txt" context-switches)" \
    'BEGIN { printf "%.1f %.2f %.2f %.3f 0\n", e / 1e6, k * 1e3 / f, s / f, w / f }'
}

results=$dir/results.txt
for round in $(seq "$rounds"); do
  echo "$round service $(measure_service)" >>"$results"
  echo "$round loop $(measure_floor)" >>"$results"
done
echo "# $files files of $size bytes, $clients client(s); load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "# each run: round side elapsed_ms cpu_us/file syscalls/file switches/file client_cpu_us/file"
cat "$results"
echo
echo "# median [min-max] of $rounds rounds"
python3 - "$results" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
side = {s: [list(map(float, r[2:])) for r in rows if r[1] == s] for s in ("service", "loop")}
names = ["elapsed_ms", "cpu_us/file", "syscalls/file", "switches/file", "client_cpu_us/file"]
def cell(v):
    return f"{statistics.median(v):.4g} [{min(v):.4g}-{max(v):.4g}]"
for i, name in enumerate(names):
    q, r = [row[i] for row in side["service"]], [row[i] for row in side["loop"]]
    ratios = [a / b for a, b in zip(q, r) if b]
    print(f"  {name:19} service {cell(q):26} loop {cell(r):26} ratio {cell(ratios) if ratios else '-'}")
PY
