// A command line from the agent, read into one of six commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"

namespace qmt {

struct ScanProcess {
  std::uint32_t pid = 0;
};
struct ScanFile {
  std::string path;
};
struct Entropy {
  std::string path;
};
struct ReloadRules {};
struct Ping {};
struct Shutdown {};

struct IPCCommand {
  std::variant<ScanProcess, ScanFile, Entropy, ReloadRules, Ping, Shutdown> value;

  // `line` is one trimmed command line. The error is the exact text for the agent.
  static Result<IPCCommand> from_json(std::string_view line);
};

}  // namespace qmt
