#!/usr/bin/env bash
# Builds the fuzzers (preset `fuzz`: clang, libFuzzer, ASan + UBSan) and runs each for a
# bounded time: the command reader, then the byte-counting kernels, sharing
# QMT_FUZZ_SECONDS (60 by default) about three to two. Each corpus grows under
# fuzz/corpus-run/ (not committed) from the checked-in seeds. Fails on any crash,
# sanitizer report, timeout or property violation; the input that caused it is saved
# under build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${QMT_FUZZ_SECONDS:-60}"
jobs="${QMT_FUZZ_BUILD_JOBS:-2}"
command_seconds=$((seconds * 3 / 5))
count_seconds=$((seconds - command_seconds))

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target qmt_command_fuzzer qmt_count_fuzzer -j "$jobs"

artifacts=build/fuzz/artifacts
mkdir -p fuzz/corpus-run/ipc fuzz/corpus-run/scanner "$artifacts"

# libFuzzer exits non-zero when the target crashes, aborts or exceeds a limit.
build/fuzz/fuzz/ipc/qmt_command_fuzzer \
  -max_total_time="$command_seconds" \
  -max_len=4096 \
  -timeout=10 \
  -rss_limit_mb=2048 \
  -dict=fuzz/ipc/json.dict \
  -print_final_stats=1 \
  -artifact_prefix="$artifacts/" \
  fuzz/corpus-run/ipc fuzz/ipc/seeds

# Long enough for several 512-byte blocks and a whole batch of them; lengths are not
# ramped up slowly, so the block paths are reached at once.
build/fuzz/fuzz/scanner/qmt_count_fuzzer \
  -max_total_time="$count_seconds" \
  -max_len=12288 \
  -len_control=0 \
  -timeout=10 \
  -rss_limit_mb=2048 \
  -print_final_stats=1 \
  -artifact_prefix="$artifacts/" \
  fuzz/corpus-run/scanner fuzz/scanner/seeds
echo "fuzz: no crash or property violation in ${seconds} s"
