// qmtctl as operators run it: the built client against the built service over a real
// socket, or against a peer scripted to misbehave where the service cannot be made to.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/running_service.hpp"
#include "scripted_peer.hpp"
#include "support/run_command.hpp"

namespace qmt::testing {
namespace {

// The service's exact ping reply, with its members in this order.
const std::string kPing = R"({"status":"ok","service":"qmt-compute"})";

// A run that does not end within 60 seconds fails the test and yields a default CommandResult, so
// the checks that follow fail rather than hang.
CommandResult qmtctl(const std::vector<std::string>& args, const std::string& input = {},
                     const std::vector<std::string>& env = {"QMT_SOCKET"}) {
  const auto result = run_command(QMT_CTL_BINARY, args, input, env, 60s);
  EXPECT_TRUE(result.has_value()) << "qmtctl did not end";
  return result.value_or(CommandResult{});
}

// Splits on line feeds. A trailing line feed adds no empty last element, and an empty text gives
// no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Parsing with exceptions off turns a reply that is not JSON into a discarded value. The result
// then names the reply, so a failing comparison shows what came back.
std::string target_of(const std::string& reply) {
  const auto value = nlohmann::json::parse(reply, nullptr, false);
  return value.is_object() && value.contains("target") ? value["target"].get<std::string>()
                                                       : "<no target in " + reply + ">";
}

class Qmtctl : public ::testing::Test {
 protected:
  // One service runs for the whole suite. If it never becomes ready, its output is printed with
  // the failure.
  static void SetUpTestSuite() {
    service_ = new RunningService();
    ASSERT_TRUE(service_->ready()) << service_->process().output();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  // Points the command at the suite's service by putting -s and its socket path before the other
  // arguments.
  static std::vector<std::string> at_service(std::vector<std::string> args) {
    args.insert(args.begin(), {"-s", service_->socket_path()});
    return args;
  }
  static RunningService* service_;
};
RunningService* Qmtctl::service_ = nullptr;

// Exit status 0 follows a success reply and 1 an error reply. Each reply is exactly one line on
// standard output, and standard error stays empty. The file "abab" has two byte values of equal
// count, so its entropy is exactly 1.0. The pid "0042" comes back as target "42". A send argument
// that is not JSON gets the service's parse error and status 1.
TEST_F(Qmtctl, ExitStatusFollowsTheReply) {
  const std::string sample = service_->dir().write("sample.bin", "abab");
  const std::string missing = service_->dir().file("missing");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string reply_part;  // found in the one reply line
  };
  const std::vector<Case> cases = {
      {{"ping"}, 0, kPing},
      {{"scan-file", sample}, 0, R"("success":true,"scan_type":"file")"},
      {{"scan-file", missing}, 1, R"("error":"file not found")"},
      {{"entropy", sample}, 0, R"("entropy":1.0)"},
      {{"entropy", missing}, 1, R"("error":"failed to read file")"},
      {{"scan-process", "0042"}, 0, R"("target":"42")"},
      {{"reload"}, 0, R"({"success":true,"message":"rules reloaded"})"},
      {{"send", R"(["ping"])"}, 0, kPing},
      {{"send", "ping"}, 1, R"({"error":"expected value at line 1 column 1"})"},
  };
  for (const Case& c : cases) {
    const CommandResult result = qmtctl(at_service(c.args));
    EXPECT_EQ(result.status, c.status) << c.args[0] << "\n" << result.err;
    const auto lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), 1u) << result.out;
    EXPECT_NE(lines[0].find(c.reply_part), std::string::npos) << lines[0];
    EXPECT_EQ(result.err, "");
  }
}

// The target in the reply must equal the path byte for byte. Four equal bytes have entropy 0.0.
TEST_F(Qmtctl, AnyPathGivenAsAnArgumentArrivesWhole) {
  // Quote, backslash, tab, line feed, a control character and non-ASCII text.
  const std::string name = "a \"b\" \\c\td\ne\x01 \xc3\xa9.bin";
  const std::string path = service_->dir().write(name, "aaaa");
  const CommandResult result = qmtctl(at_service({"scan-file", path}));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(target_of(result.out), path);
  EXPECT_NE(result.out.find(R"("entropy":0.0)"), std::string::npos) << result.out;
}

// The -s option wins over QMT_SOCKET. A wrong QMT_SOCKET alone means no connection, which is
// status 2.
TEST_F(Qmtctl, SocketComesFromTheOptionThenTheEnvironment) {
  const std::string right = "QMT_SOCKET=" + service_->socket_path();
  const std::string wrong = "QMT_SOCKET=" + service_->dir().file("nothing-here.sock");
  EXPECT_EQ(qmtctl({"ping"}, {}, {right}).status, 0);
  EXPECT_EQ(qmtctl(at_service({"ping"}), {}, {wrong}).status, 0);
  EXPECT_EQ(qmtctl({"ping"}, {}, {wrong}).status, 2);
}

