// One connection to one server: a TCP socket, upgraded in place to TLS when the server
// demands it. Owned by the connection core and used only on its strand; full duplex (one
// read and one write may be in progress at once, as Asio's TLS stream allows).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

namespace qmt::nats {

class Transport {
 public:
  using Endpoints = std::vector<asio::ip::tcp::endpoint>;

  explicit Transport(asio::any_io_executor strand);

  // Name lookup; an address literal is taken as it is.
  asio::awaitable<std::tuple<std::error_code, Endpoints>> resolve(const std::string& host,
                                                                  std::uint16_t port);
  // A TCP connection to `endpoint`, on a fresh socket: one that failed before is not
  // reused.
  asio::awaitable<std::error_code> connect(const asio::ip::tcp::endpoint& endpoint);
  // Upgrades the connected socket, verifying the certificate against `host`. The cause of
  // a failure ("certificate verify failed: ..."), or nothing on success.
  asio::awaitable<std::optional<std::string>> start_tls(asio::ssl::context& context,
                                                        const std::string& host);

  asio::awaitable<std::tuple<std::error_code, std::size_t>> read_some(asio::mutable_buffer buffer);
  asio::awaitable<std::tuple<std::error_code, std::size_t>> write(asio::const_buffer buffer);

  // Ends every operation in progress (they complete with an error). Idempotent.
  void close();

 private:
  asio::ip::tcp::resolver resolver_;
  asio::ip::tcp::socket socket_;
  std::optional<asio::ssl::stream<asio::ip::tcp::socket>> tls_;
};

// The deadline of one step of a connection attempt: when it runs out, the transport is
// closed so that the step ends with an error, and expired() tells why.
class StepDeadline {
 public:
  StepDeadline(asio::any_io_executor strand, std::weak_ptr<Transport> transport);
  StepDeadline(const StepDeadline&) = delete;
  StepDeadline& operator=(const StepDeadline&) = delete;

  void start(std::chrono::milliseconds limit);
  // Ends the current step; true when it ran out of time.
  bool finish();
  bool expired() const { return state_->expired; }

 private:
  struct State {
    std::uint64_t step = 0;
    bool expired = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
  std::weak_ptr<Transport> transport_;
};

// A client TLS context: the system's trust store (SSL_CERT_FILE/SSL_CERT_DIR honoured),
// peer verification on.
std::unique_ptr<asio::ssl::context> make_tls_context();

}  // namespace qmt::nats
