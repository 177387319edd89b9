// A small round-trip load client: one thread, epoll, N connections to a Unix socket, each
// sending a request and waiting for its reply line before the next, M requests each.
// Bounded in count and in time. Prints requests/s, p50 and p99 of the round trips.
//
//   qmt_load_client SOCKET CONNECTIONS REQUESTS 'REQUEST LINE' [SECONDS]
//   qmt_load_client SOCKET CONNECTIONS --hold SECONDS   (open, ping each once, then idle)
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "unix_connect.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// One per connection: sent counts the requests issued so far, the first one included; started is
// when the latest request went out; pending keeps received bytes that follow the last whole reply
// line.
struct Connection {
  int fd = -1;
  int sent = 0;
  Clock::time_point started;
  std::string pending;
};

// The clock starts before the send, so the round trip includes the send itself. A short send is
// not retried: the whole request must go out in one call, or the run ends.
void send_request(Connection& c, const std::string& request) {
  c.started = Clock::now();
  if (::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    std::perror("send");
    std::exit(1);
  }
  ++c.sent;
}

// Reads what is there; true when a whole reply line has arrived.
bool reply_arrived(Connection& c) {
  char buffer[4096];
  const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
  if (n <= 0) {
    std::fprintf(stderr, "connection closed by the server\n");
    std::exit(1);
  }
  c.pending.append(buffer, static_cast<std::size_t>(n));
  const auto newline = c.pending.find('\n');
  if (newline == std::string::npos) return false;
  // Only the first line and its line feed are removed. Bytes of a later reply stay in pending for
  // the next call.
  c.pending.erase(0, newline + 1);
  return true;
}

// Opens count connections one after another and proves each is alive with one ping and its reply,
// then sleeps. The connections close only when the process exits.
int hold(const char* path, int count, int seconds) {
  std::vector<Connection> connections(static_cast<std::size_t>(count));
  for (Connection& c : connections) {
    c.fd = connect_to(path);
    send_request(c, "{\"command\":\"ping\"}\n");
    // A blocking recv loop that turns once per chunk until the ping's reply line is whole.
    while (!reply_arrived(c)) {
    }
  }
  std::printf("holding %d connections\n", count);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before the usage test, so "SOCKET N --hold S" (exactly five arguments) takes this
  // path.
  if (argc >= 5 && std::string(argv[3]) == "--hold") {
    return hold(argv[1], std::atoi(argv[2]), std::atoi(argv[4]));
  }
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s SOCKET CONNECTIONS REQUESTS 'LINE' [SECONDS]\n", argv[0]);
    return 2;
  }
  const char* path = argv[1];
  const int connection_count = std::atoi(argv[2]);
  const int per_connection = std::atoi(argv[3]);
  const std::string request = std::string(argv[4]) + "\n";
  const auto time_limit = std::chrono::seconds(argc > 5 ? std::atoi(argv[5]) : 30);

  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Connection> connections(static_cast<std::size_t>(connection_count));
  for (std::size_t i = 0; i < connections.size(); ++i) {
    connections[i].fd = connect_to(path);
    // The event carries the connection's index, so a ready event maps straight back to
    // connections[i].
    epoll_event event{EPOLLIN, {.u64 = i}};
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, connections[i].fd, &event);
  }

  std::vector<double> latencies_us;
  latencies_us.reserve(static_cast<std::size_t>(connection_count) * per_connection);
  const auto begin = Clock::now();
  // Every connection gets its first request before the loop, so from then on each has exactly one
  // request in flight.
  for (Connection& c : connections) send_request(c, request);
  int open = connection_count;
  std::vector<epoll_event> events(static_cast<std::size_t>(connection_count));
  // Ends when every connection has had all its replies, or when the limit passes. The 1000 ms wait
  // keeps the time check running even when no replies come.
  while (open > 0 && Clock::now() - begin < time_limit) {
    const int ready = ::epoll_wait(epoll, events.data(), connection_count, 1000);
    for (int e = 0; e < ready; ++e) {
      Connection& c = connections[events[e].data.u64];
      if (!reply_arrived(c)) continue;
      latencies_us.push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - c.started).count());
      // With per_connection 3, the reply to the third request finds sent == 3, and the connection
      // stops counting as open.
      if (c.sent < per_connection) {
        send_request(c, request);
      } else {
        --open;
      }
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  std::sort(latencies_us.begin(), latencies_us.end());
  // Nearest rank on the sorted latencies, with no interpolation. With 200 samples, p = 0.99 gives
  // 0.99 × 199 = 197.01, which truncates to index 197.
  const auto percentile = [&](double p) {
    return latencies_us.empty()
               ? 0.0
               : latencies_us[static_cast<std::size_t>(p * (latencies_us.size() - 1))];
  };
  std::printf("connections=%d requests=%zu seconds=%.3f rps=%.0f p50_us=%.1f p99_us=%.1f\n",
              connection_count, latencies_us.size(), seconds, latencies_us.size() / seconds,
              percentile(0.50), percentile(0.99));
  for (Connection& c : connections) ::close(c.fd);
  // Status 1 tells the caller that the time limit cut the run short.
  return open == 0 ? 0 : 1;
}
