#include "ipc/thread_sleep.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qmt {
namespace {

// The word is private to this process.
void futex(std::atomic<std::uint32_t>& word, int operation, std::uint32_t value) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), operation | FUTEX_PRIVATE_FLAG,
            value, nullptr, nullptr, 0);
}

}  // namespace

void ThreadSleep::sleep() {
  // Returns at once if the word changed before the kernel looked, and early on a signal or
  // on a wake-up meant for an earlier sleep: hence the loop.
  while (word_.load(std::memory_order_acquire) == kAsleep) futex(word_, FUTEX_WAIT, kAsleep);
}

void ThreadSleep::wake() {
  if (word_.load(std::memory_order_seq_cst) != kAsleep) return;
  if (word_.exchange(kAwake, std::memory_order_acq_rel) != kAsleep) return;
  futex(word_, FUTEX_WAKE, 1);
}

}  // namespace qmt
