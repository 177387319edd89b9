// Runs the built service as a child process with its standard output captured, for tests
// that exercise the real binary. Every wait is bounded.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qmt::testing {

class ChildProcess {
 public:
  // Starts `program` with `args` (without argv[0]); `env` entries "NAME=value" are added
  // to the environment, "NAME" alone removes NAME.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Exit status, or nullopt if it has not exited within `timeout`. -N: ended by signal N.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  // Reads output until a line containing `needle` has arrived; false on timeout or EOF.
  bool wait_for_line(const std::string& needle, std::chrono::milliseconds timeout);

  // Everything read so far (call wait_exit first to get all of it).
  const std::string& output() const { return output_; }
  std::vector<std::string> lines() const;

  void send_signal(int signal) const;
  pid_t pid() const { return pid_; }

 private:
  bool read_some(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string output_;
  std::optional<int> status_;
};

}  // namespace qmt::testing
