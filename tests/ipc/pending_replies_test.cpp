// The count of replies handed to connections and not yet written, which the stop awaits.
#include "ipc/pending_replies.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace qmt {
namespace {

using namespace std::chrono_literals;

std::chrono::steady_clock::duration waited(PendingReplies& pending,
                                           std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  pending.wait_all_written(limit);
  return std::chrono::steady_clock::now() - start;
}

// The wait ends when the last reply is written on another thread, long before its limit;
// with nothing held it ends at once; with a reply never written, at the limit.
TEST(PendingReplies, WaitEndsWhenTheLastReplyIsWrittenOrAtTheLimit) {
  PendingReplies pending;
  EXPECT_LT(waited(pending, 60s), 30s);  // nothing held

  std::optional<PendingReplies::Token> first = pending.add();
  std::optional<PendingReplies::Token> second = pending.add();
  std::thread writer([&] {
    std::this_thread::sleep_for(20ms);
    first.reset();
    std::this_thread::sleep_for(20ms);
    second.reset();  // the last: wakes the stop
  });
  EXPECT_LT(waited(pending, 60s), 30s);
  writer.join();

  PendingReplies::Token never_written = pending.add();
  EXPECT_GE(waited(pending, 100ms), 100ms);
}

// A connection may write its reply long after the stop has given up waiting, and after
// everything the stop owned is gone: the token then touches only what it co-owns (under
// AddressSanitizer, anything else shows as a use after free).
TEST(PendingReplies, ATokenReleasedAfterTheStopHasGoneTouchesNothingOfIt) {
  std::optional<PendingReplies::Token> late;
  std::optional<PendingReplies::Token> later;
  {
    auto pending = std::make_unique<PendingReplies>();
    late = pending->add();
    later = pending->add();
    pending->wait_all_written(1ms);
  }
  std::thread writer([&] { late.reset(); });
  writer.join();
  later.reset();
  SUCCEED();
}

}  // namespace
}  // namespace qmt
