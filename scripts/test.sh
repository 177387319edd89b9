#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the whole suite under the
# release preset and under ASan+UBSan, then a bounded fuzzing run of the command reader.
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

echo "=== fuzz"
bash scripts/fuzz.sh
