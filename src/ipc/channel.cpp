#include "ipc/channel.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace qmt {
namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

struct PendingReplies::Token::State {
  explicit State(const asio::any_io_executor& executor) : all_written(executor) {}
  std::atomic<int> count{0};
  std::atomic<bool> waiting{false};
  asio::steady_timer all_written;  // cancelled when the count drops to zero while waited on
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
  // Sequentially consistent with all_written(): either the waiter sees the count at zero,
  // or this sees the waiter and wakes it.
  if (state_->count.fetch_sub(1) == 1 && state_->waiting.load()) {
    asio::post(state_->all_written.get_executor(),
               [state = state_] { state->all_written.cancel(); });
  }
  state_.reset();
}

PendingReplies::PendingReplies(const asio::any_io_executor& executor)
    : state_(std::make_shared<Token::State>(executor)) {}

PendingReplies::Token PendingReplies::add() {
  state_->count.fetch_add(1);
  return Token(state_);
}

asio::awaitable<void> PendingReplies::all_written(std::chrono::milliseconds limit) {
  state_->waiting.store(true);
  if (state_->count.load() == 0) co_return;
  // A wake-up posted by the last token runs on this executor, so after the wait has begun.
  state_->all_written.expires_after(limit);
  co_await state_->all_written.async_wait(kAsTuple);
}

ReplySender::~ReplySender() {
  if (channel_) channel_->close();
}

void ReplySender::send(Reply reply) {
  if (!channel_) return;
  // Refused when the connection has gone: the reply, token and all, is dropped here.
  (void)channel_->try_send(asio::error_code{}, std::move(reply));
  // Sent (or refused): never close, since closing drops a value the channel still holds.
  channel_.reset();
}

ReplyReceiver::~ReplyReceiver() {
  if (channel_) channel_->close();
}

asio::awaitable<std::optional<Reply>> ReplyReceiver::receive() {
  auto [error, reply] = co_await channel_->async_receive(kAsTuple);
  if (error) co_return std::nullopt;
  co_return std::move(reply);
}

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
