#!/usr/bin/env bash
# Builds the command-reader fuzzer (preset `fuzz`: clang, libFuzzer, ASan + UBSan) and runs
# it for a bounded time: QMT_FUZZ_SECONDS, 60 by default. The corpus starts from the
# checked-in seed lines and grows in fuzz/corpus-run/ (not committed). Fails on any crash,
# sanitizer report, timeout or property violation; the input that caused it is saved under
# build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${QMT_FUZZ_SECONDS:-60}"
jobs="${QMT_FUZZ_BUILD_JOBS:-2}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target qmt_command_fuzzer -j "$jobs"

corpus=fuzz/corpus-run
artifacts=build/fuzz/artifacts
mkdir -p "$corpus" "$artifacts"

# libFuzzer exits non-zero when the target crashes, aborts or exceeds a limit.
build/fuzz/fuzz/ipc/qmt_command_fuzzer \
  -max_total_time="$seconds" \
  -max_len=4096 \
  -timeout=10 \
  -rss_limit_mb=2048 \
  -dict=fuzz/ipc/json.dict \
  -print_final_stats=1 \
  -artifact_prefix="$artifacts/" \
  "$corpus" fuzz/ipc/seeds
echo "fuzz: no crash or property violation in ${seconds} s"
