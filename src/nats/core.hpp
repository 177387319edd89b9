// The connection core behind a Client handle.
//
// Design: everything here runs on one strand of the worker pool's executor and is touched
// from nowhere else; the only things shared with the handle are the two concurrent
// channels. A successful first connection starts one long-lived task that keeps the
// connection: per connection it runs a reader (server operations: PING, INFO updates,
// -ERR), a writer (control frames first, then accepted messages in order, in batches)
// and a keep-alive pinger; when any of them sees the connection fail, all three end and
// the task reconnects forever, with a jittered back-off, across the configured servers
// and those the cluster announced, shuffled for each pass with the lost server last, so
// that a fleet losing one node spreads over the others (after a pause, too, when the
// connection was lost soon after it was made). Messages still in the outbound channel,
// and those of a failed write that did not reach the kernel, are written after the next
// handshake; the writer drops (and reports as an event) each one over the payload limit
// of the server it writes to, which that server would close the connection for.
// Nothing is flushed at shutdown.
//
// Bounds: nothing the server sends grows without limit. Control frames are flags, not a
// queue: one PONG answers every PING before it, and we have one PING out at a time. A
// server that leaves our PING unanswered for a whole keep-alive interval, or that keeps
// sending PINGs while ours goes unanswered (it does not read what we write), has a broken
// connection. The known servers are a bounded list (server_list.hpp); lines are bounded
// by the parser.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "nats/address.hpp"
#include "nats/options.hpp"
#include "nats/protocol.hpp"
#include "nats/server_list.hpp"
#include "nats/status.hpp"
#include "nats/transport.hpp"

namespace qmt::nats::detail {

// From the core to the handle. Totals, so that only the latest notice matters.
struct Notice {
  std::uint64_t total_written = 0;  // bytes of accepted frames handed to the kernel or dropped
  std::size_t max_payload = 0;      // the current server's limit
};

using Outbound = asio::experimental::concurrent_channel<void(std::error_code, std::string)>;
using Notices = asio::experimental::concurrent_channel<void(std::error_code, Notice)>;

// The handle limits the buffer in bytes; this frame count is never the binding limit
// (a frame is at least a dozen bytes).
inline constexpr std::size_t kOutboundFrames = 1u << 20;
inline constexpr std::size_t kNoticeCapacity = 16;
// Reads bringing the server's PINGs while our PING goes unanswered: a server that keeps
// sending but reads nothing. A real server pings every few minutes and answers ours within
// a round trip.
inline constexpr int kMaxPingReadsUnanswered = 16;
// A connection lost sooner than this after it was made is followed by a back-off pause
// before the next attempt; one that lived longer is replaced at once.
inline constexpr std::chrono::milliseconds kShortSession{5000};

struct FirstOutcome {
  bool ok = false;
  std::string error;
  std::size_t max_payload = 0;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  Core(asio::any_io_executor io, std::vector<ServerAddress> servers, Options options);

  // On the strand: one pass over the configured servers; on success the keeping task runs.
  asio::awaitable<FirstOutcome> first_connect();
  // On the strand: ends everything without flushing.
  void shutdown();

  const Strand& strand() const { return strand_; }
  // Thread-safe: the handle's side.
  Outbound& outbound() { return outbound_; }
  Notices& notices() { return notices_; }

 private:
  struct Link {
    std::shared_ptr<Transport> transport;
    InboundParser parser;
    ServerInfo info;
    std::size_t server = 0;
  };

  // One connection attempt: every step under the connect deadline.
  asio::awaitable<Expected<Link>> attempt(std::size_t server);
  // Name lookup, TCP connect, the server's INFO, TLS when the server demands it.
  asio::awaitable<Status> open(const KnownServer& server, StepDeadline& deadline, Link& link);
  // The resolved addresses in turn, each within its share of the step's time.
  asio::awaitable<Status> connect_in_turn(Transport& transport,
                                          const Transport::Endpoints& endpoints,
                                          StepDeadline& deadline);
  // CONNECT and PING, answered by PONG (or -ERR).
  asio::awaitable<Status> greet(const KnownServer& server, StepDeadline& deadline, Link& link);
  asio::awaitable<Expected<ServerOp>> read_op(Transport& transport, InboundParser& parser);
  asio::awaitable<void> keep_connected(Link link);
  asio::awaitable<std::optional<Link>> reconnect(std::size_t lost);
  asio::awaitable<std::string> run_session(Link link);
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  asio::awaitable<void> ping_loop();

  void start_session_task(asio::awaitable<void> (Core::*task)());
  void handle_op(const ServerOp& op);
  void check_server_reads();
  void apply_info(const ServerInfo& info);
  void set_max_payload(std::size_t limit);
  void end_session(std::string cause);
  void wake_writer();
  // Drops and reports a frame over the current server's payload limit.
  bool drop_if_over_limit(std::string_view frame);
  void restage(const std::string& batch, std::size_t control_size,
               const std::vector<std::size_t>& ends, std::size_t written);
  void send_notice();
  void emit(EventKind kind, std::string text);
  std::chrono::milliseconds backoff(int round);
  // Waits the back-off of `round`; ended early by shutdown().
  asio::awaitable<void> pause(int round);
  asio::ssl::context& tls_context();

  Strand strand_;
  Options options_;
  ServerList servers_;
  Outbound outbound_;
  Notices notices_;
  std::unique_ptr<asio::ssl::context> tls_;
  std::weak_ptr<Transport> attempt_transport_;
  asio::steady_timer pause_timer_;
  std::minstd_rand random_;
  bool stopping_ = false;

  // The connection in use.
  std::shared_ptr<Transport> transport_;
  InboundParser parser_;
  std::size_t current_ = 0;
  bool session_over_ = true;
  std::string session_cause_;
  // Control frames, written before messages.
  bool ping_owed_ = false;          // our keep-alive PING
  bool pong_owed_ = false;          // one PONG answers every PING the server sent before it
  std::deque<std::string> staged_;  // frames out of the channel, not yet written
  bool writer_waiting_ = false;
  asio::steady_timer ping_timer_;
  int pings_out_ = 0;     // keep-alive PINGs unanswered
  bool probing_ = false;  // a PING sent because the server pinged us, unanswered
  int ping_reads_unanswered_ = 0;
  int session_tasks_ = 0;
  asio::steady_timer tasks_done_;

  std::uint64_t total_written_ = 0;
  std::size_t max_payload_ = kDefaultMaxPayload;
};

}  // namespace qmt::nats::detail
