// qmtctl's command line: options, the command and its argument.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <variant>

namespace qmt::ctl {

inline constexpr const char* kDefaultSocket = "/run/qmt-compute/qmt-compute.sock";
inline constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(30);
// Connections for paths read from standard input (-j): a connection executes one command
// at a time, so one alone leaves the service idle between a reply and the next request.
// Measured with 20,000 files of 1 KiB on 2 cores (bench/ctl/jobs.sh): 4 connections take
// 0.53-0.58 of the time of one, 8 take 0.41-0.45, 16 no less than 8.
inline constexpr std::size_t kDefaultConnections = 8;
// More keep no more cores busy, and each holds a place among the service's connections.
inline constexpr std::size_t kMaxConnections = 16;

enum class Command { Ping, ScanFile, ScanProcess, Entropy, Reload, Shutdown, Send };

struct Invocation {
  std::string socket = kDefaultSocket;
  std::chrono::milliseconds timeout = kDefaultTimeout;
  bool pretty = false;
  char path_separator = '\n';  // for paths read from standard input
  Command command = Command::Ping;
  std::string argument;                           // the path, the pid's digits or the JSON line
  bool paths_from_input = false;                  // the path argument was "-"
  std::size_t connections = kDefaultConnections;  // with paths_from_input
};

// --help or --version: a text for standard output, exit status 0.
struct InfoText {
  std::string text;
};

// The command line was not understood: one line for standard error, exit status 64.
struct UsageError {
  std::string message;
};

using ParsedArguments = std::variant<Invocation, InfoText, UsageError>;

// `args` includes the program name. `socket_from_environment` is QMT_SOCKET, or null.
ParsedArguments parse_arguments(std::span<char* const> args, const char* socket_from_environment);

}  // namespace qmt::ctl
