// Publication of scan results on the agent's subject.
#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "nats/client.hpp"
#include "scanner/scan_result.hpp"

namespace qmt {

// "agent.{agent_id}.sorvek.yara_scan_result", the identifier inserted unchanged.
std::string scan_result_subject(std::string_view agent_id);

// Awaited by the dispatcher on the main thread; never fails towards the caller. Without a
// client it does nothing; a refused publication is logged as a warning. Completes as soon
// as the client has taken or refused the message: it never waits on the network.
asio::awaitable<void> publish_scan_result(nats::Client* client /* nullptr: none */,
                                          std::string_view agent_id, const ScanResult& result);

}  // namespace qmt
