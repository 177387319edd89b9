#!/usr/bin/env bash
# Entropy on 1 GiB files in the page cache (random bytes, one repeated byte, and the
# machine's own binaries and libraries concatenated), through the service's counting with
# each kernel forced, on one thread and on two, printed as ratios to `cat FILE > /dev/null`
# of the same file in the same round over alternating rounds. Then the kernels alone in
# memory, how long the pool's other work waits during a shared measure, and a 64 GiB
# sparse file measured three times. Argument: the number of rounds (default 5).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset release >/dev/null
cmake --build --preset release --target qmt_entropy_bench >/dev/null
bench=build/release/bench/scanner/qmt_entropy_bench
rounds=${1:-5}

# In the build tree rather than /tmp, which may be a RAM file system without holes.
dir=$(mktemp -d build/entropy-bench.XXXXXX)
trap 'rm -rf "$dir"' EXIT
# Every file written in 1 MiB writes: how a file was written decides the size of its page
# cache folios, and `cat` read files written 8 KiB at a time at less than half the speed.
write() { dd of="$1" bs=1M count=1024 iflag=fullblock status=none; }
head -c 1G /dev/urandom | write "$dir/random.bin"
head -c 1G /dev/zero | tr '\0' 'A' | write "$dir/repeated.bin"
# The pipe ends early once 1 GiB has been taken.
find /usr/bin /usr/lib -type f -size +16k -print0 2>/dev/null |
  xargs -0 cat 2>/dev/null | write "$dir/binaries.bin" || true
echo "binaries.bin: $(stat -c %s "$dir/binaries.bin") bytes from /usr/bin and /usr/lib"

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bench" --rounds "$rounds" "$dir/random.bin" "$dir/repeated.bin" "$dir/binaries.bin"
echo
"$bench" --kernels "$dir/binaries.bin"
echo
"$bench" --latency "$dir/binaries.bin"
rm -f "$dir"/*.bin

# 64 GiB of hole with 1 MiB of data in its middle.
truncate -s 64G "$dir/sparse.bin"
head -c 1M /dev/urandom | dd of="$dir/sparse.bin" bs=1M seek=32768 conv=notrunc status=none
echo "sparse.bin: $(stat -c %s "$dir/sparse.bin") bytes, $(($(stat -c %b "$dir/sparse.bin") * 512)) allocated"
for _ in 1 2 3; do "$bench" --once "$dir/sparse.bin"; done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
