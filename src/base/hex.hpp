// Hexadecimal digits, as escapes in JSON strings and in URLs use them.
#pragma once

namespace qmt {

// The digit's value (0-15), or -1 for a byte that is not a hexadecimal digit.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace qmt
