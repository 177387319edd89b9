// Where the connection tasks (worker pool) meet the dispatcher (first thread): the command
// queue, and the way each reply goes back.
//
// Design: one queue of requests, many senders (connection tasks, on any worker thread) and
// one receiver (the dispatcher), first in, first out. The queue itself has no bound of its
// own: each connection has at most one request outstanding, so the connection limit bounds
// it. Every request is one record, made by its sender and handed over whole: the command
// and the sender's continuation. The dispatcher answers it through its ReplySender, and
// the sender resumes with the reply, with word that none will come, or, when the queue
// was closed before its request entered, with a refusal.
//
// Crossing threads costs a system call only where a side sleeps. The queue is a linked
// list that senders append to with a compare-and-swap loop (which also sees when the list
// is closed), and that the receiver alone takes from. The receiver drains everything
// queued before it waits, and then waits at once: only a sender that finds it waiting
// wakes it. (A spin before waiting, of about a microsecond or of twenty, measured no
// better on two cores shared with the client, and the longer one worse.) The
// dispatcher's receiver has its thread to itself and sleeps on a futex (one system call
// on each side, no lock); a receiver that shares its thread (ReceiverWait::Posted, for
// tests that run both sides on one thread) parks its coroutine and is woken by a post.
//
// Replies go back in batches: the receiver holds every answered request, and hands all it
// holds to the worker pool in one posted handler when the queue runs dry (before it
// waits), at kReplyBatchSize replies, at the end, on close, and whenever the dispatcher
// asks (hand_over_replies(), before work that may take long), so that a reply never waits
// behind a slow command. One post wakes a sleeping worker once per batch rather than once
// per reply.
//
// CommandSender is a copyable handle; when its last copy goes, an end marker is queued
// behind the requests already sent, so the dispatcher answers those before it sees the
// end. A reply carries a token of PendingReplies until the connection has written it.
// Nothing here takes a lock: the queue is atomics, the hand-offs are posted completions.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "ipc/command.hpp"
#include "ipc/pending_replies.hpp"

namespace qmt {

// The most replies handed back in one batch; also, at close, how many of the requests still
// queued are answered NoReply before the rest are refused.
inline constexpr std::size_t kReplyBatchSize = 32;

// How the receiver waits while the queue is dry.
enum class ReceiverWait {
  OwnThread,  // its thread sleeps: nothing else may need that thread meanwhile
  Posted,     // its coroutine is parked and resumed by a post: the thread may serve others
};

// What goes back to a connection: the text, and the token that keeps it counted until the
// connection has written it.
struct Reply {
  std::string owned;
  PendingReplies::Token pending;
  // Set instead of `owned` for a fixed text, which then costs no allocation.
  std::string_view fixed = {};

  std::string_view text() const { return fixed.empty() ? std::string_view(owned) : fixed; }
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

  // Never waits. The reply is held for the next batch.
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
  // Queues the command behind the others and completes with its reply, with NoReply when the
  // dispatcher drops it unanswered, or with Refused when the queue is closed.
  asio::awaitable<Answer> request(IPCCommand command) const;

 private:
  friend std::pair<CommandSender, class CommandReceiver> make_command_channel(ReceiverWait,
                                                                              std::size_t);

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

  // Hands over the replies held back now, to be written while the dispatcher works on.
  void hand_over_replies();

  // Hands over the replies held back, drops the requests still queued (the first
  // kReplyBatchSize answered NoReply, the rest Refused: no reply reaches any of them) and
  // refuses every later request.
  void close();

 private:
  friend std::pair<CommandSender, CommandReceiver> make_command_channel(ReceiverWait, std::size_t);
  explicit CommandReceiver(std::shared_ptr<channel_detail::Queue> queue)
      : queue_(std::move(queue)) {}

  std::shared_ptr<channel_detail::Queue> queue_;
};

// Each side's continuations run on the executor of the coroutine that awaits: the
// receiver's on the dispatcher's, each sender's on its connection's.
std::pair<CommandSender, CommandReceiver> make_command_channel(
    ReceiverWait wait = ReceiverWait::OwnThread, std::size_t batch_size = kReplyBatchSize);

}  // namespace qmt
