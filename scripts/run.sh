#!/usr/bin/env bash
# Installs what is missing, builds the release preset and runs qmt-compute with the given
# positional arguments (none: the defaults).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target qmt-compute
exec build/release/src/main/qmt-compute "$@"
