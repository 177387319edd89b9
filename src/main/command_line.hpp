// What the command line asks for besides the four settings: usage or version text, and
// the NATS address's credentials taken out of the process list.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace qmt {

// The text for standard output when the first argument is exactly -h, --help, -V or
// --version; nothing otherwise, and every argument is then a setting.
std::optional<std::string> informational_text(std::span<const char* const> args);

// Overwrites the NATS address argument (position 2) in place with its masked form, so that
// /proc/PID/cmdline and ps show "***" for a password or token. The bytes the masked form
// does not need become NULs; a masked form longer than the argument (a secret of one or
// two bytes) is replaced by asterisks of the argument's length. The caller has copied the
// settings out of `args` before.
void hide_nats_credentials(std::span<char*> args);

}  // namespace qmt
