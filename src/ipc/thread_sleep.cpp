#include "ipc/thread_sleep.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace qmt {
namespace {

// The word is private to this process. `timeout` is relative; none waits for ever.
void futex(std::atomic<std::uint32_t>& word, int operation, std::uint32_t value,
           const timespec* timeout = nullptr) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), operation | FUTEX_PRIVATE_FLAG,
            value, timeout, nullptr, 0);
}

}  // namespace

void ThreadSleep::sleep() {
  // Returns at once if the word changed before the kernel looked, and early on a signal or
  // on a wake-up meant for an earlier sleep: hence the loop.
  while (word_.load(std::memory_order_acquire) == kAsleep) futex(word_, FUTEX_WAIT, kAsleep);
}

bool ThreadSleep::sleep_until(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (word_.load(std::memory_order_acquire) != kAsleep) return true;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{static_cast<time_t>(seconds.count()),
                           static_cast<long>((left - seconds) / std::chrono::nanoseconds(1))};
    futex(word_, FUTEX_WAIT, kAsleep, &timeout);
  }
  // A waker that comes now finds the word awake and wakes nobody.
  return word_.exchange(kAwake, std::memory_order_acq_rel) != kAsleep;
}

void ThreadSleep::wake() {
  if (word_.load(std::memory_order_seq_cst) != kAsleep) return;
  if (word_.exchange(kAwake, std::memory_order_acq_rel) != kAsleep) return;
  futex(word_, FUTEX_WAKE, 1);
}

}  // namespace qmt
