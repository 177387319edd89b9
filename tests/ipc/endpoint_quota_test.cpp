// The accounting that bounds what all connections together may hold.
#include "ipc/endpoint_quota.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qmt {
namespace {

TEST(EndpointQuota, AdmitsUpToTheLimitAndAgainOnceAConnectionHasGone) {
  auto quota = EndpointQuota::create({.max_connections = 2, .line_buffer_budget = 100});
  std::optional<EndpointQuota::Claim> first = quota->admit();
  std::optional<EndpointQuota::Claim> second = quota->admit();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(quota->admit().has_value());
  EXPECT_EQ(quota->connections(), 2u);

  first.reset();
  EXPECT_TRUE(quota->admit().has_value());
}

TEST(EndpointQuota, LineBytesNeverPassTheBudgetAndGoBackWithTheirConnection) {
  auto quota = EndpointQuota::create({.max_connections = 8, .line_buffer_budget = 100});
  std::optional<EndpointQuota::Claim> a = quota->admit();
  EndpointQuota::Claim b = *quota->admit();

  EXPECT_TRUE(a->hold_line_bytes(60));
  EXPECT_TRUE(b.hold_line_bytes(40));  // exactly the budget
  EXPECT_FALSE(b.hold_line_bytes(41));
  EXPECT_EQ(b.line_bytes(), 40u);  // a refused growth changes nothing
  EXPECT_EQ(quota->line_bytes(), 100u);

  EXPECT_TRUE(a->hold_line_bytes(10));  // shrinking gives back the difference
  EXPECT_TRUE(b.hold_line_bytes(90));
  EXPECT_FALSE(b.hold_line_bytes(std::numeric_limits<std::size_t>::max()));

  a.reset();
  EXPECT_EQ(quota->line_bytes(), 90u);
  EXPECT_EQ(quota->connections(), 1u);
}

// Threads racing for the last bytes: together they never hold more than the budget, and
// everything comes back when they are done.
TEST(EndpointQuota, RacingClaimsStayWithinTheBudget) {
  constexpr std::size_t kBudget = 1000;
  auto quota = EndpointQuota::create({.max_connections = 8, .line_buffer_budget = kBudget});
  std::atomic<bool> passed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      EndpointQuota::Claim claim = *quota->admit();
      for (std::size_t i = 0; i < 20000; ++i) {
        if (claim.hold_line_bytes(100 + i % 300) && quota->line_bytes() > kBudget) {
          passed = true;
        }
        (void)claim.hold_line_bytes(0);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(passed.load());
  EXPECT_EQ(quota->line_bytes(), 0u);
  EXPECT_EQ(quota->connections(), 0u);
}

}  // namespace
}  // namespace qmt
