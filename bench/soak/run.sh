#!/usr/bin/env bash
# Soak run of the built service: every command over many connections coming and going,
# while a real nats-server is killed, restarted and paused, for a bounded time (seconds:
# the first argument or QMT_SOAK_SECONDS, 60 by default). Loopback and a temporary folder
# only; stops by itself. Fails when a reply is lost or wrong or the service does not stop
# in order.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${1:-${QMT_SOAK_SECONDS:-60}}"
cmake --preset release >/dev/null
cmake --build --preset release --target qmt-compute qmt_soak >/dev/null
exec build/release/bench/soak/qmt_soak build/release/src/main/qmt-compute "$seconds"
