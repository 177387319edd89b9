#!/usr/bin/env bash
# Builds the Debian package build/package/qmt-compute_<version>_<arch>.deb in a build tree
# of its own (build/package-tree), with Debian's hardening flags from dpkg-buildflags
# (bind-now included), control-flow or branch and stack-clash protection, and with
# SOURCE_DATE_EPOCH taken from the changelog's newest entry, so that two builds give the
# same bytes. The tree is configured with the /usr prefix that a package installs to and
# builds just the two binaries; with --clean, from an empty tree. Prints the package's path
# on standard output, everything else on standard error.
#
# Usage: package.sh [--clean] [arm64]. With `arm64` it packages the cross build (the arm64
# preset) into build/package-arm64, its dependencies read from the arm64 libraries.
set -euo pipefail
cd "$(dirname "$0")/.."
clean=false
[ "${1:-}" = --clean ] && { clean=true; shift; }
preset=release
[ "${1:-}" = arm64 ] && preset=arm64
tree=build/package-tree
out=build/package
if [ "$preset" = arm64 ]; then
  tree=build/package-tree-arm64
  out=build/package-arm64
fi
$clean && rm -rf "$tree"
(
  bash scripts/install-deps.sh
  cross=()
  if [ "$preset" = arm64 ]; then
    bash scripts/install-cross-deps.sh
    # dpkg-buildflags and dpkg-shlibdeps then speak for the arm64 host.
    mapfile -t cross < <(dpkg-architecture -a arm64 2>/dev/null)
  fi
  SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l packaging/debian/changelog -STimestamp)
  export SOURCE_DATE_EPOCH
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  flags() { env "${cross[@]}" dpkg-buildflags --get "$1"; }
  # Newer dpkg adds these itself; Debian 12's does not yet.
  case "$(env "${cross[@]}" dpkg-architecture -qDEB_HOST_ARCH)" in
  amd64) branch="-fcf-protection -fstack-clash-protection" ;;
  arm64) branch="-mbranch-protection=standard -fstack-clash-protection" ;;
  *) branch= ;;
  esac
  cmake --preset "$preset" -B "$tree" -DCMAKE_INSTALL_PREFIX=/usr \
    -DQMT_BUILD_TESTS=OFF -DQMT_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS) $branch" \
    -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" >/dev/null
  cmake --build "$tree" --target qmt-compute qmtctl -j "${QMT_BUILD_JOBS:-$(nproc)}"
  rm -rf "$out"
  env "${cross[@]}" cpack --config "$tree/CPackConfig.cmake" -B "$out" >/dev/null
) >&2
ls "$out"/qmt-compute_*.deb
