// The agent's view: command lines in, reply lines out, over the real socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "running_service.hpp"

namespace qmt::testing {
namespace {

// The one field whose value depends on timing.
std::string without_duration(const std::string& reply) {
  // Replies are compared against expected text that holds a literal D in this place.
  return std::regex_replace(reply, std::regex(R"("duration_ms":[0-9]+)"), R"("duration_ms":D)");
}

// A file whose measure keeps the dispatcher busy for a while: written data, since holes
// are counted without being read. Every byte value occurs equally often, in blocks that
// never repeat one byte, so its entropy is exactly 8.0.
std::string make_large_file(const TempDir& dir) {
  // 167 is odd, so i * 167 % 256 runs through all 256 byte values in every 256 bytes, and
  // neighbours always differ. Each 1 MiB piece holds 4096 such cycles; 128 pieces make 128 MiB.
  constexpr std::size_t kPiece = 1 << 20;
  constexpr int kPieces = 128;
  std::string piece(kPiece, '\0');
  for (std::size_t i = 0; i < kPiece; ++i) piece[i] = static_cast<char>(i * 167 % 256);
  const std::string path = dir.file("large.bin");
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < kPieces; ++i) out.write(piece.data(), kPiece);
  EXPECT_TRUE(out.good());
  return path;
}

// The path is inserted unescaped, so it must need no JSON escaping.
std::string entropy_request(const std::string& path) { return R"(["entropy",")" + path + "\"]"; }

// Bytes the process has read through system calls so far (its "rchar").
std::uint64_t bytes_read_by(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  std::uint64_t value = 0;
  // The file holds "key: value" lines, so each key is read with its colon; rchar counts bytes
  // returned by read calls, whether or not they came from disk.
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  // An unreadable file, or one without rchar, records a failure and yields 0.
  ADD_FAILURE() << "no rchar in /proc/" << pid << "/io";
  return 0;
}

// The reply's duration_ms.
std::uint64_t duration_of(const std::string& reply) {
  std::smatch match;
  // Without a duration the result is 0; the shutdown test raises it to 1 before dividing.
  if (!std::regex_search(reply, match, std::regex(R"("duration_ms":([0-9]+))"))) return 0;
  return std::stoull(match[1]);
}

class Commands : public ::testing::Test {
 protected:
  // One service serves every Commands test in turn, so a test that stopped or wedged it would fail
  // the tests after it.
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
  // An empty or blank line is not skipped: it goes to the JSON parser and draws this error.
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
  // Each case gets its own connection, so bytes left over from one case cannot reach the next.
  for (const FramingCase& c : cases) {
    IpcClient client = service_->connect();
    ASSERT_TRUE(client.connected());
    // All writes go out before any reply is read, which lets the service join a line split across
    // writes.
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
  // Half-closing gives the service end of file with an unterminated line still buffered; it
  // answers that line, then closes.
  client.shutdown_write();
  EXPECT_EQ(client.read_line(), kPing);
  EXPECT_EQ(client.read_line(), kPing);
  EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(Commands, BytesThatAreNotUtf8EndTheConnectionWithoutReply) {
  IpcClient client = service_->connect();
  // The second line holds a byte that is not UTF-8: the first line is answered, the third never
  // is, and only this connection ends.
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
  // Spaces pad the text to exactly 1024 * 1024 bytes; trailing blanks are ignored, as the framing
  // cases show.
  longest.append(1024 * 1024 - longest.size(), ' ');
  IpcClient fits = service_->connect();
  EXPECT_EQ(fits.request(longest), kPing);

  IpcClient too_long = service_->connect();
  // One byte over the limit with no line feed: the service ends the connection without waiting for
  // the line to finish.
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
      // Ids are round * 100 + i, unique across the test: round 3 on client 5 sends 305, so a reply
      // on the wrong connection shows.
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
    // The client sends a 128 MiB measure and disconnects at the end of this scope without reading
    // the reply.
    ASSERT_TRUE(leaving.write(R"({"command":"entropy","path":")" + large + "\"}\n"));
  }
  IpcClient staying = service_->connect();
  ASSERT_TRUE(staying.write("[\"ping\"]\n"));
  EXPECT_EQ(staying.read_line(60s), kPing);  // answered once the measure is done
  EXPECT_FALSE(service_->process().wait_exit(0ms).has_value());
}

