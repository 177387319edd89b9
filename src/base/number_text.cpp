/*
 * Turns a double into text in two layouts, one for logs and one for JSON. shortest_decimal parses
 * the shortest round-trip scientific text from to_chars into a sign, a digit string and a decimal
 * exponent. plain_notation and exponent_notation lay those parts out. The two public functions
 * handle zero and non-finite values themselves, then choose a layout by the value's size.
 */
#include "base/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace qmt {
namespace {

// The shortest digits that read back as the same double, and the decimal exponent of the
// first digit: value = 0.d1d2d3... * 10^(exponent + 1).
struct Decimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

Decimal shortest_decimal(double value) {
  char buffer[64];
  // Scientific form with no precision gives the shortest digits that read back exactly. For
  // example, 1234.5 becomes "1.2345e+03": digits "12345", exponent 3.
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  Decimal decimal;
  const char* p = buffer;
  if (*p == '-') {
    decimal.negative = true;
    ++p;
  }
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') decimal.digits.push_back(*p);
  }
  // Skips the 'e' and a '+' if present, because from_chars does not accept a leading plus.
  if (p != end) std::from_chars(p + 1 + (p[1] == '+'), end, decimal.exponent);
  return decimal;
}

std::string plain_notation(const Decimal& d) {
  std::string out = d.negative ? "-" : "";
  const int digit_count = static_cast<int>(d.digits.size());
  if (d.exponent < 0) {
    out += "0.";
    // Example: digits "25" with exponent -3 gives "0." plus two zeros plus "25", which is
    // "0.0025".
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
    return out;
  }
  const int integer_digits = d.exponent + 1;
  // Example: digits "1" with exponent 2 gives "100.0"; digits "8" with exponent 0 gives "8.0".
  if (integer_digits >= digit_count) {
    out += d.digits;
    out.append(static_cast<std::size_t>(integer_digits - digit_count), '0');
    out += ".0";
  } else {
    // Example: digits "12345" with exponent 3 splits after four digits to give "1234.5".
    out.append(d.digits, 0, static_cast<std::size_t>(integer_digits));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(integer_digits));
  }
  return out;
}

std::string exponent_notation(const Decimal& d, bool plus_sign) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  if (d.exponent < 0) {
    out += '-';
  } else if (plus_sign) {
    out += '+';
  }
  out += std::to_string(std::abs(d.exponent));
  return out;
}

}  // namespace

std::string log_float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  const Decimal decimal = shortest_decimal(value);
  const double magnitude = std::fabs(value);
  // The thresholds test the magnitude, not the decimal exponent, so 1e-4 itself is shown plain as
  // "0.0001".
  if (magnitude < 1e-4 || magnitude >= 1e16) return exponent_notation(decimal, false);
  return plain_notation(decimal);
}

std::string json_float_text(double value) {
  if (value == 0.0) return "0.0";
  const Decimal decimal = shortest_decimal(value);
  // A decimal exponent from -5 to 15 is written plain: 1e-5 gives "0.00001", and 1e-6 gives
  // "1e-6".
  if (decimal.exponent >= -5 && decimal.exponent <= 15) return plain_notation(decimal);
  return exponent_notation(decimal, true);
}

}  // namespace qmt
