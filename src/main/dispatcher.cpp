#include "main/dispatcher.hpp"

#include <chrono>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "base/log.hpp"
#include "ipc/reply.hpp"
#include "main/publishing.hpp"
#include "scanner/elapsed.hpp"
#include "scanner/entropy.hpp"

namespace qmt {
namespace {

using Clock = std::chrono::steady_clock;

struct Outcome {
  std::optional<std::string> reply;  // none: the request goes unanswered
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

// Writing the text allocates, and that alone can fail; the result is then neither published
// nor answered, and the service goes on.
std::optional<std::string> text_of(const ScanResult& result) {
  try {
    return result.to_json();
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

// Scan results go to NATS before the reply is sent, so the reply follows the publication.
// One text serves both: the payload is the reply's bytes by construction.
asio::awaitable<Outcome> publish_and_reply(DispatcherState& state, const ScanResult& result) {
  std::optional<std::string> text = text_of(result);
  if (!text) co_return Outcome{};
  co_await publish_scan_result(state.nats ? &*state.nats : nullptr, state.config.agent_id, *text);
  co_return Outcome{std::move(text)};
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
  const ScanResult result = state.scanner ? state.scanner->scan_file(command.path, state.counting)
                                          : scanner_missing("file", command.path, start);
  co_return co_await publish_and_reply(state, result);
}

asio::awaitable<Outcome> execute(DispatcherState& state, const Entropy& command,
                                 Clock::time_point start) {
  ScanResult result;
  result.scan_type = "entropy";
  result.target = command.path;
  result.entropy = file_entropy(command.path, state.counting);
  result.success = result.entropy.has_value();
  if (!result.success) result.error = "failed to read file";
  result.duration_ms = elapsed_ms(start);
  co_return Outcome{text_of(result)};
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

asio::awaitable<DispatcherEnd> run_dispatcher(DispatcherState& state, CommandReceiver& commands) {
  for (;;) {
    std::optional<CommandRequest> request = co_await commands.receive();
    if (!request) co_return DispatcherEnd::ChannelEnded;
    const Clock::time_point start = Clock::now();
    Outcome outcome =
        co_await std::visit([&](const auto& command) { return execute(state, command, start); },
                            request->command.value);
    if (outcome.reply) request->reply.send(Reply{std::move(*outcome.reply), state.replies.add()});
    if (outcome.stop) co_return DispatcherEnd::ShutdownCommand;
  }
}

}  // namespace qmt
