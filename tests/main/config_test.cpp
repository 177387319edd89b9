#include "main/config.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qmt {
namespace {

struct ArgsCase {
  std::vector<const char*> args;  // after the program name
  Config expected;
};

const Config kDefaults{};

Config with(std::string pipe, std::string nats, std::string agent, std::string rules) {
  return Config{std::move(pipe), std::move(nats), std::move(agent), std::move(rules)};
}

TEST(ConfigFromArgs, PositionsReplaceDefaultsInOrder) {
  const std::vector<ArgsCase> cases = {
      {{},
       with("\\\\.\\pipe\\tarrowind-qmt-compute", "nats://localhost:4222", "unknown",
            "/etc/tarrowind/yara-rules")},
      {{"/tmp/qmt.sock"}, with("/tmp/qmt.sock", kDefaults.nats, "unknown", kDefaults.rules_dir)},
      {{"p", "n", "a"}, with("p", "n", "a", "/etc/tarrowind/yara-rules")},
      {{"p", "n", "a", "r", "five", "six"}, with("p", "n", "a", "r")},
      {{"p", ""}, with("p", "", "unknown", kDefaults.rules_dir)},
      {{"--help"}, with("--help", kDefaults.nats, "unknown", kDefaults.rules_dir)},
      {{"p", "n",
        "a\xff"
        "b"},
       with("p", "n",
            "a\xef\xbf\xbd"
            "b",
            kDefaults.rules_dir)},
  };
  for (const ArgsCase& c : cases) {
    std::vector<const char*> argv = {"qmt-compute"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Config config = Config::from_args(argv);
    EXPECT_EQ(config.pipe, c.expected.pipe);
    EXPECT_EQ(config.nats, c.expected.nats);
    EXPECT_EQ(config.agent_id, c.expected.agent_id);
    EXPECT_EQ(config.rules_dir, c.expected.rules_dir);
  }
}

TEST(MaskAddressCredentials, HidesPasswordsAndTokensAsTheClientReadsThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"nats://localhost:4222", "nats://localhost:4222"},
      {"", ""},
      {"nats://user:secret@host:4222", "nats://user:***@host:4222"},
      {"nats://s3cr3t-token@host:4222", "nats://***@host:4222"},
      // Secrets holding the characters that end user-info in other URLs.
      {"nats://u:s3cr3t/pw@127.0.0.1:4222", "nats://u:***@127.0.0.1:4222"},
      {"nats://to/ken@127.0.0.1:4222", "nats://***@127.0.0.1:4222"},
      {"nats://host/path@x", "nats://***@x"},
      {"nats://u:p?w#x@h:1", "nats://u:***@h:1"},
      {"nats://t?k#n@h", "nats://***@h"},
      {"user:pa@ss@host", "user:***@host"},
      {"nats://u:p@w:x@h", "nats://u:***@h"},
      {"nats://u:p%2Fw%40%3A@h", "nats://u:***@h"},
      {"nats://a:1, b@c", "nats://a:1,***@c"},
      // Addresses the client refuses: only scheme words and well-formed hosts stay.
      {"tls://a:b@h1:1,nats://h2:2,c@h3", "tls://***@h1:1,nats://h2:2,***@h3"},
      {"nats://u:p%zz@h", "nats://***@h"},
      {"nats://u:pa,ss@h", "nats://***,***@h"},
      {"nats://u:pa,ss:word@h", "nats://***,***@h"},
      {"u:pa://ss@host", "***"},
      {"nats://u:pw@h:99999", "nats://***"},
      {"nats://u:pw@bad host", "nats://***"},
  };
  for (const auto& [address, shown] : cases) {
    EXPECT_EQ(mask_address_credentials(address), shown) << address;
  }
}

}  // namespace
}  // namespace qmt
