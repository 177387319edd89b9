#include "main/service.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>

#include "base/log.hpp"
#include "ipc/channel.hpp"
#include "ipc/listener.hpp"
#include "main/config.hpp"
#include "main/dispatcher.hpp"
#include "main/publishing.hpp"
#include "scanner/scanner.hpp"

namespace qmt {
namespace {

using log::Field;
using log::Target;

// How long the stop waits for connections to write replies they already hold.
constexpr auto kReplyFlushLimit = std::chrono::milliseconds(500);

void log_configuration(const Config& config) {
  const std::string nats_shown = mask_address_credentials(config.nats);
  log::info(
      Target::Main, "Configuration loaded",
      {Field::display("pipe", config.pipe), Field::display("nats", nats_shown),
       Field::display("agent_id", config.agent_id), Field::display("rules_dir", config.rules_dir)});
}

std::optional<Scanner> build_scanner(const Config& config) {
  Result<Scanner> scanner = Scanner::create(config.rules_dir);
  if (!scanner) {
    log::warn(
        Target::Main,
        fmt::format("YARA scanner initialization failed: {} — scanning disabled", scanner.error()));
    return std::nullopt;
  }
  log::info(Target::Main, "YARA scanner initialized");
  return std::move(scanner).value();
}

// The listener task's body. Its own copy of the sender goes only after the error is
// logged, so the stop that may follow is logged after it.
asio::awaitable<void> run_listener_task(std::string path, CommandSender commands) {
  // Started in a named local: g++ 12 mishandles by-value arguments built inside a
  // co_await expression.
  auto listening = start_listener(std::move(path), commands);
  const Error failure = co_await std::move(listening);
  log::error(Target::Main, fmt::format("IPC listener error: {}", failure.message));
}

void log_task_failure(const std::exception_ptr& failure) {
  log::task_failure(Target::Main, "IPC listener task", failure);
}

asio::awaitable<void> start_and_serve(Runtime& runtime, std::span<const char* const> args) {
  log::info(Target::Main, "QMT Compute Sidecar starting");
  const Config config = Config::from_args(args);
  log_configuration(config);

  PendingReplies replies;
  CountingOptions counting;
  counting.pool = runtime.pool_executor();  // counts part of each large file
  DispatcherState state{config, replies, build_scanner(config), std::nullopt, counting};
  auto attempt = connect_nats(runtime.pool_executor(), config.nats);
  state.nats = co_await std::move(attempt);

  // This thread runs the dispatcher alone: it may sleep in place while no command waits.
  auto [sender, receiver] = make_command_channel(ReceiverWait::OwnThread);
  asio::co_spawn(runtime.pool_executor(), run_listener_task(config.pipe, std::move(sender)),
                 log_task_failure);
  log::info(Target::Main, "QMT Compute Sidecar ready — waiting for commands");

  co_await run_dispatcher(state, receiver);

  log::info(Target::Main, "QMT Compute Sidecar stopped");
  receiver.close();
  state.nats.reset();  // not flushed
  state.scanner.reset();
  // Bounded: a connection that holds the reply to `shutdown` gets to write it before exit.
  // This thread has nothing else to run meanwhile, and sleeps.
  replies.wait_all_written(kReplyFlushLimit);
}

}  // namespace

int run_service(Runtime& runtime, std::span<const char* const> args) {
  asio::io_context& main_context = runtime.main_context();
  // The dispatcher sleeps on its thread without pending work on this context: hold the
  // context open until the main routine itself has ended.
  auto work = asio::make_work_guard(main_context);
  asio::co_spawn(main_context, start_and_serve(runtime, args),
                 [&](const std::exception_ptr& failure) {
                   work.reset();
                   main_context.stop();
                   if (failure) std::rethrow_exception(failure);  // a bug: end loudly
                 });
  main_context.run();
  return 0;
}

}  // namespace qmt
