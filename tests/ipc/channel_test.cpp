// The command queue between connections and the dispatcher, on its own.
#include "ipc/channel.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qmt {
namespace {

// poll() stops the context when it runs out of work; a later poll must restart it.
void poll(asio::io_context& context) {
  context.restart();
  context.poll();
}

std::uint32_t tag_of(const IPCCommand& command) { return std::get<ScanProcess>(command.value).pid; }

// What one sender saw: the reply text, "no reply" or "refused".
std::string seen(const Answer& answer) {
  if (const auto* reply = std::get_if<Reply>(&answer)) return std::string(reply->text());
  return std::holds_alternative<NoReply>(answer) ? "no reply" : "refused";
}

// Starts a sender of `command` on `context`; its answer lands in `into`.
void ask(asio::io_context& context, const CommandSender& sender, IPCCommand command,
         std::optional<std::string>& into) {
  asio::co_spawn(
      context,
      [&into, copy = sender, command = std::move(command)]() mutable -> asio::awaitable<void> {
        auto asking = copy.request(std::move(command));
        into = seen(co_await std::move(asking));
      },
      asio::detached);
}

// Takes one request on `context`.
std::optional<CommandRequest> take(asio::io_context& context, CommandReceiver& receiver) {
  std::optional<CommandRequest> taken;
  bool done = false;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        std::optional<CommandRequest> request = co_await receiver.receive();
        if (request) taken.emplace(std::move(*request));
        done = true;
      },
      asio::detached);
  poll(context);
  EXPECT_TRUE(done);
  return taken;
}

// Both ways of waiting for a request: the receiver's coroutine parked, or its thread asleep.
class CommandQueueWait : public ::testing::TestWithParam<ReceiverWait> {};
INSTANTIATE_TEST_SUITE_P(Receiver, CommandQueueWait,
                         ::testing::Values(ReceiverWait::Posted, ReceiverWait::OwnThread),
                         [](const auto& info) {
                           return info.param == ReceiverWait::Posted ? "Posted" : "OwnThread";
                         });

// Senders on a pool of threads, the receiver on its own: each sender's requests arrive
// in its order, each gets its own reply, and the receiver ends after the last sender has
// gone and the queue is drained. Waiting and waking happen many times over.
TEST_P(CommandQueueWait, KeepsEachSendersOrderRepliesToEachAndEndsAfterTheLastSender) {
  asio::io_context dispatcher;
  asio::thread_pool pool(2);
  auto [sender, receiver] = make_command_channel(GetParam());
  PendingReplies pending;
  constexpr std::uint32_t kPerProducer = 300;
  std::atomic<int> wrong_replies{0};
  for (std::uint32_t producer = 1; producer <= 3; ++producer) {
    asio::co_spawn(
        pool,
        [&wrong_replies, copy = sender, producer]() -> asio::awaitable<void> {
          for (std::uint32_t i = 0; i < kPerProducer; ++i) {
            const std::uint32_t tag = producer * 1000 + i;
            auto asking = copy.request(IPCCommand{ScanProcess{tag}});
            if (seen(co_await std::move(asking)) != std::to_string(tag)) ++wrong_replies;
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
          const std::uint32_t tag = tag_of(request->command);
          EXPECT_EQ(tag % 1000, next[tag / 1000]++);
          ++received;
          request->reply.send(Reply{std::to_string(tag), pending.add()});
        }
        ended = true;
      },
      asio::detached);
  dispatcher.run();
  pool.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(received, 3 * kPerProducer);
  EXPECT_EQ(wrong_replies.load(), 0);
}

// Replies wait for a batch: they go back when the queue runs dry, at the batch size, and
// when the dispatcher hands them over before work that may take long; a fixed text comes
// back as it was given.
TEST(CommandQueue, HeldRepliesGoBackWhenDryAtTheBatchSizeOrWhenHandedOver) {
  asio::io_context context;
  auto [sender, receiver] = make_command_channel(ReceiverWait::Posted, 2);
  PendingReplies pending;
  std::vector<std::optional<std::string>> answers(6);
  for (std::uint32_t i = 0; i < answers.size(); ++i) {
    ask(context, sender, IPCCommand{ScanProcess{i}}, answers[i]);
  }
  poll(context);
  const auto answer = [&](std::optional<CommandRequest> request, std::string text) {
    request->reply.send(Reply{std::move(text), pending.add()});
    poll(context);
  };

  answer(take(context, receiver), "0");
  EXPECT_EQ(answers[0], std::nullopt);  // held: more requests wait
  answer(take(context, receiver), "1");
  EXPECT_EQ(answers[1], "1");  // a batch of two
  EXPECT_EQ(answers[0], "0");

  answer(take(context, receiver), "2");
  EXPECT_EQ(answers[2], std::nullopt);
  std::optional<CommandRequest> slow = take(context, receiver);
  receiver.hand_over_replies();
  poll(context);
  EXPECT_EQ(answers[2], "2");
  slow->reply.send(Reply{{}, pending.add(), "fixed"});
  EXPECT_EQ(answers[3], std::nullopt);
  answer(take(context, receiver), "4");
  EXPECT_EQ(answers[3], "fixed");  // a batch of two again
  EXPECT_EQ(answers[4], "4");

  answer(take(context, receiver), "5");
  EXPECT_EQ(answers[5], std::nullopt);

  bool parked = true;  // dry: the receiver hands over what it holds before it waits
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        co_await receiver.receive();
        parked = false;
      },
      asio::detached);
  poll(context);
  EXPECT_TRUE(parked);
  EXPECT_EQ(answers[5], "5");
}

