// The agent's view: command lines in, reply lines out, over the real socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "running_service.hpp"

namespace qmt::testing {
namespace {

// The one field whose value depends on timing.
std::string without_duration(const std::string& reply) {
  return std::regex_replace(reply, std::regex(R"("duration_ms":[0-9]+)"), R"("duration_ms":D)");
}

// A sparse file whose measure keeps the dispatcher busy for a while.
std::string make_large_file(const TempDir& dir) {
  const std::string path = dir.file("large.bin");
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  EXPECT_EQ(::ftruncate(fd, 1LL << 30), 0);
  ::close(fd);
  return path;
}

class Commands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new RunningService();
    ASSERT_TRUE(service_->ready()) << service_->process().output();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  static RunningService* service_;
};
RunningService* Commands::service_ = nullptr;

struct FramingCase {
  const char* name;
  std::vector<std::string> writes;
  std::vector<std::string> replies;
};

TEST_F(Commands, FramingOfLines) {
  const std::string eof_error = R"({"error":"EOF while parsing a value at line 1 column 0"})";
  const std::vector<FramingCase> cases = {
      {"line feed", {"{\"command\":\"ping\"}\n"}, {kPing}},
      {"carriage return and line feed", {"{\"command\":\"ping\"}\r\n"}, {kPing}},
      {"spaces and tabs around", {" \t {\"command\":\"ping\"} \t\n"}, {kPing}},
      {"no-break spaces around", {"\xc2\xa0[\"ping\"]\xe3\x80\x80\n"}, {kPing}},
      {"two lines in one write",
       {"[\"ping\"]\n{\"command\":\"scan_process\",\"pid\":7}\n"},
       {kPing, R"({"success":true,"scan_type":"process","target":"7","matches":[],)"
               R"("entropy":null,"duration_ms":D,"error":null})"}},
      {"a line split across writes", {"{\"comm", "and\":\"pi", "ng\"}\n"}, {kPing}},
      {"empty line", {"\n"}, {eof_error}},
      {"blank line", {" \t\r\n"}, {eof_error}},
      {"error then command",
       {"Ping\n[\"ping\"]\n"},
       {R"({"error":"expected value at line 1 column 1"})", kPing}},
  };
  for (const FramingCase& c : cases) {
    IpcClient client = service_->connect();
    ASSERT_TRUE(client.connected());
    for (const std::string& bytes : c.writes) ASSERT_TRUE(client.write(bytes));
    for (const std::string& expected : c.replies) {
      const auto reply = client.read_line();
      ASSERT_TRUE(reply.has_value()) << c.name;
      EXPECT_EQ(without_duration(*reply), expected) << c.name;
    }
  }
}

TEST_F(Commands, LastLineWithoutLineFeedIsAnsweredThenTheConnectionEnds) {
  IpcClient client = service_->connect();
  ASSERT_TRUE(client.write("[\"ping\"]\n{\"command\":\"ping\"}"));
  client.shutdown_write();
  EXPECT_EQ(client.read_line(), kPing);
  EXPECT_EQ(client.read_line(), kPing);
  EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(Commands, BytesThatAreNotUtf8EndTheConnectionWithoutReply) {
  IpcClient client = service_->connect();
  ASSERT_TRUE(client.write("[\"ping\"]\n{\"command\":\"p\xffing\"}\n[\"ping\"]\n"));
  EXPECT_EQ(client.read_line(), kPing);
  EXPECT_TRUE(client.closed_by_peer());
  EXPECT_TRUE(service_->process().wait_for_line(
      "Socket read error: stream did not contain valid UTF-8", 5s));
  EXPECT_EQ(service_->connect().request("[\"ping\"]"), kPing);
}

TEST_F(Commands, LineLengthIsBoundedAtOneMebibyte) {
  // Exactly the limit is still a line.
  std::string longest = "[\"ping\"]";
  longest.append(1024 * 1024 - longest.size(), ' ');
  IpcClient fits = service_->connect();
  EXPECT_EQ(fits.request(longest), kPing);

  IpcClient too_long = service_->connect();
  too_long.write(std::string(1024 * 1024 + 1, 'x'));
  EXPECT_TRUE(too_long.closed_by_peer());
  EXPECT_TRUE(
      service_->process().wait_for_line("Socket read error: line longer than 1048576 bytes", 5s));
  EXPECT_EQ(fits.request("[\"ping\"]"), kPing);  // nothing else is affected
}

TEST_F(Commands, ConcurrentConnectionsEachGetTheirOwnReplies) {
  std::vector<IpcClient> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(service_->connect());
  for (int round = 0; round < 20; ++round) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      ASSERT_TRUE(clients[i].write("[\"scan_process\"," + std::to_string(round * 100 + i) + "]\n"));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const auto reply = clients[i].read_line();
      ASSERT_TRUE(reply.has_value());
      EXPECT_NE(reply->find("\"target\":\"" + std::to_string(round * 100 + i) + "\""),
                std::string::npos)
          << *reply;
    }
  }
}

