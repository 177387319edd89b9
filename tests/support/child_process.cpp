/*
 * Runs a program in a forked child whose standard output goes through a pipe that the parent reads
 * into output_. read_some is the single reader. wait_for_line and wait_exit both call it until a
 * deadline, so the pipe keeps draining while they wait. wait_exit reaps the child and stores
 * status_. The destructor only kills and reaps a child that has not been reaped yet.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "support/exec_program.hpp"

namespace qmt::testing {

using Clock = std::chrono::steady_clock;

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the exec'd program. dup2 gives the new STDOUT_FILENO no
  // close-on-exec flag, so only that copy survives.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(fds[1], STDOUT_FILENO);
    // The environment is changed in the child only, so the test process keeps its own.
    for (const std::string& entry : env) {
      const auto eq = entry.find('=');
      if (eq == std::string::npos) {
        unsetenv(entry.c_str());
      } else {
        setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
      }
    }
    exec_program(program, args);
    // Reached only when exec fails. _exit skips the forked copy's atexit handlers and destructors,
    // and 127 marks the failure.
    _exit(127);
  }
  // With the parent's write end closed, read returns 0 once the child and its descendants close
  // stdout.
  close(fds[1]);
  stdout_fd_ = fds[0];
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

bool ChildProcess::read_some(std::chrono::milliseconds timeout) {
  if (stdout_fd_ < 0) return false;
  pollfd pfd{stdout_fd_, POLLIN, 0};
  // A timeout or poll error returns false but keeps the descriptor open for later calls.
  if (poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buffer[4096];
  const ssize_t n = read(stdout_fd_, buffer, sizeof buffer);
  // End of stream or a read error closes the pipe. stdout_fd_ = -1 then makes every later
  // read_some return false at once.
  if (n <= 0) {
    close(stdout_fd_);
    stdout_fd_ = -1;
    return false;
  }
  output_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

bool ChildProcess::wait_for_line(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Only complete lines count.
    const auto last_newline = output_.rfind('\n');
    // Text after the last newline is a partial line and is not searched yet.
    if (last_newline != std::string::npos &&
        output_.substr(0, last_newline).find(needle) != std::string::npos) {
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Ends on deadline or end of stream. The final search also accepts a needle in a trailing line
    // with no newline.
    if (left.count() <= 0 || (!read_some(left) && stdout_fd_ < 0)) {
      return output_.find(needle) != std::string::npos;
    }
  }
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!status_) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A normal exit stores its code, for example 3. Death by signal 9 stores -9.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Drain output meanwhile so that a full pipe never blocks the child.
    if (!read_some(std::min(left, std::chrono::milliseconds(20)))) {
      // After end of stream poll cannot pace the loop, so a 1 ms sleep keeps waitpid from
      // spinning.
      if (stdout_fd_ < 0) usleep(1000);
    }
  }
  // Collects output still buffered in the pipe after the child has exited.
  while (read_some(std::chrono::milliseconds(0))) {
  }
  return status_;
}

std::vector<std::string> ChildProcess::lines() const {
  std::vector<std::string> result;
  std::istringstream stream(output_);
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

void ChildProcess::send_signal(int signal) const { kill(pid_, signal); }

}  // namespace qmt::testing
