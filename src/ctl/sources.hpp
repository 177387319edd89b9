// The two places requests come from: the command line, or paths on standard input.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "ctl/arguments.hpp"
#include "ctl/path_reader.hpp"
#include "ctl/session.hpp"

namespace qmt::ctl {

// The one request of the command line.
class OneRequest : public RequestSource {
 public:
  explicit OneRequest(std::string line) : line_(std::move(line)) {}

  std::optional<std::string> next_request() override;
  int input_fd() const override { return -1; }
  void read_input() override {}
  bool finished() const override { return taken_; }

 private:
  std::string line_;
  bool taken_ = false;
};

// One `command` request per path read from `fd`. A record that cannot be sent is reported
// on standard error and counted.
class PathsFromInput : public RequestSource {
 public:
  PathsFromInput(int fd, char separator, Command command)
      : fd_(fd), command_(command), reader_(separator) {}

  std::optional<std::string> next_request() override;
  int input_fd() const override { return fd_; }
  void read_input() override;
  bool finished() const override { return reader_.exhausted(); }

  std::size_t skipped() const { return skipped_; }

 private:
  int fd_;
  Command command_;
  PathReader reader_;
  std::size_t skipped_ = 0;
};

}  // namespace qmt::ctl