// The pretty form uses two-space indentation and keeps the reply's member order, status before
// service.
TEST_F(Qmtctl, PrettyPrintingKeepsTheMembersInTheirOrder) {
  const CommandResult result = qmtctl(at_service({"--pretty", "ping"}));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "{\n  \"status\": \"ok\",\n  \"service\": \"qmt-compute\"\n}\n");
}

// Without a reply, the exit is always 2, standard output stays empty, and standard error holds
// exactly one line.
TEST_F(Qmtctl, NoReplyIsExitTwoWithOneLineOnStandardError) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"no socket there",
       {"-s", service_->dir().file("absent.sock"), "ping"},
       "qmtctl: cannot connect to " + service_->dir().file("absent.sock") +
           ": No such file or directory\n"},
      // Not UTF-8: the service ends the connection without a reply.
      {"connection ended", at_service({"send", "[\"p\xff\"]"}),
       "qmtctl: the connection ended before the reply came\n"},
  };
  for (const Case& c : cases) {
    const CommandResult result = qmtctl(c.args);
    EXPECT_EQ(result.status, 2) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(result.err, c.error_start) << c.name;
  }
}

// Usage errors exit 64 with one line on standard error starting "qmtctl: ". The cases cover no
// arguments, an unknown command, an extra argument and a missing path. They also cover a pid that
// is negative, past 32 bits or not a number, a send text with two lines, a timeout of zero or not
// a number, an empty socket, unknown options, and -j outside 1 to 16.
TEST(QmtctlUsage, ABadCommandLineIsExitSixtyFour) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"ping", "extra"},
      {"scan-file"},
      {"scan-process", "-1"},
      {"scan-process", "4294967296"},
      {"scan-process", "12abc"},
      {"send", "[\"ping\"]\n[\"ping\"]"},
      {"--timeout", "0", "ping"},
      {"--timeout", "soon", "ping"},
      {"-s", "", "ping"},
      {"--no-such-option", "ping"},
      {"-x", "ping"},
      {"-j", "0", "entropy", "-"},
      {"-j", "17", "entropy", "-"},
      {"-j", "four", "entropy", "-"},
  };
  for (const auto& args : cases) {
    const CommandResult result = qmtctl(args);
    EXPECT_EQ(result.status, 64) << ::testing::PrintToString(args);
    EXPECT_EQ(lines_of(result.err).size(), 1u) << result.err;
    EXPECT_TRUE(result.err.starts_with("qmtctl: ")) << result.err;
  }
  // Help is no error: it exits 0 and prints the usage on standard output.
  const CommandResult help = qmtctl({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: qmtctl")) << help.out;
}

// With "-", paths are read from standard input. Each run must give one reply per readable path, in
// input order, whatever -j is.
TEST_F(Qmtctl, PathsFromStandardInputGetOneReplyEachInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    char separator;
  };
  // Replies come in input order whatever connection each request went over.
  for (const Case& c : {Case{"lines", {}, '\n'}, Case{"NUL-separated", {"-0", "-j", "1"}, '\0'},
                        Case{"lines, 16 connections", {"-j", "16"}, '\n'}}) {
    // Only paths that should get a reply go here. The empty, non-UTF-8 and overlong entries are
    // added to the input alone.
    std::vector<std::string> sent;  // the paths that should come back, in order
    std::string input;
    for (int i = 0; i < 300; ++i) {
      // Every seventh file is missing; others have tabs, quotes and spaces in their names.
      const std::string path = service_->dir().file("in \"" + std::to_string(i) + "\"\t.txt");
      // Files for i = 0, 7, 14 and so on are never written, so their replies are errors. The file
      // is written under the last part of its path.
      if (i % 7 != 0) service_->dir().write(path.substr(path.rfind('/') + 1), "ab");
      sent.push_back(path);
      input += path + c.separator;
      // The empty entry gets no reply but still counts in the numbering. Entries i = 0 to 10 are
      // input paths 1 to 11, the empty one is 12, and so the non-UTF-8 entry after i = 20 is path
      // 23.
      if (i == 10) input += c.separator;                                     // empty: passed over
      if (i == 20) input += "/not\xff/utf-8" + std::string(1, c.separator);  // skipped
      // 70,000 bytes exceeds the 65,536-byte limit. Counting on from 23, entries i = 21 to 30 are
      // paths 24 to 33, which makes this entry path 34.
      if (i == 30) input += std::string(70000, 'a') + c.separator;           // skipped: too long
    }
    if (c.separator == '\0') {  // only NUL separation carries a line feed in a path
      sent.push_back(service_->dir().write("two\nlines", "ab"));
      // A final path with no separator is still read and answered.
      input += sent.back();  // the last one without a separator
    }

    std::vector<std::string> args = at_service(c.options);
    args.insert(args.end(), {"entropy", "-"});
    const CommandResult result = qmtctl(args, input);
    // Status 1 comes from the error replies for missing files and from the skipped entries.
    EXPECT_EQ(result.status, 1) << c.name;  // missing files and skipped paths
    const auto replies = lines_of(result.out);
    // There is one reply line per expected path, and the i-th reply's target is the i-th path
    // sent.
    ASSERT_EQ(replies.size(), sent.size()) << c.name << "\n" << result.err;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(target_of(replies[i]), sent[i]) << c.name;
    }
    EXPECT_EQ(result.err,
              "qmtctl: input path 23 skipped: not valid UTF-8\n"
              "qmtctl: input path 34 skipped: longer than 65536 bytes\n")
        << c.name;
  }
}

