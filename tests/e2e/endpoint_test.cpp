// The socket endpoint: where it may be bound, what it replaces, who may connect, and how
// it copes with running out of descriptors; and the ways the process ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "running_service.hpp"
#include "support/exec_program.hpp"
#include "support/process_status.hpp"

namespace qmt::testing {
namespace {

// Starts the service on `socket_path` and expects the listener to fail, the service to stop
// in order and exit 1, with `error` in the listener's line.
void expect_listener_failure(const std::string& socket_path, const std::string& error) {
  ChildProcess service(QMT_BINARY, {socket_path, "nats://127.0.0.1:1"}, {"NO_COLOR=1"});
  const auto status = service.wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << socket_path;
  EXPECT_EQ(*status, 1);
  const std::string& log = service.output();
  const auto failure = log.find(" ERROR ThreadId(");
  const auto stopped = log.find("QMT Compute Sidecar stopped\n");
  ASSERT_NE(failure, std::string::npos) << log;
  EXPECT_NE(log.find(") IPC listener error: " + error + "\n"), std::string::npos) << log;
  EXPECT_GT(stopped, failure) << log;
}

TEST(Endpoint, UnbindablePathsStopTheServiceInOrder) {
  TempDir dir;
  expect_listener_failure(dir.file("missing/qmt.sock"), "No such file or directory (os error 2)");
  std::string long_path = dir.path().string() + "/";
  long_path.append(108 - long_path.size(), 's');
  expect_listener_failure(long_path, "path must be shorter than SUN_LEN");
}

TEST(Endpoint, AStaleSocketFileIsReplaced) {
  RunningService first;
  ASSERT_TRUE(first.ready());
  ASSERT_EQ(first.connect().request("{\"command\":\"shutdown\"}"), R"({"status":"shutting_down"})");
  ASSERT_EQ(first.process().wait_exit(10s), 0);
  ASSERT_TRUE(std::filesystem::exists(first.socket_path()));

  ChildProcess second(QMT_BINARY, {first.socket_path(), "nats://127.0.0.1:1"}, {"NO_COLOR=1"});
  ASSERT_TRUE(second.wait_for_line("Unix socket listening at", 20s)) << second.output();
  EXPECT_EQ(IpcClient(first.socket_path()).request("[\"ping\"]"), kPing);
}

TEST(Endpoint, ALiveSocketIsNeverTaken) {
  RunningService owner;
  ASSERT_TRUE(owner.ready());
  expect_listener_failure(owner.socket_path(),
                          "another process is listening at " + owner.socket_path());
  EXPECT_EQ(owner.connect().request("[\"ping\"]"), kPing);
}

// A listener that never accepts, with its backlog full: a connection attempt to it waits
// for ever unless it is made not to wait.
TEST(Endpoint, ALiveListenerWithAFullBacklogIsNeitherTakenNorWaitedFor) {
  TempDir dir;
  const std::string path = dir.file("busy.sock");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  const auto* name = reinterpret_cast<const sockaddr*>(&address);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(listener, name, sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> waiting;
  for (;;) {
    const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(peer, name, sizeof address) != 0) {
      ::close(peer);
      break;
    }
    waiting.push_back(peer);
  }
  ASSERT_FALSE(waiting.empty());

  expect_listener_failure(path, "another process is listening at " + path);
  for (const int peer : waiting) ::close(peer);
  ::close(listener);
}

TEST(Endpoint, SomethingThatIsNotASocketIsLeftInPlace) {
  TempDir dir;
  const std::string path = dir.write("precious.txt", "keep me");
  expect_listener_failure(path, path + " exists and is not a socket; it is left in place");
  std::ifstream file(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "keep me");
}

TEST(Endpoint, SocketFileIsOwnerOnlyWhateverTheUmask) {
  const mode_t previous = ::umask(0);
  RunningService service;
  const bool ready = service.ready();
  ::umask(previous);
  ASSERT_TRUE(ready);
  struct stat status {};
  ASSERT_EQ(::stat(service.socket_path().c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(Endpoint, PeersOfAnotherUserAreRejected) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  RunningService service;
  ASSERT_TRUE(service.ready());
  // The socket is owner-only; open the folder and the socket so the check that is
  // exercised is the service's own.
  ::chmod(service.dir().path().c_str(), 0755);
  ::chmod(service.socket_path().c_str(), 0666);

  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    IpcClient client(service.socket_path());
    if (!client.connected()) _exit(3);
    client.write("[\"ping\"]\n");
    _exit(client.read_line(5s).has_value() ? 4 : 0);  // no reply may come
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(service.process().wait_for_line("WARN ThreadId", 5s));
  EXPECT_TRUE(service.process().wait_for_line("Rejected IPC connection from uid 65534", 5s));
  EXPECT_EQ(service.connect().request("[\"ping\"]"), kPing);
}

// CPU time the process has used, from /proc.
std::chrono::milliseconds cpu_time(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(content.substr(content.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

TEST(Endpoint, RunningOutOfDescriptorsPausesAcceptingInsteadOfEndingIt) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime opens descriptors of its own to check memory; with none left it
  // reports faults that are not there. The release build runs this test.
  GTEST_SKIP() << "not meaningful under the sanitizers";
#endif
  RunningService::Settings settings;
  settings.command_prefix = {"/usr/bin/prlimit", "--nofile=64:64", "--"};
  RunningService service(settings);
  ASSERT_TRUE(service.ready()) << service.process().output();

  std::vector<IpcClient> crowd;
  for (int i = 0; i < 100; ++i) crowd.push_back(service.connect());
  ASSERT_TRUE(
      service.process().wait_for_line("IPC accept failed, retrying: Too many open files", 10s))
      << service.process().output();
  const auto cpu_before = cpu_time(service.process().pid());
  std::this_thread::sleep_for(1s);  // a spinning accept loop would burn this second
  EXPECT_LT(cpu_time(service.process().pid()) - cpu_before, 300ms);

  crowd.clear();
  EXPECT_EQ(service.connect().request("[\"ping\"]"), kPing);
  EXPECT_FALSE(service.process().wait_exit(0ms).has_value());
}

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
const std::string kLineBudgetRefusal =
    "Socket read error: line buffers of all connections would pass 67108864 bytes";

// Resident memory once it has fallen below `limit`, or as it is after 5 s.
[[maybe_unused]] std::size_t resident_bytes_falling_below(pid_t pid, std::size_t limit) {
  std::size_t resident = resident_bytes(pid);
  for (int i = 0; i < 200 && resident >= limit; ++i) {
    std::this_thread::sleep_for(25ms);
    resident = resident_bytes(pid);
  }
  return resident;
}

// Many peers each send a line of 1 MiB, the most one line may hold, and never end it.
// Together they may hold the budget and no more; once they have gone, so has the memory
// they made the service take.
TEST(Endpoint, UnfinishedLinesOfManyPeersHoldNoMoreThanTheBudgetAndNothingAfterThem) {
  RunningService service;
  ASSERT_TRUE(service.ready());
  const pid_t pid = service.process().pid();
  [[maybe_unused]] const std::size_t before = resident_bytes(pid);

  std::vector<IpcClient> peers;
  for (int i = 0; i < 100; ++i) {
    peers.push_back(service.connect());
    (void)peers.back().write(std::string(kMiB, 'x'));  // fails once the service closes it
  }
  EXPECT_TRUE(service.process().wait_for_line(kLineBudgetRefusal, 10s));
  EXPECT_EQ(service.connect().request("[\"ping\"]"), kPing);

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators keep freed memory for their own checks.
  EXPECT_LT(resident_bytes(pid), before + 72 * kMiB);
  peers.clear();
  EXPECT_LT(resident_bytes_falling_below(pid, before + 8 * kMiB), before + 8 * kMiB)
      << "before " << before;
#endif
}

// 64 peers each hold an unfinished line of 900 KiB. Once a peer's write has returned, the
// service has read more than 512 KiB of it (the socket holds far less than the rest), so
// its buffer has taken 1 MiB: together they leave no room for another long line. A new
// peer's ping is answered all the same, within its connection's reserve.
TEST(Endpoint, APingIsAnsweredWhileUnfinishedLinesFillTheBudget) {
  RunningService service;
  ASSERT_TRUE(service.ready());
  const std::string unfinished(900 * kKiB, 'x');
  std::vector<IpcClient> holders;
  for (int i = 0; i < 64; ++i) {
    holders.push_back(service.connect());
    ASSERT_TRUE(holders.back().write(unfinished)) << "peer " << i;
  }
  IpcClient one_more = service.connect();
  (void)one_more.write(unfinished);  // fails once the service closes it
  EXPECT_TRUE(one_more.closed_by_peer(10s));
  EXPECT_TRUE(service.process().wait_for_line(kLineBudgetRefusal, 10s));

  EXPECT_EQ(service.connect().request(R"({"command":"ping"})"), kPing);
  ASSERT_TRUE(holders.front().write("\n"));  // the holders are served as before
  EXPECT_EQ(holders.front().read_line(), R"({"error":"expected value at line 1 column 1"})");
}

// 256 peers each send an entropy command on a path of nearly 1 MiB and never read the
// reply, which echoes the path. What they make the service hold stays within its bound,
// 256 reserves of 1 KiB and the 64 MiB budget: the peers beyond it are closed, and the
// service goes on. Once they have gone, so has the memory.
TEST(Endpoint, PeersLeavingLargeRepliesUnreadHoldNoMoreThanTheBoundAndNothingAfterThem) {
  RunningService service;
  ASSERT_TRUE(service.ready());
  const pid_t pid = service.process().pid();
  [[maybe_unused]] const std::size_t before = resident_bytes(pid);

  const std::string command =
      R"({"command":"entropy","path":"/)" + std::string(kMiB - 64, 'p') + "\"}\n";
  std::vector<IpcClient> peers;
  for (int i = 0; i < 256; ++i) {
    peers.push_back(service.connect());
    (void)peers.back().write(command);  // fails once the service closes it
  }
  EXPECT_TRUE(service.process().wait_for_line(kLineBudgetRefusal, 10s));
  EXPECT_EQ(service.connect().request(R"({"command":"ping"})"), kPing);

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  peers.clear();
  EXPECT_LT(resident_bytes_falling_below(pid, before + 8 * kMiB), before + 8 * kMiB)
      << "before " << before;
  // Read once all is over, the peak covers every reply made meanwhile, whenever it came.
  // An emulator's peak holds its translated code as well.
  if (!runs_under_emulator()) {
    EXPECT_LT(peak_resident_bytes(pid), before + 64 * kMiB + 256 * kKiB + 8 * kMiB)
        << "before " << before;
  }
#endif
}

TEST(Endpoint, SigtermEndsTheProcessWithoutAnotherLogLine) {
  RunningService service;
  ASSERT_TRUE(service.ready());
  ASSERT_TRUE(service.process().wait_for_line("waiting for commands", 10s));
  const std::size_t lines = service.process().lines().size();
  service.process().send_signal(SIGTERM);
  EXPECT_EQ(service.process().wait_exit(10s), -SIGTERM);
  EXPECT_EQ(service.process().lines().size(), lines);
}

}  // namespace
}  // namespace qmt::testing
