/*
 * Checks the client's protocol helpers against exact bytes: the inbound parser, the server-info
 * reader and merge, the CONNECT builder, and PUB framing with its subject checks. The parser takes
 * bytes only through prepare, a copy into the returned space and commit, after which next is
 * drained until it yields nothing. The feed helper does exactly that, so a test can split one
 * server stream over several reads. connect_command reads an address made by parse_server.
 */
#include "nats/protocol.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

namespace qmt::nats {
namespace {

// Operations left incomplete by an earlier feed on the same parser come out of a later call, so
// results depend on the order of feeds.
std::vector<ServerOp> feed(InboundParser& parser, std::string_view bytes) {
  char* room = parser.prepare(bytes.size());
  std::memcpy(room, bytes.data(), bytes.size());
  parser.commit(bytes.size());
  std::vector<ServerOp> ops;
  while (auto op = parser.next()) ops.push_back(std::move(*op));
  return ops;
}

// An INFO line cut mid-JSON yields nothing until its CRLF arrives, and the trailing 'PI' is held
// until 'NG' joins it. Lowercase 'pong' still reads as Pong, and the Err argument arrives without
// its single quotes.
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

// The MSG header announces 12 bytes, so 'PING\r\nPING\r\n' and its closing CRLF are skipped. The
// HMSG header announces a total of 4, of which 'ab' arrives here and 'cd' in the next read.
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

// A line one byte past kMaxLineLength breaks the parser before any CRLF arrives, and a MSG with a
// non-numeric size also breaks it.
TEST(InboundParser, RefusesEndlessLinesAndBadDeliveries) {
  InboundParser endless;
  feed(endless, std::string(kMaxLineLength + 1, 'x'));
  EXPECT_TRUE(endless.broken());

  InboundParser bad;
  feed(bad, "MSG a 1 lots\r\n");
  EXPECT_TRUE(bad.broken());
}

// The followed keys count only at the top level, so the same keys inside 'nested' leave the
// defaults. Truncated JSON, or a top level that is not an object, gives no value.
TEST(ServerInfo, ReadsTheFieldsTheClientFollows) {
  const auto info =
      parse_info(R"({"server_id":"X","max_payload":2048,"tls_required":true,"ldm":true,)"
                 R"("connect_urls":["10.0.0.1:4222","[::1]:4223"],"nested":{"a":[1,{"b":null}]}})");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->max_payload, 2048u);
  EXPECT_TRUE(info->tls_required);
  EXPECT_TRUE(info->lame_duck);
  EXPECT_EQ(info->connect_urls, (std::vector<std::string>{"10.0.0.1:4222", "[::1]:4223"}));

  const auto defaults = parse_info(R"({"nested":{"max_payload":5,"connect_urls":["a:1"]}})");
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->max_payload, std::nullopt);
  EXPECT_EQ(defaults->connect_urls, std::nullopt);
  EXPECT_FALSE(defaults->tls_required);

  // Only strings of the top level's list count.
  const auto urls = parse_info(R"({"connect_urls":["a:1",["b:2"],{"c":"d:3"},5,"e:4"]})");
  ASSERT_TRUE(urls.has_value());
  EXPECT_EQ(urls->connect_urls, (std::vector<std::string>{"a:1", "e:4"}));

  EXPECT_FALSE(parse_info("{\"max_payload\":").has_value());
  EXPECT_FALSE(parse_info("[]").has_value());
}

// The last of a repeated key decides: a later string cancels an earlier 1024, and a later 64
// replaces an earlier string.
TEST(ServerInfo, MaxPayloadCountsOnlyAsAPositiveInteger) {
  constexpr std::optional<std::size_t> kIgnored;
  const std::pair<std::string, std::optional<std::size_t>> cases[] = {
      {"1024", 1024},
      {"1", 1},
      {"18446744073709551615", kNoPayloadLimit},
      // Past 64 bits the parser holds a float; as written it is an integer: no limit.
      {"18446744073709551616", kNoPayloadLimit},
      {"100000000000000000000000000000", kNoPayloadLimit},
      {"1e30", kIgnored},
      {"1E3", kIgnored},
      {"0.5", kIgnored},
      {"1024.0", kIgnored},
      {"-1e30", kIgnored},
      {"0", kIgnored},
      {"-1", kIgnored},
      {"-18446744073709551616", kIgnored},
      {R"("2048")", kIgnored},
      {"true", kIgnored},
      {"null", kIgnored},
      {"{}", kIgnored},
      {"[1024]", kIgnored},
      {R"(1024,"max_payload":"x")", kIgnored},  // the last of a repeated key decides
      {R"("x","max_payload":64)", 64},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const auto info = parse_info(R"({"max_payload":)" + text + "}");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->max_payload, expected);
  }
}

