// The command lines that qmtctl sends.
#pragma once

#include <string>
#include <string_view>

#include "ctl/arguments.hpp"

namespace qmt::ctl {

// The command's line, without its line feed. `argument` is the path, the pid's digits
// (already checked) or, for `send`, the line itself.
std::string request_line(Command command, std::string_view argument);

}  // namespace qmt::ctl
