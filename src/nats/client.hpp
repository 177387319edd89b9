// A publish-only NATS client on Asio.
//
// Design: the connection's state (socket, server list, reconnect loop, writer, reader,
// keep-alive) lives in a core that runs on a strand of the executor given to connect()
// (the worker pool). The handle is a plain object used from one thread at a time (the
// dispatcher's); it meets the core only through two Asio concurrent channels: messages
// go out as ready protocol frames, and the core returns notices (bytes written or dropped, the
// server's payload limit) that the handle reads back without waiting. publish() therefore
// never waits, for the network or for another thread: a message is accepted into the
// bounded outbound buffer or refused at once. Messages leave in the order they were
// accepted; while the client reconnects they stay buffered and are written after the
// handshake with the next server.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "nats/options.hpp"
#include "nats/status.hpp"

namespace qmt::nats {

namespace detail {
class Core;
}

class Client {
 public:
  // One pass over the servers of `address` (tried in order), never retried. Success only
  // after the server answered the handshake's PING; the client's background work then
  // runs on `io` until the handle is dropped. Completes on the awaiting coroutine's
  // executor.
  static asio::awaitable<Expected<Client>> connect(asio::any_io_executor io,
                                                   std::string_view address, Options options = {});

  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Same as close(): nothing is flushed and nothing is waited for.
  ~Client();

  // Takes the message into the outbound buffer, or refuses it: invalid subject, a PUB line
  // the server would close the connection for, payload over the server's limit, buffer
  // full, client closed.
  Status publish(std::string_view subject, std::string_view payload);

  // Ends the client's background work; later publishes fail. Returns at once.
  void close();

 private:
  Client(std::shared_ptr<detail::Core> core, std::size_t max_payload, std::size_t buffer_limit);
  void read_notices();

  std::shared_ptr<detail::Core> core_;
  std::size_t max_payload_ = 0;
  std::size_t buffer_limit_ = 0;
  // Bytes of frames accepted, and (as last reported by the core) written or dropped; the
  // difference is what the outbound buffer holds.
  std::uint64_t total_accepted_ = 0;
  std::uint64_t total_written_ = 0;
};

}  // namespace qmt::nats
