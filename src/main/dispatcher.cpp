#include "main/dispatcher.hpp"

#include <chrono>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "base/log.hpp"
#include "ipc/reply.hpp"
#include "main/publishing.hpp"
#include "scanner/elapsed.hpp"
#include "scanner/entropy.hpp"

namespace qmt {
namespace {

using Clock = std::chrono::steady_clock;

// What a command leaves to do: a reply to send, or none, and whether to stop after it.
struct Outcome {
  std::string owned;
  std::string_view fixed;  // a fixed reply, set instead of `owned`
  bool answered = true;    // false: the request goes unanswered
  bool stop = false;
};

Outcome unanswered() {
  Outcome outcome;
  outcome.answered = false;
  return outcome;
}

Outcome owned_reply(std::string text) {
  Outcome outcome;
  outcome.owned = std::move(text);
  return outcome;
}

Outcome fixed_reply(std::string_view text, bool stop = false) {
  Outcome outcome;
  outcome.fixed = text;
  outcome.stop = stop;
  return outcome;
}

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

Outcome reply_with(const ScanResult& result) {
  std::optional<std::string> text = text_of(result);
  if (!text) return unanswered();
  return owned_reply(std::move(*text));
}

// Scan results go to NATS before the reply is sent, so the reply follows the publication.
// One text serves both: the payload is the reply's bytes by construction.
asio::awaitable<Outcome> publish_and_reply(DispatcherState& state, const ScanResult& result) {
  std::optional<std::string> text = text_of(result);
  if (!text) co_return unanswered();
  co_await publish_scan_result(state.nats ? &*state.nats : nullptr, state.config.agent_id, *text);
  co_return owned_reply(std::move(*text));
}

ScanResult scan(DispatcherState& state, const ScanProcess& command, Clock::time_point start) {
  return state.scanner ? state.scanner->scan_process(command.pid)
                       : scanner_missing("process", std::to_string(command.pid), start);
}

ScanResult scan(DispatcherState& state, const ScanFile& command, Clock::time_point start) {
  return state.scanner ? state.scanner->scan_file(command.path, state.counting)
                       : scanner_missing("file", command.path, start);
}

// The commands that do not publish finish without waiting on anything.
Outcome execute(DispatcherState& state, const Entropy& command, Clock::time_point start) {
  ScanResult result;
  result.scan_type = "entropy";
  result.target = command.path;
  result.entropy = file_entropy(command.path, state.counting);
  result.success = result.entropy.has_value();
  if (!result.success) result.error = "failed to read file";
  result.duration_ms = elapsed_ms(start);
  return reply_with(result);
}

// A failed reload keeps the scanner in use, or none.
Outcome execute(DispatcherState& state, const ReloadRules&, Clock::time_point) {
  Result<Scanner> scanner = Scanner::create(state.config.rules_dir);
  if (!scanner) return owned_reply(reload_failure_reply(scanner.error()));
  state.scanner.emplace(std::move(scanner).value());
  return fixed_reply(kReloadSuccessReply);
}

Outcome execute(DispatcherState&, const Ping&, Clock::time_point) {
  return fixed_reply(kPingReply);
}

Outcome execute(DispatcherState&, const Shutdown&, Clock::time_point) {
  log::info(log::Target::Main, "Shutdown command received");
  return fixed_reply(kShutdownReply, true);
}

bool publishes(const IPCCommand& command) {
  return std::holds_alternative<ScanProcess>(command.value) ||
         std::holds_alternative<ScanFile>(command.value);
}

// Replies held back by the channel wait only behind quick work: a ping, a small file's
// measure. Before anything else they are handed over (the measure of a large file does
// that itself, once it knows the file's size).
asio::awaitable<Outcome> execute_scan(DispatcherState& state, CommandReceiver& commands,
                                      const IPCCommand& command) {
  const Clock::time_point start = Clock::now();
  commands.hand_over_replies();
  const ScanResult result = std::visit(
      [&](const auto& c) {
        if constexpr (requires { scan(state, c, start); }) {
          return scan(state, c, start);
        } else {
          return ScanResult{};  // not a scan: never called so
        }
      },
      command.value);
  co_return co_await publish_and_reply(state, result);
}

// Every other command, without a coroutine of its own.
Outcome execute_now(DispatcherState& state, CommandReceiver& commands, const IPCCommand& command) {
  const Clock::time_point start = Clock::now();
  if (std::holds_alternative<ReloadRules>(command.value)) commands.hand_over_replies();
  return std::visit(
      [&](const auto& c) {
        if constexpr (requires { execute(state, c, start); }) {
          return execute(state, c, start);
        } else {
          return unanswered();  // a scan: never called so
        }
      },
      command.value);
}

}  // namespace

asio::awaitable<DispatcherEnd> run_dispatcher(DispatcherState& state, CommandReceiver& commands) {
  state.counting.before_long_measure = [&commands] { commands.hand_over_replies(); };
  for (;;) {
    std::optional<CommandRequest> request = co_await commands.receive();
    if (!request) co_return DispatcherEnd::QueueEnded;
    // Not a conditional expression: g++ 12 mishandles a co_await inside one.
    Outcome outcome;
    if (publishes(request->command)) {
      outcome = co_await execute_scan(state, commands, request->command);
    } else {
      outcome = execute_now(state, commands, request->command);
    }
    if (outcome.answered) {
      request->reply.send(Reply{std::move(outcome.owned), state.replies.add(), outcome.fixed});
    }
    if (outcome.stop) co_return DispatcherEnd::ShutdownCommand;
  }
}

}  // namespace qmt
