#!/usr/bin/env bash
# Installs what is missing, builds the release preset and runs qmt-compute with the given
# positional arguments (none: the defaults). The service runs in the caller's working
# directory, where the default socket path puts its socket file.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
(
  cd "$root"
  bash scripts/install-deps.sh
  cmake --preset release >/dev/null
  cmake --build --preset release --target qmt-compute
) >&2
exec "$root/build/release/src/main/qmt-compute" "$@"
