#include "ctl/session.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace qmt::ctl {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr auto kConnectRetryPause = std::chrono::milliseconds(10);

std::string system_text(int error) { return std::generic_category().message(error); }

std::string seconds_text(std::chrono::milliseconds timeout) {
  return fmt::format("{} seconds", static_cast<double>(timeout.count()) / 1000.0);
}

class Exchange {
 public:
  Exchange(int fd, RequestSource& source, std::chrono::milliseconds timeout,
           const std::function<void(std::string_view)>& on_reply)
      : fd_(fd), source_(source), timeout_(timeout), on_reply_(on_reply) {}

  SessionOutcome run();

 private:
  void take_requests();
  int poll_wait() const;
  std::optional<std::string> read_replies();
  std::optional<std::string> write_requests();

  int fd_;
  RequestSource& source_;
  std::chrono::milliseconds timeout_;
  const std::function<void(std::string_view)>& on_reply_;
  std::string outgoing_;  // request lines not yet written
  std::string incoming_;  // reply bytes not yet a whole line
  std::size_t outstanding_ = 0;
  Clock::time_point deadline_{};
};

SessionOutcome Exchange::run() {
  for (;;) {
    take_requests();
    if (outstanding_ == 0 && source_.finished()) return {};
    if (outstanding_ > 0 && Clock::now() >= deadline_) {
      return {SessionEnd::NoReply, "no reply within " + seconds_text(timeout_)};
    }

    const bool want_input = outstanding_ < kMaxOutstanding && !source_.finished();
    pollfd fds[2] = {
        {fd_, static_cast<short>(POLLIN | (outgoing_.empty() ? 0 : POLLOUT)), 0},
        {want_input ? source_.input_fd() : -1, POLLIN, 0},
    };
    if (::poll(fds, 2, poll_wait()) < 0) {
      if (errno == EINTR) continue;
      return {SessionEnd::NoReply, "waiting for the service: " + system_text(errno)};
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      if (auto problem = read_replies()) return {SessionEnd::NoReply, std::move(*problem)};
    }
    if ((fds[0].revents & POLLOUT) != 0) {
      if (auto problem = write_requests()) return {SessionEnd::NoReply, std::move(*problem)};
    }
    if (fds[1].fd >= 0 && fds[1].revents != 0) source_.read_input();
  }
}

void Exchange::take_requests() {
  while (outstanding_ < kMaxOutstanding) {
    std::optional<std::string> request = source_.next_request();
    if (!request) return;
    if (outstanding_ == 0) deadline_ = Clock::now() + timeout_;
    outgoing_ += *request;
    outgoing_ += '\n';
    ++outstanding_;
  }
}

// Unbounded only while nothing is outstanding: then only the source is waited for.
int Exchange::poll_wait() const {
  if (outstanding_ == 0) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
  return static_cast<int>(std::max<decltype(left)>(left, 0));
}

std::optional<std::string> Exchange::read_replies() {
  char buffer[kReadChunk];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return std::nullopt;
    return "reading from the service: " + system_text(errno);
  }
  if (n == 0) {
    return outstanding_ > 0 ? "the connection ended before the reply came"
                            : "the service closed the connection";
  }
  incoming_.append(buffer, static_cast<std::size_t>(n));

  std::size_t start = 0;
  for (std::size_t end; (end = incoming_.find('\n', start)) != std::string::npos; start = end + 1) {
    if (outstanding_ == 0) return "the service sent a reply to no request";
    --outstanding_;
    deadline_ = Clock::now() + timeout_;
    on_reply_(std::string_view(incoming_).substr(start, end - start));
  }
  incoming_.erase(0, start);
  if (incoming_.size() > kMaxReplyLength) {
    return fmt::format("the service sent a reply longer than {} bytes", kMaxReplyLength);
  }
  return std::nullopt;
}

std::optional<std::string> Exchange::write_requests() {
  const ssize_t n = ::send(fd_, outgoing_.data(), outgoing_.size(), MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return std::nullopt;
    if (errno == EPIPE || errno == ECONNRESET) return "the connection ended before the reply came";
    return "writing to the service: " + system_text(errno);
  }
  outgoing_.erase(0, static_cast<std::size_t>(n));
  return std::nullopt;
}

}  // namespace

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Connection> connect_to_service(const std::string& socket_path,
                                      std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  if (socket_path.size() >= sizeof address.sun_path) {
    return Error{fmt::format("socket path longer than {} bytes: {}", sizeof address.sun_path - 1,
                             socket_path)};
  }
  address.sun_family = AF_UNIX;
  socket_path.copy(address.sun_path, socket_path.size());

  Connection connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (connection.fd() < 0) return Error{"cannot make a socket: " + system_text(errno)};
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (::connect(connection.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
        0) {
      return connection;
    }
    // A full backlog: the service is busy accepting; try again until the deadline.
    const bool busy = errno == EAGAIN && Clock::now() < deadline;
    if (errno != EINTR && !busy) {
      return Error{fmt::format("cannot connect to {}: {}", socket_path, system_text(errno))};
    }
    if (busy) ::poll(nullptr, 0, static_cast<int>(kConnectRetryPause.count()));
  }
}

SessionOutcome run_session(const Connection& connection, RequestSource& source,
                           std::chrono::milliseconds timeout,
                           const std::function<void(std::string_view)>& on_reply) {
  Exchange exchange(connection.fd(), source, timeout, on_reply);
  return exchange.run();
}

}  // namespace qmt::ctl
