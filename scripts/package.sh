#!/usr/bin/env bash
# Builds the Debian package build/package/qmt-compute_<version>_<arch>.deb in a build tree
# of its own (build/package-tree), with Debian's hardening flags from dpkg-buildflags
# (bind-now included), control-flow and stack-clash protection, and with SOURCE_DATE_EPOCH taken from
# the changelog's newest entry, so that two builds give the same bytes. The tree is
# configured with the /usr prefix that a package installs to and builds just the two
# binaries; with --clean, from an empty tree. Prints the package's path on standard output,
# everything else on standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=build/package-tree
[ "${1:-}" = --clean ] && rm -rf "$tree"
(
  bash scripts/install-deps.sh
  SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l packaging/debian/changelog -STimestamp)
  export SOURCE_DATE_EPOCH
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  # Newer dpkg adds these itself; Debian 12's does not yet.
  case "$(dpkg-architecture -qDEB_HOST_ARCH)" in
  amd64) branch="-fcf-protection -fstack-clash-protection" ;;
  arm64) branch="-mbranch-protection=standard -fstack-clash-protection" ;;
  *) branch= ;;
  esac
  cmake --preset release -B "$tree" -DCMAKE_INSTALL_PREFIX=/usr \
    -DQMT_BUILD_TESTS=OFF -DQMT_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS) $branch" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
  cmake --build "$tree" --target qmt-compute qmtctl -j "${QMT_BUILD_JOBS:-$(nproc)}"
  rm -rf build/package
  cpack --config "$tree/CPackConfig.cmake" -B build/package >/dev/null
) >&2
ls build/package/qmt-compute_*.deb
