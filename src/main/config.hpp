// The service's four settings, taken from the positional command-line arguments.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qmt {

struct Config {
  std::string pipe = R"(\\.\pipe\tarrowind-qmt-compute)";
  std::string nats = "nats://localhost:4222";
  std::string agent_id = "unknown";
  std::string rules_dir = "/etc/tarrowind/yara-rules";

  // Position 1..4 replace the defaults in order; later arguments are ignored. Nothing is
  // trimmed or checked; bytes that are not UTF-8 become U+FFFD.
  static Config from_args(std::span<const char* const> args);
};

// The address as it may be shown, read with the client's own split of each entry: a password
// (or a lone token) becomes "***"; scheme, user name, host and port stay. Of an address the
// client refuses, only scheme words and well-formed hosts and ports stay.
std::string mask_address_credentials(std::string_view address);

}  // namespace qmt
