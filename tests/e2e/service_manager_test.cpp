// The service's readiness, status and stop as a service manager hears them: a datagram
// socket stands in for systemd's NOTIFY_SOCKET, a path or an abstract name.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "nats/nats_fixture.hpp"
#include "support/child_process.hpp"
#include "support/ipc_client.hpp"
#include "support/temp_dir.hpp"

namespace qmt::testing {
namespace {

using namespace std::chrono_literals;

const std::string kNoNats = "STATUS=serving; NATS unreachable at start-up, results over IPC only";
const std::string kNats = "STATUS=serving; results published to NATS";
const std::string kStopping = "STOPPING=1\nSTATUS=stopping";

class NotifySocket {
 public:
  // `address`: a path, or "@name" for the abstract namespace.
  explicit NotifySocket(const std::string& address) : address_(address) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un bound{};
    bound.sun_family = AF_UNIX;
    std::memcpy(bound.sun_path, address.data(), address.size());
    if (address.front() == '@') bound.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&bound), length) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool bound() const { return bound_; }
  std::string environment() const { return "NOTIFY_SOCKET=" + address_; }

  std::optional<std::string> next(std::chrono::milliseconds timeout = 20s) {
    pollfd readable{fd_, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  std::string address_;
  int fd_ = -1;
  bool bound_ = false;
};

// READY comes only once the socket answers, with the NATS state as the status; a shutdown
// command gives STOPPING and exit status 0.
TEST(ServiceManager, HearsReadyOnceTheSocketAnswersAndStoppingAtShutdown) {
  NatsServer nats;
  ASSERT_TRUE(nats.start());
  TempDir dir;
  const struct {
    const char* name;
    std::string notify_address;
    std::string nats;
    std::string status;
  } cases[] = {
      {"path, NATS unreachable", dir.file("notify"), "nats://127.0.0.1:1", kNoNats},
      {"abstract name, NATS connected", "@qmt-notify-" + std::to_string(::getpid()), nats.url(),
       kNats},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NotifySocket manager(c.notify_address);
    ASSERT_TRUE(manager.bound());
    const std::string socket = dir.file("qmt.sock");
    ChildProcess service(QMT_BINARY, {socket, c.nats, "agent", dir.file("rules")},
                         {"NO_COLOR=1", manager.environment()});
    EXPECT_EQ(manager.next(), "READY=1\n" + c.status);
    EXPECT_EQ(IpcClient(socket).request("[\"ping\"]"), kPing);
    EXPECT_EQ(IpcClient(socket).request("[\"shutdown\"]"), R"({"status":"shutting_down"})");
    EXPECT_EQ(manager.next(), kStopping);
    EXPECT_EQ(service.wait_exit(10s), 0) << service.output();
    EXPECT_EQ(service.output().find("WARN ThreadId(01) Failed to notify"), std::string::npos);
  }
}

// A listener that cannot bind: never ready, the error as the status, then STOPPING and exit
// status 1, so that the manager counts the stop as a failure.
TEST(ServiceManager, HearsTheListenerErrorAndTheServiceExitsOne) {
  TempDir dir;
  NotifySocket manager(dir.file("notify"));
  ASSERT_TRUE(manager.bound());
  ChildProcess service(QMT_BINARY, {dir.file("missing/qmt.sock"), "nats://127.0.0.1:1"},
                       {"NO_COLOR=1", manager.environment()});
  EXPECT_EQ(manager.next(), "STATUS=IPC listener error: No such file or directory (os error 2)");
  EXPECT_EQ(manager.next(), kStopping);
  EXPECT_EQ(service.wait_exit(20s), 1) << service.output();
  EXPECT_EQ(manager.next(0ms), std::nullopt);
}

// A manager that cannot be reached costs a warning; the service serves all the same.
TEST(ServiceManager, AnUnreachableManagerIsWarnedAboutAndTheServiceServesOn) {
  TempDir dir;
  const std::string socket = dir.file("qmt.sock");
  ChildProcess service(QMT_BINARY, {socket, "nats://127.0.0.1:1"},
                       {"NO_COLOR=1", "NOTIFY_SOCKET=" + dir.file("nobody")});
  ASSERT_TRUE(service.wait_for_line("Failed to notify the service manager: No such file", 20s))
      << service.output();
  EXPECT_EQ(IpcClient(socket).request("[\"ping\"]"), kPing);
}

}  // namespace
}  // namespace qmt::testing
