// Where the connection tasks (worker pool) meet the dispatcher (first thread): the command
// queue, and the way each reply goes back.
//
// Design: one queue of requests, many senders (connection tasks, on any worker thread) and
// one receiver (the dispatcher), first in, first out. It holds kCommandQueueCapacity
// requests; a sender beyond them waits, its request held in its own record as a waiting
// sender's is, behind the others in arrival order, and enters the queue as places come
// free. Every request is one record, made by its sender and handed over whole: the command
// and the sender's continuation. The dispatcher answers it through its ReplySender, and
// the sender resumes with the reply, with word that none will come, or, when the queue
// was closed before its request entered, with a refusal.
//
// Crossing threads costs a system call only where a side sleeps. The queue is a linked
// list that senders append to with one atomic exchange, and that the receiver alone takes
// from. The receiver drains everything queued before it waits; when nothing is there it
// spins briefly (kReceiveSpin, with a pause instruction) and then waits: only a sender
// that finds it waiting wakes it. A receiver that shares its thread parks its coroutine
// and is woken with one post to its executor; one that has its thread to itself (the
// dispatcher's) sleeps on a futex instead, and its thread runs nothing else meanwhile:
// that costs one system call on each side and no lock. Replies go back in
// batches: the receiver holds the replies to quick commands (ping) and hands all it holds
// to the worker pool in one posted handler when the queue runs dry, before any other
// command, at kCommandQueueCapacity replies, and on close.
//
// CommandSender is a copyable handle; when its last copy goes, an end marker is queued
// behind the requests already sent, so the dispatcher answers those before it sees the
// end. A reply carries a token of PendingReplies until the connection has written it; the
// stop awaits the count's fall to zero as an event, bounded in time. Nothing here takes a
// lock: the queue and the counts are atomics, the hand-offs are posted completions.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ipc/command.hpp"

namespace qmt {

inline constexpr std::size_t kCommandQueueCapacity = 32;
// How often the receiver looks again for a request before it parks: about a microsecond,
// which covers a worker that is handing over several requests in a row.
inline constexpr int kReceiveSpin = 64;

// How the receiver waits while the queue is dry.
enum class ReceiverWait {
  Posted,     // its coroutine is parked and resumed by a post: the thread may serve others
  OwnThread,  // its thread sleeps: nothing else may need that thread meanwhile
};

// Replies that the dispatcher has handed to connections and that they have not yet written.
// The stop waits a bounded time for them, so that the reply to `shutdown` reaches its peer.
// Each counted reply carries a token; the count drops when the token goes, on whichever
// thread the connection runs. Only a stop that is waiting is woken: otherwise the last
// token costs nothing beyond an atomic decrement.
class PendingReplies {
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
    struct State;
    explicit Token(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void release();
    std::shared_ptr<State> state_;
  };

  // `executor` runs the stop that waits.
  explicit PendingReplies(const asio::any_io_executor& executor);

  // Counts one more reply until the token goes.
  Token add();
  // Completes once no counted reply is left, or when `limit` has passed.
  asio::awaitable<void> all_written(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<Token::State> state_;
};

// What goes back to a connection: the text, and the token that keeps it counted until the
// connection has written it.
struct Reply {
  std::string text;
  PendingReplies::Token pending;
};

// The outcome of one request, as its sender sees it.
struct NoReply {};  // taken, and dropped unanswered (the dispatcher has ended)
struct Refused {};  // never entered the queue: it was closed
using Answer = std::variant<Reply, NoReply, Refused>;

namespace channel_detail {
struct Queue;
struct Request;
}  // namespace channel_detail

// The dispatcher's end of one request. Called on the dispatcher's thread only, and gone
// before the receiver that handed it out.
class ReplySender {
 public:
  ReplySender(ReplySender&& other) noexcept;
  ReplySender& operator=(ReplySender&&) = delete;
  ~ReplySender();  // unsent: the connection learns that no reply will come

  // Never waits. Discarded when the connection has gone.
  void send(Reply reply);

 private:
  friend class CommandReceiver;
  ReplySender(channel_detail::Queue* queue, std::unique_ptr<channel_detail::Request> request);
  void answer(Answer answer);

  channel_detail::Queue* queue_;
  std::unique_ptr<channel_detail::Request> request_;
};

struct CommandRequest {
  IPCCommand command;
  ReplySender reply;
};

class CommandSender {
 public:
  // Queues the command, waiting behind the others while the queue is full, and completes
  // with its reply, with NoReply when the dispatcher drops it unanswered, or with Refused
  // when the queue is closed.
  asio::awaitable<Answer> request(IPCCommand command) const;

 private:
  friend std::pair<CommandSender, class CommandReceiver> make_command_channel(std::size_t,
                                                                              ReceiverWait);

  // Shared by all copies of one sender; its destruction queues the end marker.
  struct Lifeline {
    std::shared_ptr<channel_detail::Queue> queue;
    ~Lifeline();
  };
  explicit CommandSender(std::shared_ptr<Lifeline> lifeline) : lifeline_(std::move(lifeline)) {}

  std::shared_ptr<Lifeline> lifeline_;
};

// Used on the dispatcher's thread only.
class CommandReceiver {
 public:
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&&) = delete;
  ~CommandReceiver();  // closes

  // The next request in arrival order; nothing once every sender is gone and the requests
  // sent before have been taken, or after close().
  asio::awaitable<std::optional<CommandRequest>> receive();

  // Hands over the replies held back, drops the requests still queued (their connections
  // get no reply; senders still waiting for a place are refused) and refuses every later
  // request.
  void close();

 private:
  friend std::pair<CommandSender, CommandReceiver> make_command_channel(std::size_t, ReceiverWait);
  explicit CommandReceiver(std::shared_ptr<channel_detail::Queue> queue)
      : queue_(std::move(queue)) {}

  std::shared_ptr<channel_detail::Queue> queue_;
};

// Each side's continuations run on the executor of the coroutine that awaits: the
// receiver's on the dispatcher's, each sender's on its connection's.
std::pair<CommandSender, CommandReceiver> make_command_channel(
    std::size_t capacity = kCommandQueueCapacity, ReceiverWait wait = ReceiverWait::Posted);

}  // namespace qmt
