/*
 * Runs a program to completion with three pipes for its standard streams, and in one poll loop
 * feeds input and collects output. Nonblocking descriptors let it write stdin and read stdout and
 * stderr together, so neither side waits on a full pipe. The loop ends when both outputs reach end
 * of stream or the deadline passes. The child is then reaped or, after the deadline, killed. A
 * nullopt result means the deadline was hit.
 */
#include "support/run_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "support/exec_program.hpp"

namespace qmt::testing {
namespace {

using Clock = std::chrono::steady_clock;

// "A=1" sets A, replacing any value, and a bare "A" removes it. The child calls this after fork,
// before exec.
void apply_environment(const std::vector<std::string>& env) {
  for (const std::string& entry : env) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) {
      unsetenv(entry.c_str());
    } else {
      setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
  }
}

// Reads what is there into `into`; closes and forgets `fd` at its end.
void drain(int& fd, std::string& into) {
  char buffer[65536];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0 || errno != EAGAIN) {
    close(fd);
    fd = -1;
  }
}

}  // namespace

std::optional<CommandResult> run_command(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const std::string& input,
                                         const std::vector<std::string>& env,
                                         std::chrono::milliseconds timeout) {
  // A program that stops reading its input must not end the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    signal(SIGPIPE, SIG_DFL);  // an ignored signal would stay ignored across exec
    apply_environment(env);
    exec_program(program, args);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  int to_child = in[1], from_out = out[0], from_err = err[0];
  // Without O_NONBLOCK, a large write could block while the child waits for us to read its output.
  for (int fd : {to_child, from_out, from_err}) fcntl(fd, F_SETFL, O_NONBLOCK);
  // Empty input closes stdin at once, so the child reads end of stream and does not wait.
  if (input.empty()) {
    close(to_child);
    to_child = -1;
  }

  CommandResult result;
  std::size_t written = 0;
  const auto deadline = Clock::now() + timeout;
  // A closed stdin stays in the poll set as -1, which poll ignores.
  while (from_out >= 0 || from_err >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd fds[3] = {{to_child, POLLOUT, 0}, {from_out, POLLIN, 0}, {from_err, POLLIN, 0}};
    if (left.count() <= 0 || poll(fds, 3, static_cast<int>(left.count())) <= 0) break;
    if (fds[0].revents != 0) {
      const ssize_t n = write(to_child, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 || written == input.size()) {  // all given, or the program stopped reading
        close(to_child);
        to_child = -1;
      }
    }
    if (fds[1].revents != 0) drain(from_out, result.out);
    if (fds[2].revents != 0) drain(from_err, result.err);
  }
  for (int fd : {to_child, from_out, from_err}) {
    if (fd >= 0) close(fd);
  }

  int status = 0;
  // Reaping polls every 1 ms against the same deadline, and a child still running is killed and
  // reaped.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return std::nullopt;
    }
    usleep(1000);
  }
  if (from_out >= 0 || from_err >= 0) return std::nullopt;  // timed out with output open
  // A normal exit gives its code, and death by signal N gives -N.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return result;
}

}  // namespace qmt::testing
