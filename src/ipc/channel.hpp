// The two kinds of channel where the connection tasks (worker pool) meet the dispatcher
// (first thread).
//
// Design: the command channel is one bounded concurrent channel of CommandRequest
// (capacity kCommandQueueCapacity): many senders, one receiver, first in, first out.
// CommandSender is a copyable handle; when its last copy goes, an end marker is queued
// behind the requests already buffered, so the dispatcher answers those before it sees
// the end. The reply channel is made per request (capacity 1): the dispatcher sends exactly
// one reply on it, or drops it unsent, which the waiting connection sees as "no reply".
// A reply carries a token of PendingReplies until the connection has written it; the stop
// awaits the count's fall to zero as an event, bounded in time.
// Nothing here takes a lock: the channels are Asio's concurrent channels, the count an atomic.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ipc/command.hpp"

namespace qmt {

inline constexpr std::size_t kCommandQueueCapacity = 32;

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

// What travels on a reply channel: the text, and the token that keeps it counted until the
// connection has written it.
struct Reply {
  std::string text;
  PendingReplies::Token pending;
};

using ReplyChannel = asio::experimental::concurrent_channel<void(asio::error_code, Reply)>;

// The dispatcher's end of one request's reply channel.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplyChannel> channel) : channel_(std::move(channel)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) = delete;
  ~ReplySender();  // unsent: closes the channel, so the connection stops waiting

  // Never waits: the one reply always has room. Discarded when the connection has gone.
  void send(Reply reply);

 private:
  std::shared_ptr<ReplyChannel> channel_;
};

// The connection's end of one request's reply channel.
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<ReplyChannel> channel) : channel_(std::move(channel)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) = delete;
  ~ReplyReceiver();  // closes the channel: a later send is discarded

  // The reply, or nothing when the request was dropped unanswered. The reply stays counted
  // as pending until it is destroyed: keep it until it has been written.
  asio::awaitable<std::optional<Reply>> receive();

 private:
  std::shared_ptr<ReplyChannel> channel_;
};

std::pair<ReplySender, ReplyReceiver> make_reply_channel(const asio::any_io_executor& executor);

struct CommandRequest {
  IPCCommand command;
  ReplySender reply;
};

using CommandMessage = std::optional<CommandRequest>;  // empty: the end marker
using CommandChannel =
    asio::experimental::concurrent_channel<void(asio::error_code, CommandMessage)>;

class CommandSender {
 public:
  // Waits while the channel is full. False when the receiver has closed the channel; the
  // request is then dropped.
  asio::awaitable<bool> send(CommandRequest request) const;

 private:
  friend std::pair<CommandSender, class CommandReceiver> make_command_channel(
      const asio::any_io_executor&, std::size_t);

  // Shared by all copies of one sender; its destruction marks the end of the stream.
  struct Lifeline {
    std::shared_ptr<CommandChannel> channel;
    ~Lifeline();
  };
  explicit CommandSender(std::shared_ptr<Lifeline> lifeline) : lifeline_(std::move(lifeline)) {}

  std::shared_ptr<Lifeline> lifeline_;
};

class CommandReceiver {
 public:
  // The next request in arrival order; nothing once every sender is gone and the requests
  // sent before have been taken, or after close().
  asio::awaitable<std::optional<CommandRequest>> receive();

  // Drops the requests still queued (their connections get no reply) and makes every
  // later send fail.
  void close();

 private:
  friend std::pair<CommandSender, CommandReceiver> make_command_channel(
      const asio::any_io_executor&, std::size_t);
  explicit CommandReceiver(std::shared_ptr<CommandChannel> channel)
      : channel_(std::move(channel)) {}

  std::shared_ptr<CommandChannel> channel_;
};

// `executor` runs the receiver's completions: the dispatcher's.
std::pair<CommandSender, CommandReceiver> make_command_channel(
    const asio::any_io_executor& executor, std::size_t capacity = kCommandQueueCapacity);

}  // namespace qmt
