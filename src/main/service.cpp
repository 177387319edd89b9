#include "main/service.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "ipc/channel.hpp"
#include "ipc/listener.hpp"
#include "main/config.hpp"
#include "main/dispatcher.hpp"
#include "main/publishing.hpp"
#include "main/service_manager.hpp"
#include "scanner/scanner.hpp"

namespace qmt {
namespace {

using log::Field;
using log::Target;

// How long the stop waits for connections to write replies they already hold.
constexpr auto kReplyFlushLimit = std::chrono::milliseconds(500);

// A stop that follows the listener's end is a failure the service manager must see.
constexpr int kExitStopped = 0;
constexpr int kExitListenerEnded = 1;

// The service runs on whether or not the manager heard it; the warning tells why a unit
// waits for readiness in vain.
void tell(const ServiceManager& manager, const std::string& message) {
  const Result<bool> sent = manager.notify(message);
  if (!sent) {
    log::warn(Target::Main, fmt::format("Failed to notify the service manager: {}", sent.error()));
  }
}

std::string serving_status(bool nats_connected) {
  return nats_connected ? "STATUS=serving; results published to NATS"
                        : "STATUS=serving; NATS unreachable at start-up, results over IPC only";
}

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
// logged, so the stop that may follow is logged after it. The service manager hears that
// the service is ready only once the socket listens, with the NATS state as its status.
asio::awaitable<void> run_listener_task(std::string path, CommandSender commands,
                                        ServiceManager manager, std::string status) {
  // Started in a named local: g++ 12 mishandles by-value arguments built inside a
  // co_await expression.
  auto listening = start_listener(std::move(path), commands, {},
                                  [&manager, &status] { tell(manager, "READY=1\n" + status); });
  const Error failure = co_await std::move(listening);
  const std::string text = fmt::format("IPC listener error: {}", failure.message);
  log::error(Target::Main, text);
  tell(manager, "STATUS=" + text);
}

void log_task_failure(const std::exception_ptr& failure) {
  log::task_failure(Target::Main, "IPC listener task", failure);
}

asio::awaitable<int> start_and_serve(Runtime& runtime, std::span<const char* const> args) {
  log::info(Target::Main, "QMT Compute Sidecar starting");
  const Config config = Config::from_args(args);
  log_configuration(config);
  const ServiceManager manager(std::getenv("NOTIFY_SOCKET"));

  PendingReplies replies;
  CountingOptions counting;
  counting.pool = runtime.pool_executor();  // counts part of each large file
  DispatcherState state{config, replies, build_scanner(config), std::nullopt, counting};
  auto attempt = connect_nats(runtime.pool_executor(), config.nats);
  state.nats = co_await std::move(attempt);

  // This thread runs the dispatcher alone: it may sleep in place while no command waits.
  auto [sender, receiver] = make_command_channel(ReceiverWait::OwnThread);
  asio::co_spawn(runtime.pool_executor(),
                 run_listener_task(config.pipe, std::move(sender), manager,
                                   serving_status(state.nats.has_value())),
                 log_task_failure);
  log::info(Target::Main, "QMT Compute Sidecar ready — waiting for commands");

  const DispatcherEnd end = co_await run_dispatcher(state, receiver);

  tell(manager, "STOPPING=1\nSTATUS=stopping");
  log::info(Target::Main, "QMT Compute Sidecar stopped");
  receiver.close();
  state.nats.reset();  // not flushed
  state.scanner.reset();
  // Bounded: a connection that holds the reply to `shutdown` gets to write it before exit.
  // This thread has nothing else to run meanwhile, and sleeps.
  replies.wait_all_written(kReplyFlushLimit);
  co_return end == DispatcherEnd::ShutdownCommand ? kExitStopped : kExitListenerEnded;
}

}  // namespace

int run_service(Runtime& runtime, std::span<const char* const> args) {
  asio::io_context& main_context = runtime.main_context();
  // The dispatcher sleeps on its thread without pending work on this context: hold the
  // context open until the main routine itself has ended.
  auto work = asio::make_work_guard(main_context);
  int status = kExitListenerEnded;
  asio::co_spawn(main_context, start_and_serve(runtime, args),
                 [&](const std::exception_ptr& failure, int end_status) {
                   work.reset();
                   main_context.stop();
                   if (failure) std::rethrow_exception(failure);  // a bug: end loudly
                   status = end_status;
                 });
  main_context.run();
  return status;
}

}  // namespace qmt
