// Scan results against their exact JSON text: member order, number form, escaping, nulls.
#include "scanner/scan_result.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace qmt {
namespace {

// Cases built here differ only in entropy, and with_entropy writes the expected text for the same
// fields in member order.
ScanResult file_result(std::optional<double> entropy) {
  ScanResult result;
  result.success = true;
  result.scan_type = "file";
  result.target = "/tmp/a";
  result.entropy = entropy;
  result.duration_ms = 3;
  return result;
}

std::string with_entropy(std::string_view entropy) {
  return R"({"success":true,"scan_type":"file","target":"/tmp/a","matches":[],"entropy":)" +
         std::string(entropy) + R"(,"duration_ms":3,"error":null})";
}

struct Case {
  std::string name;
  ScanResult result;
  std::string json;
};

std::vector<Case> cases() {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<Case> table;
  // Whole values get '.0', and 1e15 stays positional while 1e16 becomes '1e+16'. 0.00001 stays
  // plain while 1e-6 uses a bare negative exponent. Absent values, NaN and both infinities all
  // write null.
  const std::pair<std::optional<double>, std::string_view> numbers[] = {
      {0.0, "0.0"},
      {8.0, "8.0"},
      {0.0625, "0.0625"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {2.5e-7, "2.5e-7"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {7.954196310386876, "7.954196310386876"},
      {-0.5, "-0.5"},
      {std::nullopt, "null"},
      {std::nan(""), "null"},
      {kInf, "null"},
      {-kInf, "null"},
  };
  for (const auto& [entropy, text] : numbers) {
    table.push_back({"entropy " + std::string(text), file_result(entropy), with_entropy(text)});
  }

  ScanResult escaped;
  escaped.scan_type = "file";
  escaped.target = std::string("q\"b\\s/l\nt\tr\rb\bf\f\x01\x1f\x7f\xc3\xa9\0z", 23);
  escaped.error = "No such file or directory (os error 2)";
  table.push_back(
      {"escaping", escaped,
       R"({"success":false,"scan_type":"file","target":"q\"b\\s/l\nt\tr\rb\bf\f\u0001\u001f)"
       "\x7f\xc3\xa9"
       R"j(\u0000z","matches":[],"entropy":null,"duration_ms":0,"error":"No such file or directory (os error 2)"})j"});

  ScanResult process;
  process.success = true;
  process.scan_type = "process";
  process.target = "4242";
  // The largest uint64 must print as an exact integer, and an empty error writes "" rather than
  // null.
  process.duration_ms = std::numeric_limits<std::uint64_t>::max();
  process.error = "";
  // Meta keys come out sorted, a before k. A default match writes empty arrays and an empty
  // object.
  process.matches.push_back({"r1", {"t1", "t\"2"}, {{"k", "v"}, {"a", "b\n"}}, {"s"}});
  process.matches.push_back({});
  table.push_back(
      {"matches, empty error, largest duration", process,
       R"({"success":true,"scan_type":"process","target":"4242","matches":[)"
       R"({"rule":"r1","tags":["t1","t\"2"],"meta":{"a":"b\n","k":"v"},"strings":["s"]},)"
       R"({"rule":"","tags":[],"meta":{},"strings":[]}],)"
       R"("entropy":null,"duration_ms":18446744073709551615,"error":""})"});
  return table;
}

TEST(ScanResultJson, IsExactToTheByte) {
  for (const Case& c : cases()) {
    EXPECT_EQ(c.result.to_json(), c.json) << c.name;
  }
}

// Each text must parse back to the same target. Finite entropy must read back equal, and absent or
// non-finite entropy must read as null.
TEST(ScanResultJson, ReadsBackAsTheSameRecord) {
  for (const Case& c : cases()) {
    const std::string text = c.result.to_json();
    ASSERT_TRUE(nlohmann::json::accept(text)) << text;
    const auto json = nlohmann::json::parse(text);
    EXPECT_EQ(json["target"].get<std::string>(), c.result.target) << c.name;
    if (c.result.entropy && std::isfinite(*c.result.entropy)) {
      EXPECT_EQ(json["entropy"].get<double>(), *c.result.entropy) << c.name;
    } else {
      EXPECT_TRUE(json["entropy"].is_null()) << c.name;
    }
  }
}

}  // namespace
}  // namespace qmt
