#include "main/publisher.hpp"

#include <fmt/format.h>

#include <exception>
#include <optional>

#include "main/log.hpp"

namespace qmt {
namespace {

// The reply's own serialiser, so the payload is byte for byte the reply line's text.
std::optional<std::string> payload_of(const ScanResult& result) {
  try {
    return result.to_json();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void publish(nats::Client& client, std::string_view agent_id, const ScanResult& result) {
  const std::optional<std::string> payload = payload_of(result);
  if (!payload) return;  // nothing sent, nothing logged
  const nats::Status status = client.publish(scan_result_subject(agent_id), *payload);
  if (!status) {
    log::warn(log::Target::Main,
              fmt::format("Failed to publish scan result to NATS: {}", status.error()));
  }
}

}  // namespace

std::string scan_result_subject(std::string_view agent_id) {
  return fmt::format("agent.{}.sorvek.yara_scan_result", agent_id);
}

asio::awaitable<void> publish_scan_result(nats::Client* client, std::string_view agent_id,
                                          const ScanResult& result) {
  if (client == nullptr) co_return;
  try {
    publish(*client, agent_id, result);
  } catch (const std::exception&) {  // best effort: never fails towards the dispatcher
  }
  co_return;
}

}  // namespace qmt
