#!/usr/bin/env bash
# Builds the Debian package build/package/qmt-compute_<version>_<arch>.deb. It reuses the
# release preset's build tree, configured with the /usr prefix that a package installs to
# (that changes only where `cmake --install` puts files), and builds just the two binaries.
# Prints the package's path on standard output, everything else on standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
(
  bash scripts/install-deps.sh
  cmake --preset release -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
  cmake --build --preset release --target qmt-compute qmtctl -j "${QMT_BUILD_JOBS:-$(nproc)}"
  rm -rf build/package
  cpack --config build/release/CPackConfig.cmake -B build/package >/dev/null
) >&2
ls build/package/qmt-compute_*.deb
