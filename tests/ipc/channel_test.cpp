// The channels between connections and the dispatcher, on their own.
#include "ipc/channel.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <thread>
#include <vector>

namespace qmt {
namespace {

// poll() stops the context when it runs out of work; a later poll must restart it.
void poll(asio::io_context& context) {
  context.restart();
  context.poll();
}

CommandRequest ping_request(const asio::any_io_executor& executor, std::uint32_t tag) {
  auto reply = make_reply_channel(executor);
  return CommandRequest{IPCCommand{ScanProcess{tag}}, std::move(reply.first)};
}

std::uint32_t tag_of(const CommandRequest& request) {
  return std::get<ScanProcess>(request.command.value).pid;
}

TEST(CommandChannel, KeepsEachSendersOrderAndEndsAfterTheLastSenderWithQueueDrained) {
  asio::io_context dispatcher;
  asio::thread_pool pool(2);
  // Taken before any channel operation starts and held until the receiver ends: a send
  // completing on another thread can otherwise find the context idle and stop it for good.
  auto work = asio::make_work_guard(dispatcher);
  auto [sender, receiver] = make_command_channel(dispatcher.get_executor());
  constexpr std::uint32_t kPerProducer = 200;
  for (std::uint32_t producer = 1; producer <= 3; ++producer) {
    asio::co_spawn(
        pool,
        [copy = sender, producer, executor = pool.get_executor()]() -> asio::awaitable<void> {
          for (std::uint32_t i = 0; i < kPerProducer; ++i) {
            CommandRequest request = ping_request(executor, producer * 1000 + i);
            EXPECT_TRUE(co_await copy.send(std::move(request)));
          }
        },
        asio::detached);
  }
  { auto last = std::move(sender); }  // only the producers' copies remain

  std::vector<std::uint32_t> next(4, 0);
  std::size_t received = 0;
  bool ended = false;
  asio::co_spawn(
      dispatcher,
      [&]() -> asio::awaitable<void> {
        while (auto request = co_await receiver.receive()) {
          const std::uint32_t producer = tag_of(*request) / 1000;
          EXPECT_EQ(tag_of(*request) % 1000, next[producer]++);
          ++received;
        }
        ended = true;
        work.reset();
      },
      asio::detached);
  dispatcher.run();
  pool.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(received, 3 * kPerProducer);
}

TEST(CommandChannel, FullChannelMakesTheSenderWait) {
  asio::io_context context;
  auto [sender, receiver] = make_command_channel(context.get_executor(), 2);
  int sent = 0;
  asio::co_spawn(
      context,
      [&, copy = sender]() -> asio::awaitable<void> {
        for (std::uint32_t i = 0; i < 3; ++i) {
          CommandRequest request = ping_request(context.get_executor(), i);
          if (co_await copy.send(std::move(request))) ++sent;
        }
      },
      asio::detached);
  poll(context);
  EXPECT_EQ(sent, 2);

  std::optional<std::uint32_t> first;
  asio::co_spawn(
      context, [&]() -> asio::awaitable<void> { first = tag_of(*co_await receiver.receive()); },
      asio::detached);
  poll(context);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(sent, 3);
}

TEST(CommandChannel, CloseDropsQueuedRequestsUnansweredAndFailsLaterSends) {
  asio::io_context context;
  auto [sender, receiver] = make_command_channel(context.get_executor(), 1);
  std::optional<std::optional<Reply>> queued_reply;
  std::vector<bool> send_results;
  asio::co_spawn(
      context,
      [&, copy = sender]() -> asio::awaitable<void> {
        auto [reply_sender, reply_receiver] = make_reply_channel(context.get_executor());
        CommandRequest request{IPCCommand{Ping{}}, std::move(reply_sender)};
        send_results.push_back(co_await copy.send(std::move(request)));
        queued_reply = co_await reply_receiver.receive();
      },
      asio::detached);
  asio::co_spawn(
      context,
      [&, copy = sender]() -> asio::awaitable<void> {
        CommandRequest request = ping_request(context.get_executor(), 1);
        send_results.push_back(co_await copy.send(std::move(request)));  // waits: full
      },
      asio::detached);
  poll(context);
  ASSERT_EQ(send_results.size(), 1u);

  receiver.close();
  poll(context);
  ASSERT_TRUE(queued_reply.has_value());
  EXPECT_FALSE(queued_reply->has_value());  // no reply will come
  EXPECT_EQ(send_results, (std::vector<bool>{true, false}));

  asio::co_spawn(
      context,
      [&, copy = sender]() -> asio::awaitable<void> {
        CommandRequest request = ping_request(context.get_executor(), 2);
        send_results.push_back(co_await copy.send(std::move(request)));
      },
      asio::detached);
  poll(context);
  EXPECT_EQ(send_results.back(), false);
}

TEST(ReplyChannel, CarriesOneReplyOrReportsThatNoneWillCome) {
  asio::io_context context;
  PendingReplies pending(context.get_executor());
  std::vector<std::optional<std::string>> received;
  auto receive_into = [&](ReplyReceiver receiver) {
    asio::co_spawn(
        context,
        [&, r = std::move(receiver)]() mutable -> asio::awaitable<void> {
          std::optional<Reply> reply = co_await r.receive();
          received.push_back(reply ? std::optional(reply->text) : std::nullopt);
        },
        asio::detached);
  };

  auto [answered, answered_receiver] = make_reply_channel(context.get_executor());
  receive_into(std::move(answered_receiver));
  answered.send(Reply{"{\"status\":\"ok\"}", pending.add()});

  {
    auto [dropped, dropped_receiver] = make_reply_channel(context.get_executor());
    receive_into(std::move(dropped_receiver));
  }

  auto [orphan, orphan_receiver] = make_reply_channel(context.get_executor());
  { auto gone = std::move(orphan_receiver); }
  orphan.send(Reply{"lost", pending.add()});  // the connection has gone: discarded quietly

  context.run();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], "{\"status\":\"ok\"}");
  EXPECT_EQ(received[1], std::nullopt);
}

// The stop's wait ends when the last held reply goes, on another thread, long before its
// limit; with nothing held it ends at once; with a reply never written, at the limit.
TEST(PendingReplies, WaitEndsWhenTheLastReplyIsWrittenOrAtTheLimit) {
  using namespace std::chrono_literals;
  asio::io_context context;
  PendingReplies pending(context.get_executor());
  const auto waited = [&](std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(context, pending.all_written(limit), asio::detached);
    context.restart();
    context.run();
    return std::chrono::steady_clock::now() - start;
  };
  EXPECT_LT(waited(60s), 30s);  // nothing held

  std::optional<PendingReplies::Token> held = pending.add();
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    held.reset();  // written on a worker thread
  });
  EXPECT_LT(waited(60s), 30s);
  writer.join();

  PendingReplies::Token never_written = pending.add();
  EXPECT_GE(waited(100ms), 100ms);
}

}  // namespace
}  // namespace qmt
