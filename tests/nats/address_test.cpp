#include "nats/address.hpp"

#include <gtest/gtest.h>

namespace qmt::nats {
namespace {

struct Accepted {
  std::string text;
  std::string host;
  std::uint16_t port;
  std::string display;
};

TEST(ServerAddress, AcceptsTheDocumentedForms) {
  const Accepted cases[] = {
      {"nats://localhost:4222", "localhost", 4222, "nats://localhost:4222"},
      {"NATS://example.org:5000", "example.org", 5000, "nats://example.org:5000"},
      {"127.0.0.1:7000", "127.0.0.1", 7000, "nats://127.0.0.1:7000"},
      {"broker", "broker", 4222, "nats://broker:4222"},
      {"nats://[::1]:4333", "::1", 4333, "nats://[::1]:4333"},
      {"[fe80::1]", "fe80::1", 4222, "nats://[fe80::1]:4222"},
      {"nats://alice:s3cret@host:1", "host", 1, "nats://alice:***@host:1"},
      {"nats://tok3n@host", "host", 4222, "nats://***@host:4222"},
      {"  nats://host:4222  ", "host", 4222, "nats://host:4222"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_server(c.text);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.value().host, c.host);
    EXPECT_EQ(parsed.value().port, c.port);
    EXPECT_EQ(parsed.value().display(), c.display);
  }
}

TEST(ServerAddress, SplitsUserInfoIntoCredentials) {
  const auto with_password = parse_server("nats://al%40ice:p%3Ass@h").value();
  EXPECT_EQ(with_password.user, "al@ice");
  EXPECT_EQ(with_password.password, "p:ss");
  EXPECT_TRUE(with_password.has_password);

  const auto token = parse_server("nats://t0ken@h").value();
  EXPECT_TRUE(token.has_user_info);
  EXPECT_FALSE(token.has_password);
  EXPECT_EQ(token.user, "t0ken");
  // The secret never shows in the text meant for logs.
  EXPECT_EQ(token.display().find("t0ken"), std::string::npos);
  EXPECT_EQ(with_password.display().find("p:ss"), std::string::npos);

  // User-info runs to the last '@', whatever it holds.
  const struct {
    const char* text;
    const char* secret;
    const char* host;
  } secrets[] = {
      {"nats://u:s3/cr?e#t:x@127.0.0.1:4222", "s3/cr?e#t:x", "127.0.0.1"},
      {"nats://u:p@ss@h", "p@ss", "h"},
      {"nats://to/k?e#n@h", "to/k?e#n", "h"},
      {"u:p%2Fw%23@h", "p/w#", "h"},
  };
  for (const auto& c : secrets) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_server(c.text);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.value().has_password ? parsed.value().password : parsed.value().user,
              c.secret);
    EXPECT_EQ(parsed.value().host, c.host);
  }
}

TEST(ServerAddress, RejectsEverythingElseWithTheParseText) {
  const char* cases[] = {
      "",
      "tls://host:4222",
      "http://host",
      "nats://",
      "nats://host:",
      "nats://host:0",
      "nats://host:65536",
      "nats://host:42x",
      "nats://host:4222/path",
      "::1",
      "nats://[::1",
      "nats://ho st",
      "nats://u:p%zz@host",
      "a,,b",
      "a,",
      ",a",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const auto parsed = parse_server_list(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), "failed to parse server or server list");
  }
}

TEST(ServerAddress, ListKeepsOrder) {
  const auto list = parse_server_list("nats://a:1, b:2,c").value();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].endpoint(), "a:1");
  EXPECT_EQ(list[1].endpoint(), "b:2");
  EXPECT_EQ(list[2].endpoint(), "c:4222");
}

}  // namespace
}  // namespace qmt::nats
