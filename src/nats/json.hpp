// The little JSON the protocol needs: reading the server's INFO object and quoting the
// strings of the client's CONNECT object.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qmt::nats::json {

struct Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

struct Value {
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> data;

  const bool* as_bool() const { return std::get_if<bool>(&data); }
  const double* as_number() const { return std::get_if<double>(&data); }
  const std::string* as_string() const { return std::get_if<std::string>(&data); }
  const Array* as_array() const { return std::get_if<Array>(&data); }
  const Object* as_object() const { return std::get_if<Object>(&data); }
};

// One complete JSON value (surrounding white space allowed); nullopt when malformed or
// nested deeper than a small bound.
std::optional<Value> parse(std::string_view text);

// `text` as a JSON string literal, quotes included.
std::string quote(std::string_view text);

}  // namespace qmt::nats::json