// A silent peer tests two limits. The wait ends after 0.5 seconds with status 2, and -j 3 opens
// exactly three connections. Over those three, 64 request lines go out before any reply, and no
// more, out of the 200 paths offered.
TEST(QmtctlAgainstAScriptedPeer, WaitsAreBoundedAndOnlySoManyRequestsAreOutstanding) {
  TempDir dir;
  const std::string socket = dir.file("peer.sock");
  std::string paths;
  for (int i = 0; i < 200; ++i) paths += "/srv/" + std::to_string(i) + "\n";

  {
    ScriptedPeer silent(socket, ScriptedPeer::Script::Silent);
    const CommandResult result =
        qmtctl({"-s", socket, "--timeout", "0.5", "-j", "3", "scan-file", "-"}, paths);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "qmtctl: no reply within 0.5 seconds\n");
    EXPECT_EQ(silent.connections(), 3u);
    EXPECT_EQ(silent.lines(), 64u);  // sent ahead of any reply over all three, and no more
  }
  // The peer leaves its socket file behind, so it is removed before the next peer binds the same
  // path.
  std::filesystem::remove(socket);
  {
    // The reply is one byte over the 16777216-byte limit and has no line feed. qmtctl must give up
    // with status 2 instead of printing it.
    ScriptedPeer overlong(socket, ScriptedPeer::Script::OverlongLine, 16 * 1024 * 1024 + 1);
    const CommandResult result = qmtctl({"-s", socket, "ping"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "qmtctl: the service sent a reply longer than 16777216 bytes\n");
  }
}

// Each bad reply is tried once plain and once with --pretty. Every time, the exit is 2, standard
// output stays empty, and only the error line is written.
TEST(QmtctlAgainstAScriptedPeer, AReplyThatIsNotJsonOrTooDeepIsNeverPrinted) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string answer;
    std::string error;
  };
  // A reply nested 128 levels deep or more is refused. The 100,000-level cases must also end with
  // this message, without the parser recursing that deep.
  const std::string deep_error = "qmtctl: the service's reply is nested 128 levels deep or more\n";
  const std::vector<Case> cases = {
      {"not JSON", R"({"status":ok})", "qmtctl: the service's reply is not JSON\n"},
      {"control characters", "\x1b[2J{\"status\":\"ok\x07\"}",
       "qmtctl: the service's reply is not JSON\n"},
      {"the reader's limit", std::string(128, '[') + std::string(128, ']'), deep_error},
      // 200 KB: the parser would recurse 100,000 levels deep.
      {"far too deep", std::string(100000, '[') + std::string(100000, ']'), deep_error},
      {"too deep and broken", "{\"a\":" + std::string(100000, '{'), deep_error},
  };
  int round = 0;
  for (const Case& c : cases) {
    for (const char* pretty : {"--timeout=30", "--pretty"}) {
      // Each round gets a fresh socket path, since a peer's socket file stays after it is
      // destroyed.
      const std::string socket = dir.file("peer" + std::to_string(round++) + ".sock");
      ScriptedPeer peer(socket, ScriptedPeer::Script::Answer, 0, c.answer);
      const CommandResult result = qmtctl({"-s", socket, pretty, "ping"});
      EXPECT_EQ(result.status, 2) << c.name << pretty;
      EXPECT_EQ(result.out, "") << c.name << pretty;
      EXPECT_EQ(result.err, c.error) << c.name << pretty;
    }
  }
  // One level less (the object and 126 arrays) is read; brackets in a string do not count.
  const std::string socket = dir.file("deepest.sock");
  // The object plus 126 arrays is 127 levels, one under the limit. The brackets inside the string
  // "[[[" are not counted.
  const std::string deepest = std::string(126, '[') + std::string(126, ']');
  ScriptedPeer peer(socket, ScriptedPeer::Script::Answer, 0,
                    "{\"a\":\"[[[\",\"b\":" + deepest + "}");
  const CommandResult result = qmtctl({"-s", socket, "ping"});
  // The reply is printed exactly as received, and the status is 1, not 2.
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(result.out, "{\"a\":\"[[[\",\"b\":" + deepest + "}\n");
}

}  // namespace
}  // namespace qmt::testing
