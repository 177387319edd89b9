#include "main/service.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <optional>

#include "main/config.hpp"
#include "main/log.hpp"
#include "scanner/scanner.hpp"

namespace qmt {
namespace {

using log::Field;
using log::Target;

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

asio::awaitable<void> start_and_serve(Runtime& runtime, std::span<const char* const> args) {
  log::info(Target::Main, "QMT Compute Sidecar starting");
  const Config config = Config::from_args(args);
  log_configuration(config);
  std::optional<Scanner> scanner = build_scanner(config);
  (void)runtime;
  log::info(Target::Main, "QMT Compute Sidecar stopped");
  co_return;
}

}  // namespace

int run_service(Runtime& runtime, std::span<const char* const> args) {
  asio::io_context& main_context = runtime.main_context();
  asio::co_spawn(main_context, start_and_serve(runtime, args), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);  // a bug: let it end the process loudly
  });
  main_context.run();
  return 0;
}

}  // namespace qmt
