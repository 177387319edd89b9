#include "nats/protocol.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

namespace qmt::nats {
namespace {

std::vector<ServerOp> feed(InboundParser& parser, std::string_view bytes) {
  char* room = parser.prepare(bytes.size());
  std::memcpy(room, bytes.data(), bytes.size());
  parser.commit(bytes.size());
  std::vector<ServerOp> ops;
  while (auto op = parser.next()) ops.push_back(std::move(*op));
  return ops;
}

TEST(InboundParser, SplitsOperationsAcrossReads) {
  InboundParser parser;
  EXPECT_TRUE(feed(parser, "INFO {\"max_payload\":").empty());
  auto ops = feed(parser, "512}\r\nPI");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].kind, OpKind::Info);
  EXPECT_EQ(ops[0].argument, "{\"max_payload\":512}");
  ops = feed(parser, "NG\r\npong\r\n+OK\r\n-ERR 'Authorization Violation'\r\n");
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops[0].kind, OpKind::Ping);
  EXPECT_EQ(ops[1].kind, OpKind::Pong);
  EXPECT_EQ(ops[2].kind, OpKind::Ok);
  EXPECT_EQ(ops[3].kind, OpKind::Err);
  EXPECT_EQ(ops[3].argument, "Authorization Violation");
}

TEST(InboundParser, SkipsMessageDeliveriesWhole) {
  InboundParser parser;
  // A payload that looks like protocol lines must not be read as such.
  auto ops = feed(parser, "MSG a.b 1 12\r\nPING\r\nPING\r\n\r\nHMSG a 1 2 4\r\nab");
  EXPECT_TRUE(ops.empty());
  ops = feed(parser, "cd\r\nPONG\r\n");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].kind, OpKind::Pong);
  EXPECT_FALSE(parser.broken());
}

TEST(InboundParser, RefusesEndlessLinesAndBadDeliveries) {
  InboundParser endless;
  feed(endless, std::string(kMaxLineLength + 1, 'x'));
  EXPECT_TRUE(endless.broken());

  InboundParser bad;
  feed(bad, "MSG a 1 lots\r\n");
  EXPECT_TRUE(bad.broken());
}

TEST(ServerInfo, ReadsTheFieldsTheClientFollows) {
  const auto info =
      parse_info(R"({"server_id":"X","max_payload":2048,"tls_required":true,"ldm":true,)"
                 R"("connect_urls":["10.0.0.1:4222","[::1]:4223"],"nested":{"a":[1,{"b":null}]}})");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->max_payload, 2048u);
  EXPECT_TRUE(info->tls_required);
  EXPECT_TRUE(info->lame_duck);
  EXPECT_EQ(info->connect_urls, (std::vector<std::string>{"10.0.0.1:4222", "[::1]:4223"}));

  const auto defaults = parse_info("{}");
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->max_payload, kDefaultMaxPayload);
  EXPECT_FALSE(defaults->tls_required);

  EXPECT_FALSE(parse_info("{\"max_payload\":").has_value());
  EXPECT_FALSE(parse_info("[]").has_value());
}

TEST(ConnectCommand, CarriesCredentialsFromTheAddress) {
  const auto body = [](const std::string& command) {
    EXPECT_EQ(command.substr(0, 8), "CONNECT ");
    EXPECT_EQ(command.substr(command.size() - 2), "\r\n");
    return nlohmann::json::parse(command.substr(8, command.size() - 10));
  };
  const auto object = body(connect_command(parse_server("nats://al\"ice:pa\\ss@h").value(), false));
  EXPECT_EQ(object.at("user"), "al\"ice");
  EXPECT_EQ(object.at("pass"), "pa\\ss");
  EXPECT_EQ(object.at("verbose"), false);
  EXPECT_EQ(object.at("pedantic"), false);
  EXPECT_EQ(object.at("headers"), false);
  EXPECT_EQ(object.at("no_responders"), false);
  EXPECT_EQ(object.at("protocol"), 1);
  EXPECT_EQ(object.count("auth_token"), 0u);

  const auto token = body(connect_command(parse_server("tok@h").value(), true));
  EXPECT_EQ(token.at("auth_token"), "tok");
  EXPECT_EQ(token.at("tls_required"), true);
  EXPECT_EQ(token.count("user"), 0u);

  const std::string anonymous = connect_command(parse_server("h").value(), false);
  EXPECT_EQ(anonymous.find("user"), std::string::npos);
  EXPECT_EQ(anonymous.find("auth_token"), std::string::npos);
}

TEST(Publish, FramesAndSubjectChecks) {
  std::string frame;
  append_pub(frame, "agent.a.b", std::string_view("x\r\ny\0", 5));
  EXPECT_EQ(frame, std::string("PUB agent.a.b 5\r\nx\r\ny\0\r\n", 24));
  EXPECT_EQ(pub_frame_size("agent.a.b", std::string_view("x\r\ny\0", 5)), frame.size());

  EXPECT_TRUE(check_subject("agent.with.more.dots.sorvek.yara_scan_result").ok());
  EXPECT_TRUE(check_subject("agent.\xc3\xa9t\xc3\xa9").ok());
  const std::string bad_subjects[] = {"", "a b", "a\tb", "a\r\nPUB x 1", {"a\0b", 3}, "a\x7f"};
  for (const auto& bad : bad_subjects) {
    SCOPED_TRACE(bad);
    const Status status = check_subject(bad);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().rfind("invalid subject: ", 0), 0u);
  }
}

}  // namespace
}  // namespace qmt::nats
