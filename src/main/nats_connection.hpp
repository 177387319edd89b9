// The service's one NATS connection attempt at start-up.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "nats/client.hpp"

namespace qmt {

// One connection attempt, awaited to its end; logs "Connected to NATS" or the warning
// that results go only through IPC, and never fails. Awaited on the main thread; the
// client's own tasks run on `io` (the worker pool) and report their connection events
// to the log at INFO.
asio::awaitable<std::optional<nats::Client>> connect_nats(asio::any_io_executor io,
                                                          std::string address);

// Wires the client's connection events to the service's log (target qmt_compute, INFO).
nats::Options nats_client_options();

}  // namespace qmt
