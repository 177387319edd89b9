/*
 * Runs the exchange with the service on one thread. Each Link pairs a connection's descriptor with
 * its unwritten request bytes, its partial reply bytes and the numbers of the requests still
 * waiting for replies. Exchange::run takes requests from the source while fewer than
 * kMaxOutstanding are unanswered, and it polls every link and the source's descriptor. It reads
 * replies and writes queued requests. A reply is matched to a request by its order on that
 * connection, then put back in request order through held_. connect_to_service makes the
 * nonblocking sockets that the exchange later polls.
 */
#include "ctl/session.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <system_error>
#include <vector>

namespace qmt::ctl {
namespace {

using Clock = std::chrono::steady_clock;
// A reply longer than one read is gathered in incoming over several reads.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr auto kConnectRetryPause = std::chrono::milliseconds(10);

std::string system_text(int error) { return std::generic_category().message(error); }

std::string seconds_text(std::chrono::milliseconds timeout) {
  // fmt prints the shortest form, so 30000 ms shows as "30 seconds" and 1500 ms as "1.5 seconds".
  return fmt::format("{} seconds", static_cast<double>(timeout.count()) / 1000.0);
}

// One connection's side of the exchange.
struct Link {
  int fd = -1;
  std::string outgoing;             // request lines not yet written
  std::string incoming;             // reply bytes not yet a whole line
  std::deque<std::size_t> waiting;  // numbers of the requests sent, oldest first
  // Has meaning only while waiting is not empty: it is set when a request goes to an idle link and
  // renewed at each reply.
  Clock::time_point deadline{};
};

// Borrows the connections' descriptors without closing them, and keeps the replies in order across
// links for on_reply_.
class Exchange {
 public:
  Exchange(std::span<const Connection> connections, RequestSource& source,
           std::chrono::milliseconds timeout, const ReplyHandler& on_reply)
      : source_(source), timeout_(timeout), on_reply_(on_reply) {
    for (const Connection& connection : connections) {
      Link link;
      link.fd = connection.fd();
      links_.push_back(std::move(link));
    }
  }

  SessionOutcome run();

 private:
  void take_requests();
  Link& least_busy();
  int poll_wait() const;
  std::optional<std::string> overdue() const;
  std::optional<std::string> read_replies(Link& link);
  std::optional<std::string> write_requests(Link& link);
  std::optional<std::string> hand_on(std::size_t request, std::string_view reply);

