#include "ipc/command_request.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>

namespace qmt {
namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::atomic<int> g_replies_in_flight{0};

}  // namespace

ReplySender::~ReplySender() {
  if (channel_) channel_->close();
}

void ReplySender::send(std::string text) {
  if (!channel_) return;
  // Counted before the hand-over, so the connection's decrement can never come first.
  g_replies_in_flight.fetch_add(1);
  if (!channel_->try_send(asio::error_code{}, std::move(text))) g_replies_in_flight.fetch_sub(1);
  // Sent (or refused): never close, since closing drops a value the channel still holds.
  channel_.reset();
}

ReplyReceiver::~ReplyReceiver() {
  if (channel_) channel_->close();
}

asio::awaitable<std::optional<std::string>> ReplyReceiver::receive() {
  auto [error, text] = co_await channel_->async_receive(kAsTuple);
  if (error) co_return std::nullopt;
  co_return std::move(text);
}

void ReplyReceiver::reply_written() { g_replies_in_flight.fetch_sub(1); }

int replies_in_flight() { return g_replies_in_flight.load(); }

std::pair<ReplySender, ReplyReceiver> make_reply_channel(const asio::any_io_executor& executor) {
  auto channel = std::make_shared<ReplyChannel>(executor, 1);
  return {ReplySender(channel), ReplyReceiver(channel)};
}

CommandSender::Lifeline::~Lifeline() {
  if (!channel) return;
  // Queued behind everything sent so far; the handler keeps the channel alive until the
  // marker is taken or the channel is closed.
  channel->async_send(asio::error_code{}, CommandMessage{}, [keep = channel](asio::error_code) {});
}

asio::awaitable<bool> CommandSender::send(CommandRequest request) const {
  CommandMessage message(std::move(request));
  auto [error] =
      co_await lifeline_->channel->async_send(asio::error_code{}, std::move(message), kAsTuple);
  co_return !error;
}

asio::awaitable<std::optional<CommandRequest>> CommandReceiver::receive() {
  auto [error, message] = co_await channel_->async_receive(kAsTuple);
  if (error) co_return std::nullopt;
  co_return std::move(message);
}

void CommandReceiver::close() {
  // Senders waiting for room fail first, so none of them reports success for a request
  // that is then dropped. Then the buffered requests are taken and dropped, which closes
  // their reply channels: their connections learn that no reply will come. Closing comes
  // last, since a closed channel neither yields nor frees what it still holds.
  channel_->cancel();
  while (channel_->try_receive([](asio::error_code, CommandMessage) {})) {
  }
  channel_->close();
}

std::pair<CommandSender, CommandReceiver> make_command_channel(
    const asio::any_io_executor& executor, std::size_t capacity) {
  auto channel = std::make_shared<CommandChannel>(executor, capacity);
  // Built in place: a temporary Lifeline would queue an end marker when it went.
  auto lifeline = std::make_shared<CommandSender::Lifeline>(channel);
  return {CommandSender(std::move(lifeline)), CommandReceiver(std::move(channel))};
}

}  // namespace qmt