// The ignored 0.5 keeps the earlier 64, and an absent connect_urls keeps the old list, while a
// present empty list replaces it.
TEST(ServerInfo, AnUpdateReplacesOnlyWhatItCarries) {
  auto info = parse_info(R"({"max_payload":64,"connect_urls":["a:1"]})").value();
  info.update(parse_info(R"({"max_payload":0.5,"ldm":true})").value());
  EXPECT_EQ(info.max_payload, 64u);
  EXPECT_EQ(info.connect_urls, (std::vector<std::string>{"a:1"}));
  EXPECT_TRUE(info.lame_duck);
  info.update(parse_info(R"({"max_payload":128,"connect_urls":[]})").value());
  EXPECT_EQ(info.max_payload, 128u);
  EXPECT_EQ(info.connect_urls, std::vector<std::string>{});
}

// body strips the 8-byte 'CONNECT ' prefix and the CRLF, 10 bytes in all, and parses the rest.
// user:password becomes user and pass, with quotes and backslashes escaped. A lone user part
// becomes auth_token, and the bool argument sets tls_required.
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

// The frame is 4+9+1+1+2 bytes of header, 5 raw payload bytes including CRLF and NUL, and a
// closing CRLF, 24 bytes in all. pub_frame_size must predict that size without building the frame.
TEST(Publish, FramesAndSubjectChecks) {
  std::string frame;
  append_pub(frame, "agent.a.b", std::string_view("x\r\ny\0", 5));
  EXPECT_EQ(frame, std::string("PUB agent.a.b 5\r\nx\r\ny\0\r\n", 24));
  EXPECT_EQ(pub_frame_size("agent.a.b", std::string_view("x\r\ny\0", 5)), frame.size());

  for (const char* good : {"agent.with.more.dots.sorvek.yara_scan_result",
                           "agent.\xc3\xa9t\xc3\xa9", "agent.*.>.sorvek", "a"}) {
    EXPECT_TRUE(check_subject(good).ok()) << good;
  }
  // The offset is the first fault, or the dot beside the empty token: a leading dot, the second of
  // two dots, or a trailing dot.
  const std::pair<std::string, std::string> bad_subjects[] = {
      {"", "invalid subject: the subject is empty"},
      {"a b", "invalid subject: white space or control character at byte 1"},
      {"a\tb", "invalid subject: white space or control character at byte 1"},
      {"a\r\nPUB x 1", "invalid subject: white space or control character at byte 1"},
      {{"a\0b", 3}, "invalid subject: white space or control character at byte 1"},
      {"a\x7f", "invalid subject: white space or control character at byte 1"},
      {"agent.a..b.sorvek", "invalid subject: empty token at byte 8"},
      {".agent", "invalid subject: empty token at byte 0"},
      {"agent.", "invalid subject: empty token at byte 5"},
      {".", "invalid subject: empty token at byte 0"},
  };
  for (const auto& [bad, text] : bad_subjects) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(check_subject(bad).error(), text);
  }
}

// kMaxControlLine minus 4 subject bytes, a space and a three-digit size fill the limit exactly,
// and 1000 overflows it by one. With the one-digit size 0, two more subject bytes fit and a third
// does not.
TEST(Publish, APubLineFitsTheServersControlLineLimit) {
  // "subject size": the arguments the server measures, at most kMaxControlLine bytes.
  const std::string subject(kMaxControlLine - 1 - 3, 's');
  EXPECT_TRUE(check_pub_line(subject, 999).ok());
  EXPECT_EQ(check_pub_line(subject, 1000).error(),
            "invalid subject: too long for the server's control line limit (4097 of 4096 bytes)");
  EXPECT_TRUE(check_pub_line(subject + "ss", 0).ok());
  EXPECT_FALSE(check_pub_line(subject + "sss", 0).ok());
}

}  // namespace
}  // namespace qmt::nats