TEST_F(Commands, APeerLeavingMidCommandAffectsNobodyElse) {
  const std::string large = make_large_file(service_->dir());
  {
    IpcClient leaving = service_->connect();
    ASSERT_TRUE(leaving.write(R"({"command":"entropy","path":")" + large + "\"}\n"));
  }
  IpcClient staying = service_->connect();
  ASSERT_TRUE(staying.write("[\"ping\"]\n"));
  EXPECT_EQ(staying.read_line(60s), kPing);  // answered once the measure is done
  EXPECT_FALSE(service_->process().wait_exit(0ms).has_value());
}

TEST(CommandsWithoutScanner, ScansReportTheMissingRuleSetUntilAReloadFindsRules) {
  RunningService::Settings settings;
  settings.with_rule_file = false;
  RunningService service(settings);
  ASSERT_TRUE(service.ready()) << service.process().output();
  const std::string sample = service.dir().write("sample.bin", std::string("\x00\xff", 2));
  const std::string missing = service.dir().file("missing");

  const std::pair<std::string, std::string> before[] = {
      {"[\"scan_process\",42]",
       R"({"success":false,"scan_type":"process","target":"42","matches":[],"entropy":null,)"
       R"("duration_ms":D,"error":"YARA scanner not initialized"})"},
      {R"({"command":"scan_file","path":")" + sample + "\"}",
       R"({"success":false,"scan_type":"file","target":")" + sample +
           R"(","matches":[],"entropy":null,"duration_ms":D,"error":"YARA scanner not initialized"})"},
      {R"({"path":")" + sample + R"(","command":"entropy"})",
       R"({"success":true,"scan_type":"entropy","target":")" + sample +
           R"(","matches":[],"entropy":1.0,"duration_ms":D,"error":null})"},
      {R"(["entropy",")" + missing + "\"]",
       R"({"success":false,"scan_type":"entropy","target":")" + missing +
           R"(","matches":[],"entropy":null,"duration_ms":D,"error":"failed to read file"})"},
      {"{\"command\":\"reload_rules\"}", R"({"success":false,"error":"no YARA rule files found"})"},
  };
  IpcClient client = service.connect();
  for (const auto& [line, expected] : before) {
    const auto reply = client.request(line);
    ASSERT_TRUE(reply.has_value()) << line;
    EXPECT_EQ(without_duration(*reply), expected);
  }

  service.dir().write("rules/new.yara", "");
  EXPECT_EQ(client.request("[\"reload_rules\"]"), R"({"success":true,"message":"rules reloaded"})");
  EXPECT_EQ(without_duration(*client.request(R"(["scan_file",")" + sample + "\"]")),
            R"({"success":true,"scan_type":"file","target":")" + sample +
                R"(","matches":[],"entropy":1.0,"duration_ms":D,"error":null})");

  // A failed reload keeps the rule set in use.
  std::filesystem::remove(service.dir().file("rules/new.yara"));
  EXPECT_EQ(client.request("[\"reload_rules\"]"),
            R"({"success":false,"error":"no YARA rule files found"})");
  EXPECT_EQ(without_duration(*client.request(R"(["scan_file",")" + missing + "\"]")),
            R"({"success":false,"scan_type":"file","target":")" + missing +
                R"(","matches":[],"entropy":null,"duration_ms":D,"error":"file not found"})");
}

TEST(Shutdown, AnswersTheRequesterDropsQueuedRequestsAndExitsZero) {
  RunningService service;
  ASSERT_TRUE(service.ready()) << service.process().output();
  const std::string large = make_large_file(service.dir());

  IpcClient busy = service.connect();
  IpcClient stopper = service.connect();
  IpcClient queued = service.connect();
  ASSERT_TRUE(busy.write(R"(["entropy",")" + large + "\"]\n"));
  // No event marks a command as taken; the measure of the large file lasts far longer
  // than these pauses, which only put the next two requests behind it in order.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(stopper.write("{\"command\":\"shutdown\"}\n"));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(queued.write("[\"ping\"]\n"));

  const auto measured = busy.read_line(60s);
  ASSERT_TRUE(measured.has_value());
  EXPECT_NE(measured->find("\"entropy\":0.0"), std::string::npos) << *measured;
  EXPECT_EQ(stopper.read_line(), R"({"status":"shutting_down"})");
  EXPECT_EQ(queued.read_line(), std::nullopt);

  const auto status = service.process().wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  const std::string& log = service.process().output();
  const auto received = log.find("INFO ThreadId(01) Shutdown command received\n");
  const auto stopped = log.find("INFO ThreadId(01) QMT Compute Sidecar stopped\n");
  ASSERT_NE(received, std::string::npos) << log;
  EXPECT_GT(stopped, received);
  EXPECT_TRUE(std::filesystem::exists(service.socket_path()));  // left for the next start
}

}  // namespace
}  // namespace qmt::testing
