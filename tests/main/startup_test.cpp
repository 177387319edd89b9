// Runs the built service and checks what an operator sees at start-up and at the stop.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/child_process.hpp"

namespace qmt {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

// The timestamp and thread number vary; the rest of each line is exact.
std::string without_prefix(const std::string& line) {
  const auto start = line.find(") ");
  return start == std::string::npos ? line : line.substr(start + 2);
}

TEST(Startup, LogsStartAndConfigurationThenStopsInOrderWhenTheSocketCannotBeBound) {
  const std::string missing_dir = "/nonexistent-qmt-dir/sock";
  ChildProcess service(QMT_BINARY,
                       {missing_dir, "nats://user:hunter2@127.0.0.1:1", "agent-7", "/nonexistent"},
                       {"NO_COLOR=1"});
  const auto status = service.wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << service.output();
  EXPECT_EQ(*status, 0);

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

}  // namespace
}  // namespace qmt
