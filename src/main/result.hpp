// Failures as values: an operation returns its value or an owned error text, and the
// caller decides whether the text is logged or put into a reply. Exceptions never cross
// module boundaries.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <variant>

namespace qmt {

struct Error {
  std::string message;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value)
      : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const std::string& error() const { return std::get<1>(state_).message; }

 private:
  std::variant<T, Error> state_;
};

// "No such file or directory (os error 2)": the system's description, then the number.
inline std::string os_error_text(int errnum) {
  char buffer[256];
  const char* text = strerror_r(errnum, buffer, sizeof buffer);  // GNU variant returns the text
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace qmt
