#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the whole suite under the
# release preset, the package stage and the package under a real systemd (both as root),
# the suite under ASan+UBSan, the arm64 cross build with its suite under qemu-user and its
# package (scripts/check-arm64.sh), a soak run of the real binary against a nats-server
# that is killed and paused (QMT_SOAK_SECONDS, 60 by default), then bounded fuzzing runs of
# the command reader and of the byte-counting kernels. Tests start their own nats-server
# instances on free loopback ports.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
# Each stage's heading carries the seconds spent so far, to keep an eye on CI's time.
stage() { echo "=== $1 (at ${SECONDS} s)"; }

for preset in release asan; do
  stage "$preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  stage "$preset: test"
  ctest --preset "$preset" -j "$jobs"
  if [ "$preset" = release ]; then
    stage package
    if [ "$(id -u)" -eq 0 ]; then
      bash scripts/check-package.sh
      stage systemd
      bash scripts/check-systemd.sh
    else
      echo "package stage skipped: installing the package needs root"
      echo "systemd stage skipped: booting a container needs root"
    fi
  fi
done

stage arm64
bash scripts/check-arm64.sh

stage soak
bash bench/soak/run.sh "${QMT_SOAK_SECONDS:-60}"

stage fuzz
bash scripts/fuzz.sh
stage done
