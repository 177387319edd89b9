// The accounting that bounds what all connections together may hold.
#include "ipc/endpoint_quota.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace qmt {
namespace {

TEST(EndpointQuota, AdmitsUpToTheLimitAndAgainOnceAConnectionHasGone) {
  auto quota = EndpointQuota::create({.max_connections = 2, .peer_data_budget = 100});
  std::optional<EndpointQuota::Claim> first = quota->admit();
  std::optional<EndpointQuota::Claim> second = quota->admit();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(quota->admit().has_value());
  EXPECT_EQ(quota->connections(), 2u);

  first.reset();
  EXPECT_TRUE(quota->admit().has_value());
}

// Reserve 10 and budget 100: each connection's first 10 bytes cost the budget nothing, and
// the rest of what it holds, of every kind, comes out of the one budget.
TEST(EndpointQuota, WhatAConnectionHoldsBeyondItsReserveNeverPassesTheSharedBudget) {
  auto quota = EndpointQuota::create(
      {.max_connections = 8, .peer_data_reserve = 10, .peer_data_budget = 100});
  std::optional<EndpointQuota::Claim> a = quota->admit();
  EndpointQuota::Claim b = *quota->admit();

  EXPECT_TRUE(b.hold_line_bytes(10));  // within its reserve
  EXPECT_EQ(quota->charged(), 0u);
  EXPECT_TRUE(a->hold_line_bytes(70));
  EXPECT_TRUE(a->hold_command_bytes(10));  // 80 held, 70 charged
  EXPECT_TRUE(b.hold_command_bytes(30));   // 40 held, 30 charged: exactly the budget
  EXPECT_EQ(quota->charged(), 100u);
  EXPECT_FALSE(b.hold_line_bytes(11));
  EXPECT_FALSE(a->hold_reply_bytes(11));  // one byte more than the command it replaces
  // A refused growth changes nothing.
  EXPECT_EQ(b.line_bytes(), 10u);
  EXPECT_EQ(a->holding().command, 10u);
  EXPECT_EQ(a->holding().reply, 0u);
  EXPECT_EQ(quota->charged(), 100u);

  EXPECT_TRUE(a->hold_reply_bytes(10));  // as large as its command: always room
  EXPECT_EQ(a->holding().command, 0u);
  EXPECT_TRUE(a->hold_line_bytes(0));  // shrinking gives back the difference
  EXPECT_TRUE(b.hold_reply_bytes(70));
  EXPECT_FALSE(b.hold_reply_bytes(std::numeric_limits<std::size_t>::max()));
  EXPECT_FALSE(b.hold({.line = std::numeric_limits<std::size_t>::max(), .command = 1}));

  a.reset();
  EXPECT_EQ(quota->charged(), 70u);
  EXPECT_EQ(quota->connections(), 1u);
}

// However many connections the budget is full of, each newly admitted one still holds its
// reserve.
TEST(EndpointQuota, AFullBudgetLeavesEveryConnectionItsReserve) {
  auto quota = EndpointQuota::create(
      {.max_connections = 8, .peer_data_reserve = 10, .peer_data_budget = 100});
  EndpointQuota::Claim hog = *quota->admit();
  ASSERT_TRUE(hog.hold_line_bytes(110));
  EndpointQuota::Claim small = *quota->admit();
  EXPECT_TRUE(small.hold({.line = 5, .command = 2, .reply = 3}));
  EXPECT_FALSE(small.hold_line_bytes(6));
  EXPECT_EQ(quota->charged(), 100u);
}

// Threads racing for the last bytes: together they never hold more than the budget, and
// everything comes back when they are done.
TEST(EndpointQuota, RacingClaimsStayWithinTheBudget) {
  constexpr std::size_t kBudget = 1000;
  auto quota = EndpointQuota::create(
      {.max_connections = 8, .peer_data_reserve = 50, .peer_data_budget = kBudget});
  std::atomic<bool> passed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      EndpointQuota::Claim claim = *quota->admit();
      for (std::size_t i = 0; i < 20000; ++i) {
        if (claim.hold_line_bytes(100 + i % 300) && quota->charged() > kBudget) passed = true;
        if (claim.hold_reply_bytes(i % 200) && quota->charged() > kBudget) passed = true;
        (void)claim.hold({});
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(passed.load());
  EXPECT_EQ(quota->charged(), 0u);
  EXPECT_EQ(quota->connections(), 0u);
}

}  // namespace
}  // namespace qmt
