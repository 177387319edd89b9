// One thread that sleeps until another wakes it, on a futex word of its own.
//
// Design: the sleeper announces itself, checks its condition once more, and only then
// sleeps; a waker that made the condition true wakes it only if it has announced. Sleeping
// and waking cost one system call each, without a lock; a wake with nobody asleep costs
// one atomic load. Only a waker ends the sleep: a wake-up that comes late, or a signal,
// puts the sleeper back to sleep until the word says it was woken. A sleep may also be
// bounded in time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qmt {

class ThreadSleep {
 public:
  // Sleeper only. Sequentially consistent: a condition that a waker makes true after this
  // is either seen by the sleeper's next check or followed by that waker's wake().
  void announce() { word_.store(kAsleep, std::memory_order_seq_cst); }
  // Sleeper only: the condition held after all.
  void withdraw() { word_.store(kAwake, std::memory_order_relaxed); }
  // Sleeper only, after announce(): returns once a waker has woken it.
  void sleep();
  // Sleeper only, after announce(): as sleep(), but gives up at `deadline`. True when woken.
  bool sleep_until(std::chrono::steady_clock::time_point deadline);

  // Any thread, after making the sleeper's condition true.
  void wake();

 private:
  static constexpr std::uint32_t kAwake = 0;
  static constexpr std::uint32_t kAsleep = 1;
  std::atomic<std::uint32_t> word_{kAwake};
};

}  // namespace qmt
