// The rule set holder and the scan operations. A Scanner exists only when its rules
// directory held at least one rule file; no rule is evaluated, so every result carries an
// empty list of matches. Used on the dispatcher thread only; it holds no mutable state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "scanner/file_counting.hpp"
#include "scanner/scan_result.hpp"

namespace qmt {

class Scanner {
 public:
  // Counts the entries of `rules_dir` named *.yar, *.yara or *.compiled (none is opened).
  // Logs "YARA rules loaded" on success; the error texts are for the caller to report.
  static Result<Scanner> create(std::string_view rules_dir);

  // Measures the file's entropy; a path whose status cannot be read is "file not found".
  ScanResult scan_file(std::string_view path, const CountingOptions& counting = {}) const;

  // Reports on the identifier; the process is not examined.
  ScanResult scan_process(std::uint32_t pid) const;

  const std::string& rules_dir() const { return rules_dir_; }
  std::uint64_t rule_count() const { return rule_count_; }

 private:
  Scanner(std::string rules_dir, std::uint64_t rule_count)
      : rules_dir_(std::move(rules_dir)), rule_count_(rule_count) {}

  std::string rules_dir_;
  std::uint64_t rule_count_;
};

// True when `name`'s extension (after its last dot, the dot not being the first
// character) is yar, yara or compiled, exactly.
bool is_rule_file_name(std::string_view name);

}  // namespace qmt
