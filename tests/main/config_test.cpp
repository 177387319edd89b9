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

TEST(MaskAddressCredentials, HidesPasswordsAndTokensOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"nats://localhost:4222", "nats://localhost:4222"},
      {"nats://user:secret@host:4222", "nats://user:***@host:4222"},
      {"nats://s3cr3t-token@host:4222", "nats://***@host:4222"},
      {"user:pa@ss@host", "user:***@host"},
      {"tls://a:b@h1:1,nats://h2:2,c@h3", "tls://a:***@h1:1,nats://h2:2,***@h3"},
      {"nats://host/path@x", "nats://host/path@x"},
      {"", ""},
  };
  for (const auto& [address, shown] : cases) {
    EXPECT_EQ(mask_address_credentials(address), shown) << address;
  }
}

}  // namespace
}  // namespace qmt
