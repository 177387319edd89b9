// The reply texts other than scan results: templates filled with escaped text, fixed texts.
#include "ipc/reply.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "ipc/command.hpp"

namespace qmt {
namespace {

TEST(ErrorReply, EscapesTheErrorTextAndNothingElse) {
  EXPECT_EQ(error_reply(R"(invalid type: string "42", expected u32)"),
            R"({"error":"invalid type: string \"42\", expected u32"})");
  EXPECT_EQ(error_reply("EOF while parsing a value at line 1 column 0"),
            R"({"error":"EOF while parsing a value at line 1 column 0"})");
  EXPECT_EQ(error_reply(std::string("a\\b\nc\x01\x7f/", 8)), R"({"error":"a\\b\nc\u0001)"
                                                             "\x7f"
                                                             R"(/"})");
}

TEST(ReloadFailureReply, EscapesTheFailureText) {
  EXPECT_EQ(reload_failure_reply("No rule files (.yar, .yara) found in \"/etc/r\\x\""),
            R"({"success":false,"error":"No rule files (.yar, .yara) found in \"/etc/r\\x\""})");
}

// Each reply must be one JSON object on one line whose member holds the inserted text, also
// when the text is the agent's own input coming back inside an error.
TEST(Replies, ParseAsJsonAndCarryTheTextUnchanged) {
  const std::string lines[] = {
      R"({"command":"scan_process","pid":"42"})",
      R"({"command":"Pi\"n\\g\u0001\n\u2028"})",
      R"({"command":"scan_file","path":"\u0000\t"} x)",
      "",
  };
  for (const std::string& line : lines) {
    const auto command = IPCCommand::from_json(line);
    ASSERT_FALSE(command.ok()) << line;
    const std::string reply = error_reply(command.error());
    EXPECT_EQ(reply.find('\n'), std::string::npos) << reply;
    ASSERT_TRUE(nlohmann::json::accept(reply)) << reply;
    EXPECT_EQ(nlohmann::json::parse(reply).at("error").get<std::string>(), command.error());
  }
  const auto failure = nlohmann::json::parse(reload_failure_reply("bad \"dir\"\n"));
  EXPECT_EQ(failure.at("success"), false);
  EXPECT_EQ(failure.at("error").get<std::string>(), "bad \"dir\"\n");
}

}  // namespace
}  // namespace qmt
