// The text of a socket error as the log shows it.
#pragma once

#include <asio/error.hpp>
#include <string>

#include "main/result.hpp"

namespace qmt {

// System errors as "<description> (os error N)"; Asio's own errors by their message.
// Asio reports system errors in a category of its own, not the standard library's.
inline std::string error_code_text(const asio::error_code& error) {
  return error.category() == asio::system_category() ? os_error_text(error.value())
                                                     : error.message();
}

}  // namespace qmt
