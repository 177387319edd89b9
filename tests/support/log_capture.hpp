// Collects the log lines written while it lives, with colour off, a fixed clock and the
// timestamp and thread number left out, so tests compare the rest of each line exactly.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace qmt::testing {

class LogCapture {
 public:
  LogCapture()
      : logger_(log::Options{.colour = false,
                             .clock = [] { return std::chrono::system_clock::time_point{}; },
                             .sink = [this](std::string_view line) { record(line); }}) {
    previous_ = log::set_override_for_testing(&logger_);
  }
  ~LogCapture() { log::set_override_for_testing(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Each line from its level word on, without the line feed: "INFO ... message fields".
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  void record(std::string_view line) {
    // "1970-01-01T00:00:00.000000Z  INFO ThreadId(NN) rest\n"
    const std::size_t level_start = line.find_first_not_of(' ', 27);
    const std::size_t thread_end = line.find(") ", level_start);
    std::string level(line.substr(level_start, line.find(' ', level_start) - level_start));
    lines_.push_back(level + " " +
                     std::string(line.substr(thread_end + 2, line.size() - thread_end - 3)));
  }

  log::Logger logger_;
  const log::Logger* previous_ = nullptr;
  std::vector<std::string> lines_;
};

}  // namespace qmt::testing
