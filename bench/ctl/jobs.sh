#!/usr/bin/env bash
# qmtctl's standard-input mode over 1, 2, 4 and 8 connections (-j): `qmtctl entropy -` over
# a list of small files in the page cache, through a running service. Alternating rounds
# (the order of N turns each round); prints each run's elapsed time and the service's CPU
# per file (from /proc/PID/task/*/schedstat), then per N the median and spread of the
# elapsed time relative to N=1 in the same round. Bounded in count and time.
set -euo pipefail
cd "$(dirname "$0")/../.."
files=${QMT_BENCH_FILES:-20000}
rounds=${QMT_BENCH_ROUNDS:-5}
jobs=(${QMT_BENCH_JOBS:-1 2 4 8})

cmake --preset release >/dev/null
cmake --build --preset release --target qmt-compute qmtctl >/dev/null
ctl=build/release/src/ctl/qmtctl

dir=$(mktemp -d)
cleanup() { kill "$qmt_pid" 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT

mkdir "$dir/files"
head -c $((files * 1024)) /dev/urandom | split -b 1024 -a 6 - "$dir/files/f"
find "$dir/files" -type f >"$dir/paths"
cat "$dir/files"/* >/dev/null  # into the page cache

build/release/src/main/qmt-compute "$dir/qmt.sock" nats://127.0.0.1:1 bench "$dir" >/dev/null &
qmt_pid=$!
for _ in $(seq 100); do [ -S "$dir/qmt.sock" ] && break; sleep 0.05; done

# Nanoseconds of CPU the service has used, over all its threads.
service_ns() { cat /proc/"$qmt_pid"/task/*/schedstat | awk '{ s += $1 } END { printf "%.0f\n", s }'; }

"$ctl" -s "$dir/qmt.sock" entropy - <"$dir/paths" >/dev/null  # warm-up

printf '%-6s %3s %10s %12s\n' round N elapsed_s cpu_us_file
: >"$dir/results"
for round in $(seq "$rounds"); do
  count=${#jobs[@]}
  for i in $(seq 0 $((count - 1))); do
    n=${jobs[$(((i + round) % count))]}
    cpu=$(service_ns)
    start=$(date +%s%N)
    "$ctl" -s "$dir/qmt.sock" -j "$n" entropy - <"$dir/paths" >"$dir/out"
    end=$(date +%s%N)
    cpu=$(($(service_ns) - cpu))
    [ "$(wc -l <"$dir/out")" -eq "$files" ]
    elapsed=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
    per_file=$(awk -v c="$cpu" -v f="$files" 'BEGIN { printf "%.1f", c / f / 1000 }')
    printf '%-6s %3s %10s %12s\n' "$round" "$n" "$elapsed" "$per_file"
    echo "$round $n $elapsed $per_file" >>"$dir/results"
  done
done

echo
printf '%3s %28s %28s\n' N "elapsed / N=1: median (range)" "CPU us/file: median (range)"
# The median and the extremes of a column of numbers.
summary() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3f (%.3f .. %.3f)", v[int((NR + 1) / 2)], v[1], v[NR] }'; }
for n in "${jobs[@]}"; do
  ratios=$(awk -v n="$n" '$2 == 1 { one[$1] = $3 } $2 == n { mine[$1] = $3 }
    END { for (r in mine) print mine[r] / one[r] }' "$dir/results" | summary)
  cpu=$(awk -v n="$n" '$2 == n { print $4 }' "$dir/results" | summary)
  printf '%3s %28s %28s\n' "$n" "$ratios" "$cpu"
done
