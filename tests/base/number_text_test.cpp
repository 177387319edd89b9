/*
 * Pins the two float texts: json_float_text, which to_json uses for entropy, and log_float_text
 * for log fields. They differ in where exponent form begins and in how the exponent is written.
 */
#include "base/number_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qmt {
namespace {

// Negative zero loses its sign. Values from 1e-5 through 1e15 stay plain, and whole ones keep .0.
// Outside that range the exponent carries its sign, as in 1e+16 and 1e-6.
TEST(JsonFloatText, PlainBetweenExponentsMinusFiveAndFifteen) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "0.0"},
      {8.0, "8.0"},
      {0.0625, "0.0625"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {2.5e-7, "2.5e-7"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {3.75, "3.75"},
      {-2.5, "-2.5"},
      {1000.0, "1000.0"},
      {1.5e300, "1.5e+300"},
      {0.9182958340544896, "0.9182958340544896"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(json_float_text(value), text);
}

// The log form starts its exponent at 3.2e-5 but keeps 1e-4 plain, writes no + sign (1e16), and
// has words for NaN and the infinities.
TEST(LogFloatText, ExponentBelowOneTenThousandthOrFromTenToTheSixteenth) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},   {8.0, "8.0"},      {1e-4, "0.0001"},    {3.2e-5, "3.2e-5"},
      {1e16, "1e16"}, {-1e-7, "-1e-7"},  {123.25, "123.25"},  {2.5e-300, "2.5e-300"},
      {NAN, "NaN"},   {INFINITY, "inf"}, {-INFINITY, "-inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(log_float_text(value), text);
}

}  // namespace
}  // namespace qmt
