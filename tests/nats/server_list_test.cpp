/*
 * Exercises ServerList, which keeps the configured servers first and then the servers the cluster
 * announces; each entry has an address, a certificate name and a lame-duck flag. announce takes
 * endpoint strings and the index in use, and returns that server's index afterwards.
 * reconnect_order takes the lost index and a random generator. set_resolved stores the address
 * keys that announcements are compared against.
 */
#include "nats/server_list.hpp"

#include <gtest/gtest.h>

#include <set>

namespace qmt::nats {
namespace {

ServerList configured(const char* list) { return ServerList(parse_server_list(list).value()); }

std::vector<std::string> endpoints(const ServerList& servers) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < servers.size(); ++i) out.push_back(servers[i].address.endpoint());
  return out;
}

// Announced entries fill the slots after the two configured ones in announced order, up to
// kMaxKnownServers. The next announcement drops the earlier announced entries, skips 'bad:port'
// and returns index 1 in use.
TEST(ServerList, AnAnnouncementReplacesTheAnnouncedServersUpToTheLimit) {
  ServerList servers = configured("nats://a:1,b:2");
  std::vector<std::string> many;
  for (int i = 0; i < 20000; ++i)
    many.push_back("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":4222");
  EXPECT_EQ(servers.announce(many, 0), 0u);
  ASSERT_EQ(servers.size(), kMaxKnownServers);
  EXPECT_EQ(servers[0].address.endpoint(), "a:1");
  EXPECT_EQ(servers[1].address.endpoint(), "b:2");
  EXPECT_EQ(servers[2].address.endpoint(), "10.0.0.0:4222");
  EXPECT_EQ(servers[kMaxKnownServers - 1].address.endpoint(), "10.0.0.61:4222");

  // The next announcement is the cluster as it is now; the configured servers stay.
  EXPECT_EQ(servers.announce({"c:3", "bad:port", "d:4"}, 1), 1u);
  EXPECT_EQ(endpoints(servers), (std::vector<std::string>{"a:1", "b:2", "c:3", "d:4"}));
}

// An announced endpoint is skipped if it matches a resolved key, including a differently written
// IPv6 form, or a known name in any letter case, or if it repeats within the announcement. A
// different port counts as new.
TEST(ServerList, AServerAlreadyKnownByNameOrAddressIsNotAddedAgain) {
  ServerList servers = configured("nats://localhost:4222");
  servers.set_resolved(0, {endpoint_key("127.0.0.1", 4222), endpoint_key("::1", 4222)});
  servers.announce({"127.0.0.1:4222", "[::1]:4222", "[0:0::1]:4222", "LocalHost:4222",
                    "10.0.0.1:4222", "10.0.0.1:4222", "127.0.0.1:4223"},
                   0);
  EXPECT_EQ(endpoints(servers),
            (std::vector<std::string>{"localhost:4222", "10.0.0.1:4222", "127.0.0.1:4223"}));
}

// Announced entries take user and password from the announcer, and a host name is its own
// certificate name. The server in use stays though no longer announced, and a re-announced entry
// keeps its lame-duck flag.
TEST(ServerList, TheServerInUseStaysAndAnnouncedServersKeepWhatWasLearnt) {
  ServerList servers = configured("nats://user:pw@seed.example:1");
  servers.announce({"b.example:2", "10.0.0.3:3"}, 0);
  // Announced servers take the credentials of the one that announced them; an address
  // literal also takes its certificate name.
  EXPECT_EQ(servers[1].address.password, "pw");
  EXPECT_EQ(servers[1].tls_host, "b.example");
  EXPECT_EQ(servers[2].address.user, "user");
  EXPECT_EQ(servers[2].tls_host, "seed.example");

  servers[1].lame_duck = true;
  const std::size_t in_use = servers.announce({"10.0.0.4:4", "b.example:2"}, 2);
  EXPECT_EQ(endpoints(servers), (std::vector<std::string>{"seed.example:1", "10.0.0.3:3",
                                                          "10.0.0.4:4", "b.example:2"}));
  EXPECT_EQ(in_use, 1u);
  EXPECT_TRUE(servers[3].lame_duck);
}

// Across 200 draws the three healthy entries come first in shuffled order, then the lame-duck
// entry, then the lost one, and all 3! = 6 orders appear.
TEST(ServerList, AReconnectShufflesTheOthersAndTriesLameDuckServersAndTheLostOneLast) {
  ServerList servers = configured("a:1,b:2,c:3,d:4,e:5");
  servers[2].lame_duck = true;
  std::minstd_rand random(7);
  std::set<std::vector<std::size_t>> orders;
  for (int pass = 0; pass < 200; ++pass) {
    const auto order = servers.reconnect_order(1, random);
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(std::set<std::size_t>(order.begin(), order.begin() + 3),
              (std::set<std::size_t>{0, 3, 4}));
    EXPECT_EQ(order[3], 2u);
    EXPECT_EQ(order[4], 1u);
    orders.insert(order);
  }
  EXPECT_EQ(orders.size(), 6u);  // every order of the three fresh servers comes up
  EXPECT_EQ(configured("a:1").reconnect_order(0, random), std::vector<std::size_t>{0});
}

}  // namespace
}  // namespace qmt::nats
