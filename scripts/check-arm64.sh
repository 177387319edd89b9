#!/usr/bin/env bash
# The arm64 stage: the cross build (tests and the two binaries, no benchmarks), every test
# suite under qemu-user, and the arm64 package built and linted. Each step's heading
# carries the seconds spent so far.
set -euo pipefail
cd "$(dirname "$0")/.."
step() { echo "--- arm64 $1 (at ${SECONDS} s)"; }

bash scripts/install-cross-deps.sh
jobs=$(nproc)
step build
cmake --preset arm64 >/dev/null
cmake --build --preset arm64 -j "$jobs"
step "tests under qemu-user"
ctest --preset arm64 -j "$jobs"
step package
deb=$(bash scripts/package.sh arm64 | tail -n 1)
[ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ] || { echo "check-arm64: $deb is not arm64" >&2; exit 1; }
lintian --fail-on error --display-info "$deb"
step done
