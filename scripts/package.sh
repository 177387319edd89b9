#!/usr/bin/env bash
# Builds the Debian package build/package/qmt-compute_<version>_<arch>.deb. It reuses the
# release preset's build tree, configured with the /usr prefix that a package installs to
# (that changes only where `cmake --install` puts files), and builds just the two binaries.
# Prints the package's path on standard output, everything else on standard error.
#
# Argument: the configure preset (default release). `arm64` packages the cross build into
# build/package-arm64, its dependencies read from the arm64 libraries.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
out=build/package
[ "$preset" = release ] || out=build/package-$preset
(
  bash scripts/install-deps.sh
  cross=()
  if [ "$preset" = arm64 ]; then
    bash scripts/install-cross-deps.sh
    # dpkg-shlibdeps reads the host architecture's libraries with its own objdump.
    mapfile -t cross < <(dpkg-architecture -a arm64 2>/dev/null)
  fi
  cmake --preset "$preset" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
  cmake --build --preset "$preset" --target qmt-compute qmtctl -j "${QMT_BUILD_JOBS:-$(nproc)}"
  rm -rf "$out"
  env "${cross[@]}" cpack --config "build/$preset/CPackConfig.cmake" -B "$out" >/dev/null
) >&2
ls "$out"/qmt-compute_*.deb