  std::vector<Link> links_;
  RequestSource& source_;
  std::chrono::milliseconds timeout_;
  const ReplyHandler& on_reply_;
  std::size_t next_request_ = 0;  // the number the next request taken gets
  std::size_t first_held_ = 0;    // the first request whose reply has not been handed on
  // Replies of requests first_held_ onwards, as they come; empty until then.
  std::deque<std::optional<std::string>> held_;
};

SessionOutcome Exchange::run() {
  // One pollfd for each link, plus the last one for the source's input.
  std::vector<pollfd> fds(links_.size() + 1);
  for (;;) {
    take_requests();
    const bool none_outstanding = next_request_ == first_held_;
    // The session ends Answered only once the source is finished and every reply has been handed
    // on.
    if (none_outstanding && source_.finished()) return {};
    // Checked on each round because poll, when woken by another link's traffic, does not report a
    // deadline that has passed.
    if (auto problem = overdue()) return {SessionEnd::NoReply, std::move(*problem)};

    // Input is waited for only while a request could be taken; with 64 unanswered it stays unread
    // until replies make room.
    const bool want_input = next_request_ - first_held_ < kMaxOutstanding && !source_.finished();
    for (std::size_t i = 0; i < links_.size(); ++i) {
      const short out = links_[i].outgoing.empty() ? 0 : POLLOUT;
      // POLLIN is always asked for, so the service closing a connection is noticed even when no
      // reply is due on it.
      fds[i] = {links_[i].fd, static_cast<short>(POLLIN | out), 0};
    }
    // A negative descriptor makes poll ignore that entry.
    fds.back() = {want_input ? source_.input_fd() : -1, POLLIN, 0};
    if (::poll(fds.data(), fds.size(), poll_wait()) < 0) {
      // An interrupted poll restarts the round, which also checks the deadlines again.
      if (errno == EINTR) continue;
      return {SessionEnd::NoReply, "waiting for the service: " + system_text(errno)};
    }
    for (std::size_t i = 0; i < links_.size(); ++i) {
      // POLLHUP and POLLERR also lead to recv, whose result of zero or an error names the problem.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        if (auto problem = read_replies(links_[i]))
          return {SessionEnd::NoReply, std::move(*problem)};
      }
      if ((fds[i].revents & POLLOUT) != 0) {
        if (auto problem = write_requests(links_[i])) {
          return {SessionEnd::NoReply, std::move(*problem)};
        }
      }
    }
    // Any event on the source, hangup included, lets it read, so the end of input shows up as a
    // read of zero bytes.
    if (fds.back().fd >= 0 && fds.back().revents != 0) source_.read_input();
  }
}

void Exchange::take_requests() {
  // The window counts from the oldest reply not yet handed on, not per link: a slow first reply
  // holds back new requests even while other links are idle.
  while (next_request_ - first_held_ < kMaxOutstanding) {
    std::optional<std::string> request = source_.next_request();
    if (!request) return;
    Link& link = least_busy();
    // A link with nothing waiting starts its clock now; a link already waiting keeps the clock
    // from its last reply.
    if (link.waiting.empty()) link.deadline = Clock::now() + timeout_;
    link.outgoing += *request;
    link.outgoing += '\n';
    link.waiting.push_back(next_request_++);
    // An empty slot for each request keeps held_ indexed by request number minus first_held_.
    held_.emplace_back();
  }
}

Link& Exchange::least_busy() {
  // Ties go to the earliest link: with links waiting 2, 1 and 1, the second is picked.
  Link* best = &links_.front();
  for (Link& link : links_) {
    if (link.waiting.size() < best->waiting.size()) best = &link;
  }
  return *best;
}

// Unbounded only while nothing is outstanding: then only the source is waited for.
int Exchange::poll_wait() const {
  std::optional<Clock::time_point> soonest;
  for (const Link& link : links_) {
    if (!link.waiting.empty() && (!soonest || link.deadline < *soonest)) soonest = link.deadline;
  }
  if (!soonest) return -1;
  // Rounded up, so poll does not wake just before the deadline; a deadline already passed gives 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*soonest - Clock::now()).count();
  return static_cast<int>(std::max<decltype(left)>(left, 0));
}

std::optional<std::string> Exchange::overdue() const {
  const auto now = Clock::now();
  for (const Link& link : links_) {
    // One link past its deadline ends the whole session.
    if (!link.waiting.empty() && now >= link.deadline) {
      return "no reply within " + seconds_text(timeout_);
    }
  }
  return std::nullopt;
}

std::optional<std::string> Exchange::read_replies(Link& link) {
  char buffer[kReadChunk];
  // One recv for each readiness; bytes left unread make the next poll report the link readable
  // again.
  const ssize_t n = ::recv(link.fd, buffer, sizeof buffer, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return std::nullopt;
    return "reading from the service: " + system_text(errno);
  }
  if (n == 0) {
    // With nothing waiting, the service closed the connection by itself; otherwise a request lost
    // its reply.
    return link.waiting.empty() ? "the service closed the connection"
                                : "the connection ended before the reply came";
  }
  link.incoming.append(buffer, static_cast<std::size_t>(n));

  std::size_t start = 0;
  for (std::size_t end; (end = link.incoming.find('\n', start)) != std::string::npos;
       start = end + 1) {
    // A line when no request is waiting on this link ends the session.
    if (link.waiting.empty()) return "the service sent a reply to no request";
    const std::size_t request = link.waiting.front();
    link.waiting.pop_front();
    // Each reply renews the link's clock, so the timeout bounds the gap between replies, not the
    // time for all of them.
    link.deadline = Clock::now() + timeout_;
    const std::string_view line = std::string_view(link.incoming).substr(start, end - start);
    if (auto problem = hand_on(request, line)) return problem;
  }
  // Keeps only the partial line after the last line feed.
  link.incoming.erase(0, start);
  // Checked after the whole lines are removed, so only an unfinished line can pass the bound.
  if (link.incoming.size() > kMaxReplyLength) {
    return fmt::format("the service sent a reply longer than {} bytes", kMaxReplyLength);
  }
  return std::nullopt;
}

// Hands on this reply and those held behind it, once every earlier one has been.
std::optional<std::string> Exchange::hand_on(std::size_t request, std::string_view reply) {
  // A reply that comes before an earlier request's is copied into its slot: with first_held_ 5,
  // the reply to request 7 goes to held_[2].
  if (request != first_held_) {
    held_[request - first_held_] = std::string(reply);
    return std::nullopt;
  }
  held_.pop_front();
  ++first_held_;
  if (auto problem = on_reply_(reply)) return problem;
  // Hands on the replies that were held behind this one, stopping at the first slot still empty.
  while (!held_.empty() && held_.front().has_value()) {
    const std::string line = std::move(*held_.front());
    held_.pop_front();
    ++first_held_;
    if (auto problem = on_reply_(line)) return problem;
  }
  return std::nullopt;
}

std::optional<std::string> Exchange::write_requests(Link& link) {
  // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would end the process.
  const ssize_t n = ::send(link.fd, link.outgoing.data(), link.outgoing.size(), MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return std::nullopt;
    if (errno == EPIPE || errno == ECONNRESET) return "the connection ended before the reply came";
    return "writing to the service: " + system_text(errno);
  }
  // After a partial write, the rest waits for the next POLLOUT.
  link.outgoing.erase(0, static_cast<std::size_t>(n));
  return std::nullopt;
}

}  // namespace

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Connection> connect_to_service(const std::string& socket_path,
                                      std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  // sun_path must also hold the terminating NUL, which the zero-initialised address supplies.
  if (socket_path.size() >= sizeof address.sun_path) {
    return Error{fmt::format("socket path longer than {} bytes: {}", sizeof address.sun_path - 1,
                             socket_path)};
  }
  address.sun_family = AF_UNIX;
  socket_path.copy(address.sun_path, socket_path.size());

  // Nonblocking, so connect with a full backlog fails with EAGAIN instead of waiting, and the
  // later recv and send calls never block.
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
    // EINTR retries at once; any other error, or EAGAIN after the deadline, fails.
    if (errno != EINTR && !busy) {
      return Error{fmt::format("cannot connect to {}: {}", socket_path, system_text(errno))};
    }
    // poll with no descriptors serves as a 10 ms pause.
    if (busy) ::poll(nullptr, 0, static_cast<int>(kConnectRetryPause.count()));
  }
}

SessionOutcome run_session(std::span<const Connection> connections, RequestSource& source,
                           std::chrono::milliseconds timeout, const ReplyHandler& on_reply) {
  Exchange exchange(connections, source, timeout, on_reply);
  return exchange.run();
}

}  // namespace qmt::ctl
