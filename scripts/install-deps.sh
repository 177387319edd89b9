#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing qmt-compute need.
# Idempotent: asks apt only for what is missing. Runs as root, or through sudo.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git
  libasio-dev libssl-dev libfmt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libnats-dev nats-server
  clang libclang-rt-dev
  socat openssl procps
  dpkg-dev file lintian mandoc man-db systemd adduser devscripts mmdebstrap
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
# systemd-nspawn, for the systemd stage, at the version of the machine's own systemd, so
# that installing it never upgrades systemd. Where the mirror no longer has that version,
# the stage says so and is skipped.
container=()
if ! dpkg-query -W -f='${Status}' systemd-container 2>/dev/null | grep -q 'ok installed'; then
  container=("systemd-container=$(dpkg-query -W -f='${Version}' systemd)")
fi
[ ${#missing[@]} -eq 0 ] && [ ${#container[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]} ${container[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
[ ${#missing[@]} -eq 0 ] ||
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
[ ${#container[@]} -eq 0 ] ||
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${container[@]}" ||
  echo "${container[*]} is not available: the systemd stage will be skipped"
