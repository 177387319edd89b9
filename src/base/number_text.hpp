// Shortest round-trip decimal forms of a double. The log and the JSON writer lay the
// same digits out differently, so the digits are found once and the layouts are two.
#pragma once

#include <string>

namespace qmt {

// Log form: "0.0", "7.5", "3.2e-5", "1e16"; plain from 1e-4 up to below 1e16,
// exponent otherwise (no '+' sign). Non-finite: "NaN", "inf", "-inf".
std::string log_float_text(double value);

// JSON form: plain when the decimal exponent is -5..15 ("0.00001", "8.0"), otherwise
// "1e-6", "2.5e-7", "1e+16". The value must be finite.
std::string json_float_text(double value);

}  // namespace qmt
