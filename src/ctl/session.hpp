// One connection to the service: request lines out, one reply line in for each, in order.
//
// Design: one thread and poll(). Up to kMaxOutstanding requests travel ahead of their
// replies, so the service finds the next request waiting as soon as it has answered one;
// new requests are taken from their source only while there is room, which bounds what
// is held here. Replies are bounded by kMaxReplyLength. Every wait for the service is
// bounded by the timeout, counted from the last reply, or from the moment the first
// request went out; a wait for the source's input is not.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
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
  NoReply,   // the connection ended, failed or timed out first; `problem` says which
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

// Sends every request of `source` and hands each reply line, without its line feed, to
// `on_reply`, in order.
SessionOutcome run_session(const Connection& connection, RequestSource& source,
                           std::chrono::milliseconds timeout,
                           const std::function<void(std::string_view)>& on_reply);

}  // namespace qmt::ctl