TEST_F(Commands, AVastSparseFileIsMeasuredWithoutReadingItsHoles) {
  // A 64 GiB file with 1 MiB of 0xff bytes written at its middle; ftruncate extends it to full
  // size, leaving the rest as holes that read as zero.
  constexpr std::uint64_t kSize = 64ULL << 30;
  constexpr std::uint64_t kData = 1 << 20;
  const std::string path = service_->dir().file("sparse.bin");
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::string data(kData, '\xff');
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), kSize / 2), static_cast<ssize_t>(kData));
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
  struct stat status {};
  ASSERT_EQ(::fstat(fd, &status), 0);
  ::close(fd);
  // st_blocks counts 512-byte units; more than twice the data allocated means the holes were
  // filled, and the test could show nothing.
  if (static_cast<std::uint64_t>(status.st_blocks) * 512 > 2 * kData) {
    std::filesystem::remove(path);
    GTEST_SKIP() << "the temporary folder's file system does not keep holes";
  }

  const double n = static_cast<double>(kSize);
  // Two byte values: p_ff = 2^20 / 2^36 = 2^-16 and p_zero = 1 - 2^-16, so expected = -p_zero *
  // log2(p_zero) - p_ff * log2(p_ff), about 0.000266.
  const double p_zero = static_cast<double>(kSize - kData) / n;
  const double p_ff = static_cast<double>(kData) / n;
  double expected = 0.0;
  expected = expected - p_zero * std::log2(p_zero);
  expected = expected - p_ff * std::log2(p_ff);

  const std::uint64_t read_before = bytes_read_by(service_->process().pid());
  const auto reply = service_->connect().request(entropy_request(path));
  std::filesystem::remove(path);
  ASSERT_TRUE(reply.has_value());
  // Reading the whole file would add 64 GiB to rchar; under 64 MiB shows the holes were skipped.
  EXPECT_LT(bytes_read_by(service_->process().pid()) - read_before, 64 * kData)
      << "the holes were read";
  std::smatch entropy;
  ASSERT_TRUE(std::regex_search(*reply, entropy, std::regex(R"("entropy":([^,]+),)"))) << *reply;
  // Exact equality: the service must compute the same double and print it in a form that reads
  // back to it.
  EXPECT_EQ(std::strtod(entropy[1].str().c_str(), nullptr), expected);  // shortest exact form
  // The entropy member is replaced by E so the rest of the reply is checked verbatim.
  EXPECT_EQ(std::regex_replace(without_duration(*reply), std::regex(R"("entropy":[^,]+)"), "E"),
            R"({"success":true,"scan_type":"entropy","target":")" + path +
                R"(","matches":[],E,"duration_ms":D,"error":null})");
}

TEST(CommandsWithoutScanner, ScansReportTheMissingRuleSetUntilAReloadFindsRules) {
  RunningService::Settings settings;
  settings.with_rule_file = false;
  RunningService service(settings);
  ASSERT_TRUE(service.ready()) << service.process().output();
  // Two bytes of different values give an entropy of exactly 1.0, as the replies below expect.
  const std::string sample = service.dir().write("sample.bin", std::string("\x00\xff", 2));
  const std::string missing = service.dir().file("missing");

  // Without rules both scans fail while entropy needs no scanner; object members may come in
  // either order, and a missing path makes entropy fail with its own error.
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

  // An empty file under rules/ is enough for the reload to succeed; the scan then runs and reports
  // no matches.
  service.dir().write("rules/new.yara", "");
  EXPECT_EQ(client.request("[\"reload_rules\"]"), R"({"success":true,"message":"rules reloaded"})");
  EXPECT_EQ(without_duration(*client.request(R"(["scan_file",")" + sample + "\"]")),
            R"({"success":true,"scan_type":"file","target":")" + sample +
                R"(","matches":[],"entropy":1.0,"duration_ms":D,"error":null})");

  // A failed reload keeps the rule set in use.
  std::filesystem::remove(service.dir().file("rules/new.yara"));
  EXPECT_EQ(client.request("[\"reload_rules\"]"),
            R"({"success":false,"error":"no YARA rule files found"})");
  // The error is "file not found" rather than "YARA scanner not initialized", which shows the
  // scanner from the earlier reload is still in use.
  EXPECT_EQ(without_duration(*client.request(R"(["scan_file",")" + missing + "\"]")),
            R"({"success":false,"scan_type":"file","target":")" + missing +
                R"(","matches":[],"entropy":null,"duration_ms":D,"error":"file not found"})");
}

TEST(Shutdown, AnswersTheRequesterDropsQueuedRequestsAndExitsZero) {
  RunningService service;
  ASSERT_TRUE(service.ready()) << service.process().output();
  const std::string large = make_large_file(service.dir());

  // Enough measures ahead of the shutdown to keep the dispatcher busy for about a second,
  // however fast this build counts.
  const auto first = service.connect().request(entropy_request(large));
  ASSERT_TRUE(first.has_value());
  // At least 1 ms, so the division below cannot be by zero. 40 ms gives 25, clamped to 24; 2000 ms
  // gives 0, raised to 1.
  const std::uint64_t each_ms = std::max<std::uint64_t>(duration_of(*first), 1);
  const std::size_t measures = std::clamp<std::uint64_t>(1000 / each_ms, 1, 24);

  std::vector<IpcClient> busy;
  for (std::size_t i = 0; i < measures; ++i) busy.push_back(service.connect());
  IpcClient stopper = service.connect();
  IpcClient queued = service.connect();
  for (IpcClient& client : busy) ASSERT_TRUE(client.write(entropy_request(large) + "\n"));
  // No event marks a command as taken; the measures last far longer than these pauses,
  // which only put the next two requests behind them in order.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(stopper.write("{\"command\":\"shutdown\"}\n"));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(queued.write("[\"ping\"]\n"));

  for (IpcClient& client : busy) {
    const auto measured = client.read_line(60s);
    ASSERT_TRUE(measured.has_value());
    // Every measure sent before the shutdown still completes; the large file's entropy is 8.0.
    EXPECT_NE(measured->find("\"entropy\":8.0"), std::string::npos) << *measured;
  }
  EXPECT_EQ(stopper.read_line(), R"({"status":"shutting_down"})");
  // The ping queued behind the shutdown gets no reply at all.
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
