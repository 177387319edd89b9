// Replies that the dispatcher has handed to connections and that they have not yet written.
//
// Design: the stop waits a bounded time for them, so that the reply to `shutdown` reaches
// its peer. Each counted reply carries a token; the count drops when the token goes, on
// whichever thread the connection runs, possibly after the stop has given up and the
// PendingReplies, the dispatcher's context and the stopping thread's frame are all gone.
// So the state that a token touches (the count, and the sleep of a stop that waits) is
// owned by the tokens and the PendingReplies together, and a token touches nothing else:
// it posts nothing and wakes the waiting thread directly, on a futex word of that shared
// state. Only a stop that is waiting is woken: otherwise the last token costs nothing
// beyond an atomic decrement and one load.
#pragma once

#include <chrono>
#include <memory>

namespace qmt {

class PendingReplies {
  struct State;

 public:
  class Token {
   public:
    Token() = default;
    Token(Token&& other) noexcept : state_(std::move(other.state_)) {}
    Token& operator=(Token&& other) noexcept;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { release(); }

   private:
    friend class PendingReplies;
    explicit Token(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void release();
    std::shared_ptr<State> state_;
  };

  PendingReplies();

  // Counts one more reply until the token goes.
  Token add();
  // Blocks the calling thread until no counted reply is left, or until `limit` has passed.
  // One thread at a time.
  void wait_all_written(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qmt
