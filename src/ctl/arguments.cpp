/*
 * Parses qmtctl's command line into an Invocation, or returns a usage error or an info text for
 * help and version. parse_arguments starts from the socket named in the environment. getopt_long
 * then applies the options in order, and the words after the options go to parse_command.
 * parse_command matches the command by name, checks the argument count, and normalises the
 * argument for the commands that need it. Any bad value ends parsing at once with a UsageError.
 */
#include "ctl/arguments.hpp"

#include <getopt.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "base/version.hpp"

namespace qmt::ctl {
namespace {

// Longer waits than a day are a mistake, not a choice.
constexpr double kMaxTimeoutSeconds = 24 * 60 * 60;

constexpr const char* kUsage =
    "Usage: qmtctl [-s SOCKET] [--timeout SECONDS] [--pretty] [-0] [-j N] COMMAND [ARGUMENT]\n"
    "\n"
    "Commands:\n"
    "  ping                 ask whether the service answers\n"
    "  scan-file PATH|-     scan a file (published to NATS)\n"
    "  scan-process PID     scan a process identifier (published to NATS)\n"
    "  entropy PATH|-       measure a file's entropy\n"
    "  reload               count the rule files again\n"
    "  shutdown             stop the service\n"
    "  send JSON_LINE       send one command line as it is\n"
    "\n"
    "With - as PATH, paths are read from standard input, one per line.\n"
    "\n"
    "Options:\n"
    "  -s, --socket SOCKET  the service's socket (default: $QMT_SOCKET, else\n"
    "                       /run/qmt-compute/qmt-compute.sock)\n"
    "      --timeout SECS   wait at most this long for the connection and each reply\n"
    "                       (default 30)\n"
    "      --pretty         print replies indented\n"
    "  -0, --null           with -, paths on standard input end in NUL, not line feed\n"
    "  -j, --jobs N         with -, send the paths over N connections (1 to 16,\n"
    "                       default 8); replies still come in input order\n"
    "  -h, --help           print this text\n"
    "      --version        print the version\n"
    "\n"
    "Exit status: 0 success reply, 1 failure or error reply, 2 no usable reply,\n"
    "64 bad usage.\n";

// Links a command word to its Command and records whether it takes exactly one argument.
struct CommandName {
  std::string_view name;
  Command command;
  bool takes_argument;
};

constexpr std::array<CommandName, 7> kCommands = {{
    {"ping", Command::Ping, false},
    {"scan-file", Command::ScanFile, true},
    {"scan-process", Command::ScanProcess, true},
    {"entropy", Command::Entropy, true},
    {"reload", Command::Reload, false},
    {"shutdown", Command::Shutdown, false},
    {"send", Command::Send, true},
}};

// These values start at 1000 so they cannot equal any short option character that getopt_long
// returns.
enum Option { kTimeout = 1000, kPretty, kVersion };

// getopt_long finds the end of the table from the final all-null entry.
constexpr std::array<option, 8> kLongOptions = {{
    {"socket", required_argument, nullptr, 's'},
    {"jobs", required_argument, nullptr, 'j'},
    {"timeout", required_argument, nullptr, kTimeout},
    {"pretty", no_argument, nullptr, kPretty},
    {"null", no_argument, nullptr, '0'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
}};

bool parse_timeout(std::string_view text, std::chrono::milliseconds& timeout) {
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  // NaN fails both comparisons, and so does infinity, so the negated test refuses both.
  if (!(seconds > 0 && seconds <= kMaxTimeoutSeconds)) return false;
  // Rounds up to whole milliseconds. For example, "0.0001" becomes 1 ms instead of 0, and "2.5"
  // becomes 2500 ms.
  timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
  return true;
}

bool parse_connections(std::string_view text, std::size_t& connections) {
  std::size_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return false;
  // Zero is refused as well as any count above kMaxConnections.
  if (count < 1 || count > kMaxConnections) return false;
  connections = count;
  return true;
}

// The pid in the form JSON accepts (no leading zeros), or empty if `text` is none.
std::string pid_text(std::string_view text) {
  std::uint32_t pid = 0;
  // from_chars refuses a sign and values above 2^32-1. For example, "007" reads as 7 and is sent
  // as "7".
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return {};
  return std::to_string(pid);
}

// The command and its argument, after the options.
ParsedArguments parse_command(Invocation invocation, std::span<char* const> rest) {
  if (rest.empty()) return UsageError{"no command given (try --help)"};
  const std::string_view name = rest[0];
  const CommandName* found = nullptr;
  for (const CommandName& candidate : kCommands) {
    // Command names are all distinct, so at most one candidate matches.
    if (candidate.name == name) found = &candidate;
  }
  if (found == nullptr) return UsageError{"unknown command '" + std::string(name) + "'"};
  const std::size_t wanted = found->takes_argument ? 2 : 1;
  // Example: "ping x" has two words where ping wants one, so it is refused.
  if (rest.size() != wanted) {
    return UsageError{std::string(name) +
                      (found->takes_argument ? " takes one argument" : " takes no argument")};
  }
  invocation.command = found->command;
  if (!found->takes_argument) return invocation;

  invocation.argument = rest[1];
  const bool takes_path = found->command == Command::ScanFile || found->command == Command::Entropy;
  // Only scan-file and entropy read paths from input. For scan-process, "-" fails pid_text below.
  invocation.paths_from_input = takes_path && invocation.argument == "-";
  if (found->command == Command::ScanProcess) {
    std::string pid = pid_text(invocation.argument);
    if (pid.empty()) {
      return UsageError{"'" + invocation.argument + "' is not a pid from 0 to 4294967295"};
    }
    invocation.argument = std::move(pid);
  }
  // The argument must stay a single command line.
  if (found->command == Command::Send && invocation.argument.find('\n') != std::string::npos) {
    return UsageError{"a command line may not contain a line feed"};
  }
  return invocation;
}

}  // namespace

ParsedArguments parse_arguments(std::span<char* const> args, const char* socket_from_environment) {
  Invocation invocation;
  // An empty QMT_SOCKET is ignored, so the Invocation's default socket stays in place.
  if (socket_from_environment != nullptr && *socket_from_environment != '\0') {
    invocation.socket = socket_from_environment;
  }
  // '+': options end at the command, so an argument such as "-x.txt" is a path.
  // ':' first: a missing option argument is reported as ':' rather than printed.
  optind = 0;  // glibc: start afresh
  opterr = 0;
  const int argc = static_cast<int>(args.size());
  for (;;) {
    const int option = getopt_long(argc, args.data(), "+:s:j:0h", kLongOptions.data(), nullptr);
    if (option == -1) break;
    switch (option) {
      case 's':
        // An empty -s value is refused rather than used as a path.
        if (*optarg == '\0') return UsageError{"-s needs a socket path"};
        invocation.socket = optarg;
        break;
      case 'j':
        if (!parse_connections(optarg, invocation.connections)) {
          return UsageError{"-j wants a number of connections from 1 to " +
                            std::to_string(kMaxConnections)};
        }
        break;
      case kTimeout:
        if (!parse_timeout(optarg, invocation.timeout)) {
          return UsageError{"--timeout wants seconds, more than 0 and at most 86400"};
        }
        break;
      case kPretty:
        invocation.pretty = true;
        break;
      case '0':
        invocation.path_separator = '\0';
        break;
      case 'h':
        // Help and version return at once, so later options and the command are not checked.
        return InfoText{kUsage};
      case kVersion:
        return InfoText{"qmtctl " + std::string(qmt::kVersion) + "\n"};
      case ':':
        // After a missing value, args[optind - 1] is the option word itself, such as "--timeout".
        return UsageError{std::string(args[optind - 1]) + " needs a value"};
      default:  // optopt names an unknown short option; a long one is the word itself
        return UsageError{"unknown option " +
                          (optopt != 0 ? std::string{'-', static_cast<char>(optopt)}
                                       : std::string(args[optind - 1])) +
                          " (try --help)"};
    }
  }
  // Everything from optind onward is the command and its argument.
  return parse_command(std::move(invocation), args.subspan(static_cast<std::size_t>(optind)));
}

}  // namespace qmt::ctl
