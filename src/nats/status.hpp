// Outcomes of the client's operations as values: success, or a printable description.
// The client is a library of its own, so it carries its own small types instead of the
// service's.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace qmt::nats {

struct Failure {
  std::string description;
};

// Success, or a failure with its description.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Failure failure)
      : description_(std::move(failure.description)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return description_; }

 private:
  std::string description_;
  bool failed_ = false;
};

// A value, or a failure with its description.
template <typename T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}            // NOLINT
  Expected(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const std::string& error() const { return std::get<1>(state_).description; }

 private:
  std::variant<T, Failure> state_;
};

}  // namespace qmt::nats
