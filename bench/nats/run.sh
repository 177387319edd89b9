#!/usr/bin/env bash
# Publish throughput of 200-byte messages: this project's client against Debian's C client,
# same program, same local nats-server, one subscriber counting. Arguments are passed on
# (messages per run, rounds).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset release >/dev/null
cmake --build --preset release --target qmt_nats_bench >/dev/null
build/release/bench/nats/qmt_nats_bench "$@"