// close() answers the first batch size of requests queued "no reply" and refuses the
// rest, and every later request; a reply held back still arrives.
TEST(CommandQueue, CloseAnswersHeldRepliesDropsQueuedRequestsAndRefusesTheRest) {
  asio::io_context context;
  auto [sender, receiver] = make_command_channel(ReceiverWait::Posted, 2);
  PendingReplies pending;
  std::vector<std::optional<std::string>> answers(4);
  ask(context, sender, IPCCommand{Ping{}}, answers[0]);
  poll(context);
  std::optional<CommandRequest> answered = take(context, receiver);
  answered->reply.send(Reply{"pong", pending.add()});  // held: a ping's reply
  answered.reset();
  for (std::size_t i = 1; i < answers.size(); ++i) {
    ask(context, sender, IPCCommand{ScanProcess{static_cast<std::uint32_t>(i)}}, answers[i]);
  }
  poll(context);

  receiver.close();
  poll(context);
  EXPECT_EQ(answers,
            (std::vector<std::optional<std::string>>{"pong", "no reply", "no reply", "refused"}));

  std::optional<std::string> late;
  ask(context, sender, IPCCommand{Ping{}}, late);
  poll(context);
  EXPECT_EQ(late, "refused");
  EXPECT_EQ(take(context, receiver), std::nullopt);
}

// The end marker comes behind what was sent before it; an unsent reply means "no reply".
TEST(CommandQueue, EndsOnlyAfterTheRequestsSentBeforeTheLastSenderWent) {
  asio::io_context context;
  auto [sender, receiver] = make_command_channel(ReceiverWait::Posted);
  std::optional<std::string> answer;
  ask(context, sender, IPCCommand{ScanProcess{1}}, answer);
  { auto last = std::move(sender); }
  poll(context);

  std::optional<CommandRequest> request = take(context, receiver);
  ASSERT_TRUE(request.has_value());
  request.reset();
  EXPECT_EQ(take(context, receiver), std::nullopt);
  poll(context);
  EXPECT_EQ(answer, "no reply");
}

// A receiver that waits is woken by a request from another thread, however late.
TEST_P(CommandQueueWait, AWaitingReceiverIsWokenByASenderOnAnotherThread) {
  using namespace std::chrono_literals;
  asio::io_context dispatcher;
  auto work = asio::make_work_guard(dispatcher);
  auto [sender, receiver] = make_command_channel(GetParam());
  std::optional<std::uint32_t> tag;
  asio::co_spawn(
      dispatcher,
      [&]() -> asio::awaitable<void> {
        std::optional<CommandRequest> request = co_await receiver.receive();
        if (request) tag = tag_of(request->command);
        work.reset();
      },
      asio::detached);
  std::thread worker([copy = sender] {
    std::this_thread::sleep_for(50ms);
    asio::io_context pool;
    asio::co_spawn(
        pool,
        [copy]() -> asio::awaitable<void> {
          auto asking = copy.request(IPCCommand{ScanProcess{42}});
          co_await std::move(asking);
        },
        asio::detached);
    pool.run_for(10s);
  });
  dispatcher.run_for(10s);
  receiver.close();
  worker.join();
  EXPECT_EQ(tag, 42u);
}

}  // namespace
}  // namespace qmt
