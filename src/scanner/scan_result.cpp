// The scan-result text: the IPC reply and, byte for byte, the NATS payload.
#include "scanner/scan_result.hpp"

#include <charconv>
#include <cmath>

#include "base/json_writer.hpp"
#include "base/number_text.hpp"

namespace qmt {
namespace {

// Writes the strings as a JSON array, each one escaped by json::append_string; an empty vector
// gives [].
void append_string_array(std::string& out, const std::vector<std::string>& texts) {
  out.push_back('[');
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::append_string(out, texts[i]);
  }
  out.push_back(']');
}

// The members come out in the order rule, tags, meta, strings. meta is a std::map, so its keys
// come out sorted, and an empty map gives "meta":{}.
void append_match(std::string& out, const RuleMatch& match) {
  out.append(R"({"rule":)");
  json::append_string(out, match.rule);
  out.append(R"(,"tags":)");
  append_string_array(out, match.tags);
  out.append(R"(,"meta":{)");
  bool first = true;
  for (const auto& [key, value] : match.meta) {
    if (!first) out.push_back(',');
    first = false;
    json::append_string(out, key);
    out.push_back(':');
    json::append_string(out, value);
  }
  out.append(R"(},"strings":)");
  append_string_array(out, match.strings);
  out.push_back('}');
}

// Twenty characters hold any 64-bit unsigned value, whose largest has 20 digits, so to_chars
// always has room and its end pointer is valid.
void append_unsigned(std::string& out, std::uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

std::string ScanResult::to_json() const {
  std::string out;
  // The 128 bytes cover the fixed member names and punctuation, so a reply without matches usually
  // needs no regrowth.
  out.reserve(128 + scan_type.size() + target.size() + (error ? error->size() : 0));
  out.append(success ? R"({"success":true,"scan_type":)" : R"({"success":false,"scan_type":)");
  json::append_string(out, scan_type);
  out.append(R"(,"target":)");
  json::append_string(out, target);
  out.append(R"(,"matches":[)");
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_match(out, matches[i]);
  }
  out.append(R"(],"entropy":)");
  // JSON has no text for NaN or infinity, so such an entropy is written as null, the same as an
  // absent one.
  if (entropy && std::isfinite(*entropy)) {
    out.append(json_float_text(*entropy));
  } else {
    out.append("null");
  }
  out.append(R"(,"duration_ms":)");
  append_unsigned(out, duration_ms);
  out.append(R"(,"error":)");
  // An absent error is written as null, so the error member is present in every reply.
  if (error) {
    json::append_string(out, *error);
  } else {
    out.append("null");
  }
  out.push_back('}');
  return out;
}

}  // namespace qmt
