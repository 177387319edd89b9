// The listener and its connections in this process, over a real socket, with limits small
// enough to reach in a test: how many connections may be open, and how many bytes their
// lines and replies may hold together.
#include "ipc/listener.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/ipc_client.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace qmt::testing {
namespace {

using namespace std::chrono_literals;

// An invalid line is answered by its connection alone, so no dispatcher is needed.
const std::string kInvalidReply = R"({"error":"expected value at line 1 column 1"})";

// The reply text to each command, as a dispatcher would make it.
using Answering = std::function<std::string(const IPCCommand&)>;

class Listening {
 public:
  // Commands wait unanswered unless `answering` is given.
  explicit Listening(EndpointLimits limits, Answering answering = nullptr) {
    // The stand-in dispatcher shares the listener's one thread.
    auto [sender, receiver] = make_command_channel(ReceiverWait::Posted);
    receiver_.emplace(std::move(receiver));
    asio::co_spawn(context_, start_listener(path_, std::move(sender), limits),
                   [](const std::exception_ptr&, const Error&) {});
    if (answering) asio::co_spawn(context_, answer_all(*receiver_, answering), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  ~Listening() { stop(); }

  // A connection that the service has taken and served.
  IpcClient served() const {
    IpcClient client = connect();
    EXPECT_EQ(client.request("x"), kInvalidReply);
    return client;
  }

  IpcClient connect() const {
    // The socket exists once the listener has bound it.
    for (int attempt = 0; attempt < 1000; ++attempt) {
      IpcClient client(path_);
      if (client.connected()) return client;
      std::this_thread::sleep_for(5ms);
    }
    return IpcClient(path_);
  }

  // Ends the service side; the log may be read after this.
  const std::vector<std::string>& stop() {
    if (thread_.joinable()) {
      context_.stop();
      thread_.join();
    }
    return log_.lines();
  }

 private:
  static asio::awaitable<void> answer_all(CommandReceiver& receiver, Answering answering) {
    while (std::optional<CommandRequest> request = co_await receiver.receive()) {
      request->reply.send(Reply{answering(request->command), {}});
    }
  }

  TempDir dir_;
  std::string path_ = dir_.file("qmt.sock");
  LogCapture log_;
  asio::io_context context_{1};
  std::optional<CommandReceiver> receiver_;
  std::thread thread_;
};

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(Listener, ConnectionsBeyondTheLimitAreClosedAtOnceAndAdmittedAgainWhenOneEnds) {
  Listening service({.max_connections = 2, .peer_data_budget = kPeerDataBudget});
  IpcClient first = service.served();
  IpcClient second = service.served();

  IpcClient refused = service.connect();
  ASSERT_TRUE(refused.connected());  // the kernel accepts it; the service closes it
  EXPECT_TRUE(refused.closed_by_peer(5s));
  EXPECT_EQ(second.request("x"), kInvalidReply);  // those open are untouched

  // The service ends this one itself; its place is free soon after the peer sees the end.
  ASSERT_TRUE(first.write("\xff\n"));
  ASSERT_TRUE(first.closed_by_peer(5s));
  std::optional<std::string> reply;
  for (int attempt = 0; attempt < 100 && !reply; ++attempt) {
    IpcClient another = service.connect();
    reply = another.request("x");
  }
  EXPECT_EQ(reply, kInvalidReply);

  EXPECT_TRUE(
      contains(service.stop(), "WARN Rejected IPC connection: 2 connections are open already"));
}

// Which of two peers the service closes first; nullptr if it closes neither within 5 s.
IpcClient* first_closed(IpcClient& a, IpcClient& b) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (a.closed_by_peer(10ms)) return &a;
    if (b.closed_by_peer(10ms)) return &b;
  }
  return nullptr;
}

// Two peers each start a line longer than half the budget: whichever the service reads
// second is refused the room. Once the other's line is done, its buffer goes back, and a
// third peer's long line fits.
TEST(Listener, LineBuffersShareOneBudgetAndALongLinesBufferGoesBackAfterIt) {
  constexpr std::size_t kBudget = 100 * 1024;
  Listening service({.max_connections = 8, .peer_data_budget = kBudget});
  const std::string long_line(40 * 1024, 'x');  // takes a 64 KiB buffer

  IpcClient a = service.served();
  IpcClient b = service.served();
  ASSERT_TRUE(a.write(long_line));
  ASSERT_TRUE(b.write(long_line));
  IpcClient* refused = first_closed(a, b);
  ASSERT_NE(refused, nullptr);
  IpcClient& kept = refused == &a ? b : a;
  ASSERT_TRUE(kept.write("\n"));
  EXPECT_EQ(kept.read_line(5s), kInvalidReply);

  IpcClient third = service.served();
  EXPECT_EQ(third.request(long_line), kInvalidReply);
  EXPECT_EQ(kept.request(long_line), kInvalidReply);

  EXPECT_TRUE(contains(service.stop(),
                       "ERROR Socket read error: line buffers of all connections would pass "
                       "102400 bytes"));
}

// A file scan is answered with 1 MiB, more than the socket takes in, so that a peer who
// does not read leaves most of its reply with the service; a ping as the service would.
std::string big_or_ping(const IPCCommand& command) {
  if (std::holds_alternative<Ping>(command.value)) return kPing;
  return R"({"pad":")" + std::string(1024 * 1024, 'x') + R"("})";
}

const std::string kScan = R"({"command":"scan_file","path":"/big"})";

// One reply unread fills the budget: the next reply that would pass it ends its connection
// with the ERROR line, unwritten; a ping still fits in its connection's reserve, and once
// the first reply has been read, a large reply is served again.
TEST(Listener, AReplyThatCannotBeHeldEndsItsConnectionAndNoOther) {
  constexpr std::size_t kBudget = 1024 * 1024;
  Listening service({.max_connections = 8, .peer_data_budget = kBudget}, big_or_ping);
  IpcClient unread = service.served();
  ASSERT_TRUE(unread.write(kScan + "\n"));
  // Its reply and this ping's go back in one batch, in order: once the ping is answered,
  // the large reply is held.
  EXPECT_EQ(service.served().request(R"({"command":"ping"})"), kPing);

  IpcClient refused = service.served();
  ASSERT_TRUE(refused.write(kScan + "\n"));
  EXPECT_TRUE(refused.closed_by_peer(5s));
  EXPECT_EQ(service.served().request(R"({"command":"ping"})"), kPing);

  EXPECT_EQ(unread.read_line(5s), big_or_ping(IPCCommand{ScanFile{}}));
  EXPECT_EQ(unread.request(kScan), big_or_ping(IPCCommand{ScanFile{}}));
  EXPECT_EQ(service.served().request(kScan), big_or_ping(IPCCommand{ScanFile{}}));

  const std::vector<std::string>& log = service.stop();
  EXPECT_TRUE(contains(log, "ERROR Socket write error: replies of all connections would pass " +
                                std::to_string(kBudget) + " bytes"));
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& line) { return line.starts_with("ERROR"); }),
            1);
}

}  // namespace
}  // namespace qmt::testing
