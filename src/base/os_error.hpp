// The texts of operating-system errors as the service shows them: the system's own
// description, then the error number.
#pragma once

#include <string>
#include <system_error>

namespace qmt {

// "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// System errors as os_error_text(); any other category by its own message. Asio reports
// system errors in a category of its own, not the standard library's; both are covered.
std::string error_code_text(const std::error_code& error);

}  // namespace qmt
