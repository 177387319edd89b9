// The record of every scan and entropy measurement; its JSON text is the IPC reply and
// the NATS payload alike.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qmt {

struct RuleMatch {
  std::string rule;
  std::vector<std::string> tags;
  std::map<std::string, std::string> meta;
  std::vector<std::string> strings;
};

struct ScanResult {
  bool success = false;
  std::string scan_type;
  std::string target;
  std::vector<RuleMatch> matches;
  std::optional<double> entropy;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> error;

  // Compact JSON, members in declaration order.
  std::string to_json() const;
};

}  // namespace qmt
