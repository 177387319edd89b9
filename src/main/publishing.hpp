// The service's use of NATS: the one connection attempt at start-up and the publication of
// scan results on the agent's subject.
//
// Design: the attempt is awaited on the main thread before the listener exists; the
// client's own tasks then run on the worker pool and report their connection events to the
// log at INFO. Publishing is awaited by the dispatcher and never waits on the network: the
// client takes the message into its bounded buffer or refuses it at once.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "nats/client.hpp"

namespace qmt {

// One connection attempt, awaited to its end; logs "Connected to NATS" or the warning that
// results go only through IPC, and never fails. The client's tasks run on `io`.
asio::awaitable<std::optional<nats::Client>> connect_nats(asio::any_io_executor io,
                                                          std::string address);

// Wires the client's connection events to the service's log (target qmt_compute, INFO).
nats::Options nats_client_options();

// "agent.{agent_id}.sorvek.yara_scan_result", the identifier inserted unchanged.
std::string scan_result_subject(std::string_view agent_id);

// Publishes `result_json`, the scan result's text that the reply carries too, so payload
// and reply are the same bytes. Without a client it does nothing; a refusal is logged as a
// warning; it never fails towards the caller.
asio::awaitable<void> publish_scan_result(nats::Client* client /* nullptr: none */,
                                          std::string_view agent_id, std::string_view result_json);

}  // namespace qmt
