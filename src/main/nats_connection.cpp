/*
 * Makes the service's one NATS connection attempt. It builds options that send each client event
 * to the log at INFO, awaits Client::connect on the given executor, and turns a failure into an
 * empty optional after a warning, so the caller goes on with IPC replies only.
 */
#include "main/nats_connection.hpp"

#include <fmt/format.h>

#include <utility>

#include "main/log.hpp"

namespace qmt {

nats::Options nats_client_options() {
  nats::Options options;
  // The client's texts name servers with any password or token already masked.
  options.on_event = [](const nats::Event& event) { log::info(log::Target::Main, event.text); };
  return options;
}

asio::awaitable<std::optional<nats::Client>> connect_nats(asio::any_io_executor io,
                                                          std::string address) {
  nats::Options options = nats_client_options();
  auto attempt = nats::Client::connect(std::move(io), address, std::move(options));
  nats::Expected<nats::Client> client = co_await std::move(attempt);
  // The warning carries the client's error text, and no retry follows here.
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

}  // namespace qmt
