// The client's settings and the connection events it reports.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace qmt::nats {

enum class EventKind {
  Disconnected,  // the connection was lost; the client reconnects by itself
  Reconnected,   // a new connection is up; buffered messages follow
  LameDuck,      // the server announced that it is about to shut down
  ServerError,   // the server sent -ERR on an established connection
  Dropped,       // an accepted message is over the payload limit of the server connected
                 // to (a smaller one than when it was accepted): it is dropped, never
                 // sent; `text` is the publish failure's description
  Failed,        // the client's background work stopped on an unexpected fault
};

struct Event {
  EventKind kind;
  std::string text;  // ready to log; server addresses carry no password or token
};

struct Options {
  // Limit of each step of a connection attempt: name lookup, TCP connect (shared among the
  // addresses a name resolves to, tried in turn), the server's INFO, the TLS handshake, the
  // PONG that answers the handshake's PING.
  std::chrono::milliseconds connect_timeout{2000};
  // Keep-alive: a PING this often, the only traffic of an idle connection. A PING still
  // unanswered after this many intervals means the connection is dead: with the defaults a
  // server that stops answering is noticed within 20 s.
  std::chrono::milliseconds ping_interval{std::chrono::seconds(10)};
  int max_pings_out = 1;
  // Pause after a pass over every known server failed: doubles from `reconnect_wait`
  // up to `reconnect_wait_max`, each pause drawn at random from its upper half.
  std::chrono::milliseconds reconnect_wait{250};
  std::chrono::milliseconds reconnect_wait_max{std::chrono::seconds(5)};
  // Bytes of accepted messages (as protocol frames) not yet written to a server.
  std::size_t buffer_limit = 8 * 1024 * 1024;
  // Called on the client's strand (a worker thread); must not block.
  std::function<void(const Event&)> on_event;
};

}  // namespace qmt::nats
