/*
 * Answers the help and version options before any setting is read, and rewrites the NATS address
 * argument in place so the process list shows only its masked form. informational_text looks only
 * at the first argument. hide_nats_credentials uses mask_address_credentials and changes argv
 * bytes, so it must run after the settings have been copied out.
 */
#include "main/command_line.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/version.hpp"
#include "main/config.hpp"

namespace qmt {
namespace {

// argv[0] is the program and argv[1] the socket, so the address sits at index 2.
constexpr std::size_t kNatsPosition = 2;

constexpr const char* kUsage =
    "Usage: qmt-compute [SOCKET [NATS [AGENT_ID [RULES_DIR]]]]\n"
    "       qmt-compute -h | --help | -V | --version\n"
    "\n"
    "The scanning sidecar of a host-monitoring agent: answers the agent's JSON commands on a\n"
    "Unix-domain socket, one at a time, and publishes scan results to NATS.\n"
    "\n"
    "Settings, by position; a later one can be given only with all earlier ones:\n"
    "  SOCKET     the socket path (default: \\\\.\\pipe\\tarrowind-qmt-compute in the\n"
    "             working directory)\n"
    "  NATS       the NATS server address (default: nats://localhost:4222)\n"
    "  AGENT_ID   the agent identifier in the subject of results (default: unknown)\n"
    "  RULES_DIR  the rules directory (default: /etc/tarrowind/yara-rules)\n"
    "\n"
    "Options, only as the first argument:\n"
    "  -h, --help     print this text\n"
    "  -V, --version  print the version\n"
    "\n"
    "See qmt-compute(8).\n";

}  // namespace

std::optional<std::string> informational_text(std::span<const char* const> args) {
  // With only the program name there is nothing to check; a help flag in a later position is read
  // as a setting.
  if (args.size() < 2) return std::nullopt;
  const std::string_view first(args[1]);
  if (first == "-h" || first == "--help") return std::string(kUsage);
  if (first == "-V" || first == "--version") return "qmt-compute " + std::string(kVersion) + "\n";
  return std::nullopt;
}

void hide_nats_credentials(std::span<char*> args) {
  if (args.size() <= kNatsPosition) return;
  char* argument = args[kNatsPosition];
  const std::size_t length = std::strlen(argument);
  const std::string shown = mask_address_credentials(argument);
  // An address the masking leaves unchanged, one without an '@' for example, stays as it is.
  if (shown == argument) return;
  if (shown.size() <= length) {
    std::memcpy(argument, shown.data(), shown.size());
    std::fill(argument + shown.size(), argument + length, '\0');
  } else {
    // The masked form does not fit, so every byte, host included, becomes '*'.
    std::fill(argument, argument + length, '*');
  }
}

}  // namespace qmt
