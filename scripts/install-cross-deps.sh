#!/usr/bin/env bash
# Installs what the arm64 cross build, its tests under emulation and its package need: the
# cross compiler, qemu-user, and the arm64 builds of the libraries that are not header-only
# (Debian multiarch). Kept apart from install-deps.sh so that an amd64-only build does not
# fetch a second architecture. Idempotent; runs as root, or through sudo.
set -euo pipefail

packages=(
  crossbuild-essential-arm64 qemu-user binutils-aarch64-linux-gnu
  libc6:arm64 libssl-dev:arm64 libfmt-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
  libnats-dev:arm64
)

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
apt=("${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900)

dpkg --print-foreign-architectures | grep -qx arm64 || "${sudo[@]}" dpkg --add-architecture arm64

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${apt[@]}" update -qq
"${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
