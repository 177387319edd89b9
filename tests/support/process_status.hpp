// What /proc tells of a running process, for tests that watch its memory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace qmt::testing {

// A size in kB from the process's status, such as "VmRSS:"; 0 when it cannot be read.
inline std::size_t status_bytes(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size())) * 1024;
  }
  return 0;
}

// Resident memory of the process (VmRSS); 0 when it cannot be read.
inline std::size_t resident_bytes(pid_t pid) { return status_bytes(pid, "VmRSS:"); }

// The most resident memory the process has had since it started (VmHWM).
inline std::size_t peak_resident_bytes(pid_t pid) { return status_bytes(pid, "VmHWM:"); }

}  // namespace qmt::testing
