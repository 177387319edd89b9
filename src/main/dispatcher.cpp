#include "main/dispatcher.hpp"

#include <chrono>
#include <string>
#include <variant>

#include "ipc/reply.hpp"
#include "main/log.hpp"
#include "main/publisher.hpp"
#include "scanner/elapsed.hpp"
#include "scanner/entropy.hpp"

namespace qmt {
namespace {

using Clock = std::chrono::steady_clock;

struct Outcome {
  std::string reply;
  bool stop = false;
};

ScanResult scanner_missing(std::string scan_type, std::string target, Clock::time_point start) {
  ScanResult result;
  result.scan_type = std::move(scan_type);
  result.target = std::move(target);
  result.error = "YARA scanner not initialized";
  result.duration_ms = elapsed_ms(start);
  return result;
}

// Scan results go to NATS before the reply is made, so the reply follows the publication.
asio::awaitable<Outcome> publish_and_reply(DispatcherState& state, const ScanResult& result) {
  co_await publish_scan_result(state.nats ? &*state.nats : nullptr, state.config.agent_id, result);
  co_return Outcome{result.to_json()};
}

asio::awaitable<Outcome> execute(DispatcherState& state, const ScanProcess& command,
                                 Clock::time_point start) {
  const ScanResult result = state.scanner
                                ? state.scanner->scan_process(command.pid)
                                : scanner_missing("process", std::to_string(command.pid), start);
  co_return co_await publish_and_reply(state, result);
}

asio::awaitable<Outcome> execute(DispatcherState& state, const ScanFile& command,
                                 Clock::time_point start) {
  const ScanResult result = state.scanner ? state.scanner->scan_file(command.path)
                                          : scanner_missing("file", command.path, start);
  co_return co_await publish_and_reply(state, result);
}

asio::awaitable<Outcome> execute(DispatcherState&, const Entropy& command,
                                 Clock::time_point start) {
  ScanResult result;
  result.scan_type = "entropy";
  result.target = command.path;
  result.entropy = file_entropy(command.path);
  result.success = result.entropy.has_value();
  if (!result.success) result.error = "failed to read file";
  result.duration_ms = elapsed_ms(start);
  co_return Outcome{result.to_json()};
}

// A failed reload keeps the scanner in use, or none.
asio::awaitable<Outcome> execute(DispatcherState& state, const ReloadRules&, Clock::time_point) {
  Result<Scanner> scanner = Scanner::create(state.config.rules_dir);
  if (!scanner) co_return Outcome{reload_failure_reply(scanner.error())};
  state.scanner.emplace(std::move(scanner).value());
  co_return Outcome{std::string(kReloadSuccessReply)};
}

asio::awaitable<Outcome> execute(DispatcherState&, const Ping&, Clock::time_point) {
  co_return Outcome{std::string(kPingReply)};
}

asio::awaitable<Outcome> execute(DispatcherState&, const Shutdown&, Clock::time_point) {
  log::info(log::Target::Main, "Shutdown command received");
  co_return Outcome{std::string(kShutdownReply), true};
}

}  // namespace

asio::awaitable<void> run_dispatcher(DispatcherState& state, CommandReceiver& commands) {
  for (;;) {
    std::optional<CommandRequest> request = co_await commands.receive();
    if (!request) co_return;
    const Clock::time_point start = Clock::now();
    Outcome outcome =
        co_await std::visit([&](const auto& command) { return execute(state, command, start); },
                            request->command.value);
    request->reply.send(std::move(outcome.reply));
    if (outcome.stop) co_return;
  }
}

}  // namespace qmt
