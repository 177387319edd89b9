#include "ipc/pending_replies.hpp"

#include <atomic>

#include "ipc/thread_sleep.hpp"

namespace qmt {

struct PendingReplies::State {
  std::atomic<long> count{0};
  ThreadSleep stop;  // the thread in wait_all_written()
};

PendingReplies::Token& PendingReplies::Token::operator=(Token&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void PendingReplies::Token::release() {
  if (!state_) return;
  // Sequentially consistent with the waiter's announcement and check: either it sees the
  // count at zero, or this sees it asleep and wakes it.
  if (state_->count.fetch_sub(1) == 1) state_->stop.wake();
  state_.reset();
}

PendingReplies::PendingReplies() : state_(std::make_shared<State>()) {}

PendingReplies::Token PendingReplies::add() {
  state_->count.fetch_add(1);
  return Token(state_);
}

void PendingReplies::wait_all_written(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    state_->stop.announce();
    if (state_->count.load() == 0) {
      state_->stop.withdraw();
      return;
    }
    // Woken by a token that found the count at zero then; another may have been added
    // since, hence the loop.
    if (!state_->stop.sleep_until(deadline)) return;
  }
}

}  // namespace qmt
