// Connections to the service: request lines out, one reply line in for each, handed on in
// the order of the requests.
//
// Design: one thread and poll(). A connection executes one command at a time, so the
// requests are spread over several connections for the service to work on them together;
// each new request goes to the connection with the fewest waiting. Up to kMaxOutstanding
// requests, counted from the first whose reply has not been handed on, travel ahead of
// their replies; a reply that comes before those of earlier requests waits here for them.
// New requests are taken from their source only while there is room, which bounds what
// is held here: kMaxOutstanding requests and replies, each reply bounded by
// kMaxReplyLength. Every wait for the service is bounded by the timeout, counted on each
// connection from its last reply, or from the moment its first request went out; a wait
// for the source's input is not.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace qmt::ctl {

inline constexpr std::size_t kMaxOutstanding = 64;
// A reply echoes at most one request line (1 MiB at the service), escaped once more.
inline constexpr std::size_t kMaxReplyLength = 16 * 1024 * 1024;

// Where the requests come from.
class RequestSource {
 public:
  virtual ~RequestSource() = default;
  // The next request line (no line feed) if one is ready now.
  virtual std::optional<std::string> next_request() = 0;
  // A descriptor that becomes readable when more requests may be ready; -1 for none.
  virtual int input_fd() const = 0;
  // Called when input_fd() is readable.
  virtual void read_input() = 0;
  // No request will come any more.
  virtual bool finished() const = 0;
};

enum class SessionEnd {
  Answered,  // every request got its reply
  NoReply,   // a connection ended, failed or timed out first, or a reply could not be used;
             // `problem` says which
};

struct SessionOutcome {
  SessionEnd end = SessionEnd::Answered;
  std::string problem;
};

// A connected socket, closed with its owner.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  int fd() const { return fd_; }

 private:
  int fd_;
};

// Connects to `socket_path`, waiting at most `timeout` while the service's backlog is full.
Result<Connection> connect_to_service(const std::string& socket_path,
                                      std::chrono::milliseconds timeout);

// Takes a reply line, without its line feed; what makes it unusable ends the session.
using ReplyHandler = std::function<std::optional<std::string>(std::string_view)>;

// Sends every request of `source` over `connections` (at least one) and hands
// each reply line to `on_reply`, in the order of the requests.
SessionOutcome run_session(std::span<const Connection> connections, RequestSource& source,
                           std::chrono::milliseconds timeout, const ReplyHandler& on_reply);

}  // namespace qmt::ctl
