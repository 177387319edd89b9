/*
 * Builds error texts from the system description and the error number, and routes error codes in
 * either system category to that form.
 */
#include "base/os_error.hpp"

#include <asio/error.hpp>
#include <cstring>

namespace qmt {

std::string os_error_text(int errnum) {
  char buffer[256];
  const char* text = strerror_r(errnum, buffer, sizeof buffer);  // GNU variant returns the text
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

std::string error_code_text(const std::error_code& error) {
  const std::error_category& category = error.category();
  // Asio's system category differs from the standard one, so both are checked before the value is
  // read as an errno.
  if (category == asio::system_category() || category == std::system_category()) {
    return os_error_text(error.value());
  }
  return error.message();
}

}  // namespace qmt
