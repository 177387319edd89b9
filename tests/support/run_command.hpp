// Runs a program to its end with given standard input, capturing its standard output and
// standard error separately. Every wait is bounded.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qmt::testing {

struct CommandResult {
  int status = -1;  // exit status; -N when ended by signal N
  std::string out;
  std::string err;
};

// `env` entries "NAME=value" are added to the environment, "NAME" alone removes NAME.
// Nothing when the program has not ended within `timeout` (it is then killed).
std::optional<CommandResult> run_command(
    const std::string& program, const std::vector<std::string>& args, const std::string& input = {},
    const std::vector<std::string>& env = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace qmt::testing
