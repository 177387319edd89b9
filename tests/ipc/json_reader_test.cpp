// The syntax check that the fuzzer holds against an independent reader: any JSON value at
// the top, the nesting limit, the number range.
#include "ipc/json_reader.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace qmt::json {
namespace {

std::string verdict(std::string_view text) {
  const auto fault = check_syntax(text);
  return fault ? positioned_text(*fault) : "ok";
}

TEST(CheckSyntax, AcceptsExactlyOneValueOfAnyKind) {
  const std::pair<std::string, std::string> cases[] = {
      {"0", "ok"},
      {" -0.5e+3 ", "ok"},
      {R"("\ud83d\ude00\/")", "ok"},
      {R"({"a":[true,false,null,{}],"a":"dup"})", "ok"},
      {"[[],[[]],{\"\":{}}]", "ok"},
      {"18446744073709551616", "ok"},
      {"1.7976931348623157e308", "ok"},
      {"1e-400", "ok"},
      {"0.0001e309", "ok"},
      {"0e99999999999999999999", "ok"},
      {"1.8e308", "number out of range at line 1 column 7"},
      {"1000e306", "number out of range at line 1 column 8"},
      {"-1e99999999999999999999", "number out of range at line 1 column 23"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"\"\\u00\"", "EOF while parsing a string at line 1 column 6"},
      {std::string(127, '[') + std::string(127, ']'), "ok"},
      {std::string(128, '[') + std::string(128, ']'),
       "recursion limit exceeded at line 1 column 128"},
      {std::string(127, '[') + "{\"a\":1}" + std::string(127, ']'),
       "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(verdict(text), expected) << text;
    if (text.size() < 200) {  // it has no nesting limit
      EXPECT_EQ(expected == "ok", nlohmann::json::accept(text))
          << "the independent reader disagrees on " << text;
    }
  }
}

// A hundred thousand levels must neither recurse nor be walked past the limit.
TEST(CheckSyntax, DeepNestingStopsAtTheLimitWithoutRecursion) {
  const std::string deep(100000, '[');
  EXPECT_EQ(verdict(deep), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  EXPECT_EQ(verdict(objects), "recursion limit exceeded at line 1 column 636");
}

}  // namespace
}  // namespace qmt::json
