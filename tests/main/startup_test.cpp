// Runs the built service and checks what an operator sees at start-up and at the stop.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/version.hpp"
#include "support/child_process.hpp"
#include "support/exec_program.hpp"
#include "support/ipc_client.hpp"
#include "support/temp_dir.hpp"

namespace qmt {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempDir;

// The timestamp and thread number vary; the rest of each line is exact.
std::string without_prefix(const std::string& line) {
  const auto start = line.find(") ");
  return start == std::string::npos ? line : line.substr(start + 2);
}

// The stop follows the listener's end, not a shutdown command: a failure, exit status 1.
TEST(Startup, LogsStartAndConfigurationThenStopsInOrderWhenTheSocketCannotBeBound) {
  const std::string missing_dir = "/nonexistent-qmt-dir/sock";
  ChildProcess service(QMT_BINARY,
                       {missing_dir, "nats://user:hunter2@127.0.0.1:1", "agent-7", "/nonexistent"},
                       {"NO_COLOR=1"});
  const auto status = service.wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << service.output();
  EXPECT_EQ(*status, 1);

  const auto lines = service.lines();
  ASSERT_GE(lines.size(), 3u) << service.output();
  EXPECT_NE(lines[0].find("Z  INFO ThreadId(01) "), std::string::npos) << lines[0];
  EXPECT_EQ(without_prefix(lines[0]), "QMT Compute Sidecar starting");
  EXPECT_EQ(without_prefix(lines[1]),
            "Configuration loaded pipe=" + missing_dir +
                " nats=nats://user:***@127.0.0.1:1 agent_id=agent-7 rules_dir=/nonexistent");
  EXPECT_EQ(without_prefix(lines.back()), "QMT Compute Sidecar stopped");
  for (const char* expected :
       {"  WARN ThreadId(01) YARA scanner initialization failed: rules directory does not "
        "exist: /nonexistent — scanning disabled\n",
        "  INFO ThreadId(01) QMT Compute Sidecar ready — waiting for commands\n",
        ") IPC listener error: No such file or directory (os error 2)\n"}) {
    EXPECT_NE(service.output().find(expected), std::string::npos) << expected;
  }
  EXPECT_EQ(service.output().find("hunter2"), std::string::npos);
}

TEST(Startup, NoSecretOfTheNatsAddressReachesTheLog) {
  const struct {
    std::string address;
    std::string shown;
    std::string secret;
  } cases[] = {
      {"nats://u:s3cr3t/pw@127.0.0.1:1", "nats://u:***@127.0.0.1:1", "s3cr3t"},
      {"nats://t0k?e#n@127.0.0.1:1", "nats://***@127.0.0.1:1", "t0k"},
      {"nats://u:hunt,er2@127.0.0.1:1", "nats://***,***@127.0.0.1:1", "hunt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    ChildProcess service(QMT_BINARY, {"/nonexistent-qmt-dir/sock", c.address}, {"NO_COLOR=1"});
    ASSERT_TRUE(service.wait_exit(20s).has_value()) << service.output();
    const auto lines = service.lines();
    ASSERT_GE(lines.size(), 2u) << service.output();
    EXPECT_NE(lines[1].find(" nats=" + c.shown + " "), std::string::npos) << lines[1];
    EXPECT_EQ(service.output().find(c.secret), std::string::npos) << service.output();
  }
}

TEST(Startup, ColourCodesFollowNoColor) {
  for (const char* setting : {"NO_COLOR", "NO_COLOR=", "NO_COLOR=1"}) {
    ChildProcess service(QMT_BINARY, {"/nonexistent-qmt-dir/sock", "nats://127.0.0.1:1"},
                         {setting});
    ASSERT_TRUE(service.wait_exit(20s).has_value());
    const bool coloured = service.output().find("\x1b[") != std::string::npos;
    EXPECT_EQ(coloured, std::string(setting) != "NO_COLOR=1") << setting;
  }
}

// Exactly these first arguments are options; anything else, such as "--help/x", is the
// socket path and starts the service.
TEST(Startup, HelpAndVersionAreTheOnlyOptions) {
  const std::string version = "qmt-compute " + std::string(kVersion) + "\n";
  for (const char* option : {"-h", "--help", "-V", "--version"}) {
    ChildProcess process(QMT_BINARY, {option, "/nonexistent-qmt-dir/sock"}, {"NO_COLOR=1"});
    EXPECT_EQ(process.wait_exit(10s), 0) << option;
    const bool help = option[1] == 'h' || option[2] == 'h';
    if (help) {
      EXPECT_EQ(
          process.output().rfind("Usage: qmt-compute [SOCKET [NATS [AGENT_ID [RULES_DIR]]]]\n", 0),
          0u)
          << process.output();
    } else {
      EXPECT_EQ(process.output(), version);
    }
  }
  for (const char* setting : {"--help/x", "-V/x", "--HELP/x"}) {
    ChildProcess service(QMT_BINARY, {setting, "nats://127.0.0.1:1"}, {"NO_COLOR=1"});
    EXPECT_EQ(service.wait_exit(20s), 1) << setting;
    EXPECT_NE(service.output().find("Configuration loaded pipe=" + std::string(setting) + " "),
              std::string::npos)
        << service.output();
  }
}

std::string command_line_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Once the service listens, the process list shows the address with its secret masked, in
// the argument's own bytes; a masked form longer than the argument becomes asterisks.
TEST(Startup, TheProcessListShowsNoSecretOfTheNatsAddress) {
  if (testing::runs_under_emulator()) GTEST_SKIP() << "/proc shows the emulator's own arguments";
  const struct {
    std::string address;
    std::string shown;  // the argument's bytes as /proc/PID/cmdline gives them
  } cases[] = {
      {"nats://user:hunter2@127.0.0.1:1",
       std::string("nats://user:***@127.0.0.1:1") + '\0' + '\0' + '\0' + '\0'},
      {"nats://s3cr3t-t0ken@127.0.0.1:1", "nats://***@127.0.0.1:1" + std::string(9, '\0')},
      {"nats://u:p@127.0.0.1:1", std::string(22, '*')},
      {"nats://127.0.0.1:1", "nats://127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    TempDir dir;
    const std::string socket = dir.file("qmt.sock");
    ChildProcess service(QMT_BINARY, {socket, c.address, "agent", dir.file("rules")},
                         {"NO_COLOR=1"});
    ASSERT_TRUE(service.wait_for_line("Unix socket listening at", 20s)) << service.output();
    const std::string expected = std::string(QMT_BINARY) + '\0' + socket + '\0' + c.shown + '\0' +
                                 "agent" + '\0' + dir.file("rules") + '\0';
    EXPECT_EQ(command_line_of(service.pid()), expected);
    EXPECT_EQ(testing::IpcClient(socket).request("[\"shutdown\"]"),
              R"({"status":"shutting_down"})");
    EXPECT_EQ(service.wait_exit(10s), 0);
  }
}

// Where standard output is the stream JOURNAL_STREAM names, each line starts with its
// syslog priority; naming any other file changes nothing. The shell names its own
// standard output, the pipe the test reads, before it becomes the service.
TEST(Startup, LinesCarryTheirPriorityOnlyWhereStandardOutputIsTheJournal) {
  const std::string own_stream =
      R"(JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) exec "$0" "$@")";
  const std::string other_stream = R"(JOURNAL_STREAM=$(stat -L -c %d:%i /) exec "$0" "$@")";
  for (const std::string& script : {own_stream, other_stream}) {
    const bool journal = script == own_stream;
    SCOPED_TRACE(journal ? "the journal" : "another file");
    // The script execs the service as "$0" "$@", under its emulator where it needs one.
    std::vector<std::string> args{"-c", script};
    for (const std::string& word : testing::command_for(QMT_BINARY)) args.push_back(word);
    for (const char* word :
         {"/nonexistent-qmt-dir/sock", "nats://127.0.0.1:1", "agent", "/nonexistent"})
      args.emplace_back(word);
    ChildProcess service("/bin/sh", args, {"NO_COLOR=1"});
    ASSERT_EQ(service.wait_exit(20s), 1) << service.output();
    const auto lines = service.lines();
    ASSERT_GE(lines.size(), 5u) << service.output();
    int errors = 0;
    int warnings = 0;
    for (const std::string& line : lines) {
      const std::string prefix = line.substr(0, 3);
      const bool error = line.find(" ERROR ThreadId(") != std::string::npos;
      const bool warning = line.find("  WARN ThreadId(") != std::string::npos;
      errors += error ? 1 : 0;
      warnings += warning ? 1 : 0;
      if (!journal) {
        EXPECT_EQ(line.find('<'), std::string::npos) << line;
      } else {
        EXPECT_EQ(prefix, error ? "<3>" : warning ? "<4>" : "<6>") << line;
        EXPECT_EQ(line.find(" ThreadId("), 3 + 27 + 6) << line;  // the rest is unchanged
      }
    }
    EXPECT_GE(errors, 1);
    EXPECT_GE(warnings, 2);
  }
}

}  // namespace
}  // namespace qmt
