#!/usr/bin/env bash
# Entropy throughput on a 1 GiB file in the page cache, random bytes and one repeated
# byte, printed next to the time `cat FILE > /dev/null` takes for the same file.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset release >/dev/null
cmake --build --preset release --target qmt_entropy_bench >/dev/null

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
head -c 1G /dev/urandom >"$dir/random.bin"
head -c 1G /dev/zero | tr '\0' 'A' >"$dir/repeated.bin"

for f in "$dir"/random.bin "$dir"/repeated.bin; do
  cat "$f" >/dev/null  # into the page cache
  start=$(date +%s.%N)
  for _ in 1 2 3; do cat "$f" >/dev/null; done
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" -v n="$(basename "$f")" \
    'BEGIN { t = (e - s) / 3; printf "cat %-14s %7.1f ms  %5.2f GB/s\n", n, t * 1000, 1.073741824 / t }'
done
build/release/bench/scanner/qmt_entropy_bench "$dir/random.bin" "$dir/repeated.bin"
