#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the whole suite under the
# release preset and under ASan+UBSan, a soak run of the real binary against a nats-server
# that is killed and paused (QMT_SOAK_SECONDS, 60 by default), then bounded fuzzing runs.
# Tests start their own nats-server instances on free loopback ports.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
for preset in release asan; do
  echo "=== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: test"
  ctest --preset "$preset" -j "$jobs"
done

echo "=== soak"
bash bench/soak/run.sh "${QMT_SOAK_SECONDS:-60}"

echo "=== fuzz"
bash scripts/fuzz.sh
