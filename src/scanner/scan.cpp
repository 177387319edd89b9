#include <sys/stat.h>

#include <string>

#include "base/log.hpp"
#include "scanner/elapsed.hpp"
#include "scanner/entropy.hpp"
#include "scanner/scanner.hpp"

namespace qmt {

ScanResult Scanner::scan_file(std::string_view path, const CountingOptions& counting) const {
  const auto start = std::chrono::steady_clock::now();
  const std::string path_text(path);
  ScanResult result;
  result.success = true;
  result.scan_type = "file";
  result.target = path_text;

  // A path holding a NUL byte cannot be named to the system; cut at the NUL it would
  // name another file.
  struct stat status {};
  if (path_text.find('\0') != std::string::npos || ::stat(path_text.c_str(), &status) != 0) {
    result.success = false;
    result.entropy = file_entropy(path, counting);  // normally absent; a file may appear in between
    result.error = "file not found";
    result.duration_ms = elapsed_ms(start);
    return result;
  }

  result.entropy = file_entropy(path, counting);
  log::info(log::Target::Scanner, "File scan complete",
            {log::Field::quoted("path", path), log::Field::uint("matches", result.matches.size()),
             log::Field::real("entropy", result.entropy.value_or(0.0))});
  result.duration_ms = elapsed_ms(start);
  return result;
}

ScanResult Scanner::scan_process(std::uint32_t pid) const {
  const auto start = std::chrono::steady_clock::now();
  ScanResult result;
  result.success = true;
  result.scan_type = "process";
  result.target = std::to_string(pid);
  log::info(log::Target::Scanner, "Process scan complete",
            {log::Field::uint("pid", pid), log::Field::uint("matches", result.matches.size())});
  result.duration_ms = elapsed_ms(start);
  return result;
}

}  // namespace qmt
