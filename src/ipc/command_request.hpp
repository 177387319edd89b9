// The two kinds of channel where the connection tasks (worker pool) meet the dispatcher
// (first thread).
//
// Design: the command channel is one bounded concurrent channel of CommandRequest
// (capacity kCommandQueueCapacity): many senders, one receiver, first in, first out.
// CommandSender is a copyable handle; when its last copy goes, an end marker is queued
// behind the requests already buffered, so the dispatcher answers those before it sees
// the end. The reply channel is made per request (capacity 1): the dispatcher sends exactly
// one text on it, or drops it unsent, which the waiting connection sees as "no reply".
// Nothing here takes a lock: the channels are Asio's concurrent channels.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ipc/command.hpp"

namespace qmt {

inline constexpr std::size_t kCommandQueueCapacity = 32;

using ReplyChannel = asio::experimental::concurrent_channel<void(asio::error_code, std::string)>;

// The dispatcher's end of one request's reply channel.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplyChannel> channel) : channel_(std::move(channel)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) = delete;
  ~ReplySender();  // unsent: closes the channel, so the connection stops waiting

  // Never waits: the one reply always has room. Discarded when the connection has gone.
  void send(std::string text);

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

  // The reply, or nothing when the request was dropped unanswered.
  asio::awaitable<std::optional<std::string>> receive();

  // Call once the received reply has been written (or its write has failed).
  static void reply_written();

 private:
  std::shared_ptr<ReplyChannel> channel_;
};

// Replies that the dispatcher has handed over and connections have not yet written; the
// stop waits a bounded time for this to reach zero.
int replies_in_flight();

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
