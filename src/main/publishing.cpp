/*
 * Connects to NATS once and publishes each scan result's JSON text on the agent's subject. Client
 * events go to the log at INFO, except a Dropped event. That one gets the same warning as a
 * refused publish, so both losses read alike in the log. publish_scan_result does nothing without
 * a client and reports a refusal only in the log.
 */
#include "main/publishing.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/log.hpp"

namespace qmt {

nats::Options nats_client_options() {
  nats::Options options;
  // The client's texts name servers with any password or token already masked. A result
  // dropped after it was accepted fails to publish as one refused at once does.
  options.on_event = [](const nats::Event& event) {
    if (event.kind == nats::EventKind::Dropped) {
      log::warn(log::Target::Main,
                fmt::format("Failed to publish scan result to NATS: {}", event.text));
      return;
    }
    log::info(log::Target::Main, event.text);
  };
  return options;
}

asio::awaitable<std::optional<nats::Client>> connect_nats(asio::any_io_executor io,
                                                          std::string address) {
  nats::Options options = nats_client_options();
  auto attempt = nats::Client::connect(std::move(io), address, std::move(options));
  nats::Expected<nats::Client> client = co_await std::move(attempt);
  if (!client) {
    log::warn(log::Target::Main,
              fmt::format("NATS connection failed: {} — results will only be sent via IPC",
                          client.error()));
    co_return std::nullopt;
  }
  log::info(log::Target::Main, "Connected to NATS");
  std::optional<nats::Client> handle(std::move(client).value());
  co_return handle;
}

std::string scan_result_subject(std::string_view agent_id) {
  // For agent_id "host7" this gives "agent.host7.sorvek.yara_scan_result"; a '.' inside the
  // identifier adds subject tokens.
  return fmt::format("agent.{}.sorvek.yara_scan_result", agent_id);
}

asio::awaitable<void> publish_scan_result(nats::Client* client, std::string_view agent_id,
                                          std::string_view result_json) {
  // A null client means the start-up attempt failed.
  if (client == nullptr) co_return;
  // The status tells only whether the client took the message; a later loss arrives as a Dropped
  // event through the options above.
  const nats::Status status = client->publish(scan_result_subject(agent_id), result_json);
  if (!status) {
    log::warn(log::Target::Main,
              fmt::format("Failed to publish scan result to NATS: {}", status.error()));
  }
}

}  // namespace qmt
