/*
 * Carries one server connection through its steps: resolve() gives endpoints, connect() opens a
 * TCP socket to one, start_tls() may move that socket into a TLS stream, and read_some() and
 * write() then go through whichever of the two is in use. StepDeadline bounds each step with a
 * timer that closes the transport when it fires. The timer's handler shares the deadline's state
 * and holds only a weak pointer to the transport, so the handler stays valid if the deadline is
 * destroyed and does not keep the transport alive.
 */
#include "nats/transport.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/error.hpp>
#include <asio/ssl/host_name_verification.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "nats/address.hpp"
#include "nats/errors.hpp"

namespace qmt::nats {
namespace {

// Completions yield their error code as a value rather than throwing, so every step can report it.
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

Transport::Transport(asio::any_io_executor strand) : resolver_(strand), socket_(strand) {}

asio::awaitable<std::tuple<std::error_code, Transport::Endpoints>> Transport::resolve(
    const std::string& host, std::uint16_t port) {
  // A literal needs no lookup and yields exactly one endpoint.
  if (is_address_literal(host)) {
    Endpoints literal{asio::ip::tcp::endpoint(asio::ip::make_address(host), port)};
    co_return std::tuple{std::error_code{}, std::move(literal)};
  }
  const std::string service = std::to_string(port);
  auto [error, results] = co_await resolver_.async_resolve(host, service, kAwait);
  Endpoints endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return std::tuple{std::error_code(error), std::move(endpoints)};
}

asio::awaitable<std::error_code> Transport::connect(const asio::ip::tcp::endpoint& endpoint) {
  std::error_code error;
  // Closing first throws away a socket left over from an earlier attempt; the error code from
  // close is overwritten by open.
  socket_.close(error);
  socket_.open(endpoint.protocol(), error);
  if (error) co_return error;
  auto [connect_error] = co_await socket_.async_connect(endpoint, kAwait);
  if (connect_error) co_return connect_error;
  // A failure to disable Nagle's algorithm is returned as the result of the connect.
  socket_.set_option(asio::ip::tcp::no_delay(true), error);
  co_return error;
}

asio::awaitable<std::optional<std::string>> Transport::start_tls(asio::ssl::context& context,
                                                                 const std::string& host) {
  // From here socket_ is moved-from; every later read, write and close must go through tls_.
  tls_.emplace(std::move(socket_), context);
  tls_->set_verify_mode(asio::ssl::verify_peer);
  tls_->set_verify_callback(asio::ssl::host_name_verification(host));
  // Server Name Indication is sent only for host names, never for address literals.
  if (!is_address_literal(host)) SSL_set_tlsext_host_name(tls_->native_handle(), host.c_str());
  auto [error] = co_await tls_->async_handshake(asio::ssl::stream_base::client, kAwait);
  if (!error) co_return std::nullopt;
  std::string cause =
      error.category() == asio::error::get_ssl_category() ? error.message() : io_cause(error);
  // A certificate rejection adds the verifier's own reason to the handshake error.
  const long verify = SSL_get_verify_result(tls_->native_handle());
  if (verify != X509_V_OK) {
    cause += ": ";
    cause += X509_verify_cert_error_string(verify);
  }
  co_return cause;
}

asio::awaitable<std::tuple<std::error_code, std::size_t>> Transport::read_some(
    asio::mutable_buffer buffer) {
  if (tls_) {
    auto [error, count] = co_await tls_->async_read_some(buffer, kAwait);
    co_return std::tuple{std::error_code(error), count};
  }
  auto [error, count] = co_await socket_.async_read_some(buffer, kAwait);
  co_return std::tuple{std::error_code(error), count};
}

asio::awaitable<std::tuple<std::error_code, std::size_t>> Transport::write(
    asio::const_buffer buffer) {
  if (tls_) {
    // async_write finishes only when the whole buffer is written or an error occurs.
    auto [error, count] = co_await asio::async_write(*tls_, buffer, kAwait);
    co_return std::tuple{std::error_code(error), count};
  }
  auto [error, count] = co_await asio::async_write(socket_, buffer, kAwait);
  co_return std::tuple{std::error_code(error), count};
}

void Transport::close() {
  std::error_code ignored;
  resolver_.cancel();
  if (tls_) {
    // Only the TCP layer is closed, without a TLS shutdown, so that operations in progress end at
    // once.
    tls_->next_layer().close(ignored);
  } else {
    socket_.close(ignored);
  }
}

StepDeadline::StepDeadline(asio::any_io_executor strand, std::weak_ptr<Transport> transport)
    : timer_(strand), state_(std::make_shared<State>()), transport_(std::move(transport)) {}

void StepDeadline::start(std::chrono::milliseconds limit) {
  // A new step number turns any earlier handler still pending into a no-op.
  const std::uint64_t step = ++state_->step;
  state_->expired = false;
  timer_.expires_after(limit);
  timer_.async_wait([state = state_, transport = transport_, step](std::error_code error) {
    // A late expiry of an earlier step must not end the current one.
    if (error || state->step != step) return;
    state->expired = true;
    // Closing makes the step's pending operation complete with an error; expired then tells a
    // timeout apart from a real failure.
    if (auto alive = transport.lock()) alive->close();
  });
}

bool StepDeadline::finish() {
  // The step number is bumped before cancel: a handler already queued with success for step 3 sees
  // 4 and does nothing.
  ++state_->step;
  timer_.cancel();
  return state_->expired;
}

std::unique_ptr<asio::ssl::context> make_tls_context() {
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  std::error_code ignored;  // without a trust store every verification fails, which is reported
  context->set_default_verify_paths(ignored);
  // Only TLS 1.2 and newer stay allowed; option errors are ignored like the trust store's.
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1,
                       ignored);
  return context;
}

}  // namespace qmt::nats
