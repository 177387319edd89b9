// qmtctl: sends commands to qmt-compute over its socket and prints the replies; see
// qmtctl(1). Exit status: 0 success reply, 1 failure or error reply, 2 no usable reply (none
// came, or it is not JSON, or it is nested too deeply), 64 usage.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ctl/arguments.hpp"
#include "ctl/reply.hpp"
#include "ctl/request.hpp"
#include "ctl/session.hpp"
#include "ctl/sources.hpp"

namespace {

using namespace qmt::ctl;

// The exit statuses named in the file's header; kExitNoReply also covers a connection that cannot
// be made and a reply that read_reply refuses.
constexpr int kExitSuccess = 0;
constexpr int kExitFailureReply = 1;
constexpr int kExitNoReply = 2;
constexpr int kExitUsage = 64;

void print(const std::string& shown) {
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  std::fputc('\n', stdout);
}

int run(const Invocation& invocation) {
  // Only paths read from standard input use several connections; a single command has exactly one
  // request, so one connection serves it.
  const std::size_t wanted = invocation.paths_from_input ? invocation.connections : 1;
  std::vector<Connection> connections;
  for (std::size_t i = 0; i < wanted; ++i) {
    qmt::Result<Connection> connection = connect_to_service(invocation.socket, invocation.timeout);
    if (!connection) {
      std::fprintf(stderr, "qmtctl: %s\n", connection.error().c_str());
      // One failed connection ends the run before any request is sent; the connections already
      // made are closed as the vector goes.
      return kExitNoReply;
    }
    connections.push_back(std::move(connection).value());
  }

  std::unique_ptr<RequestSource> source;
  // Kept beside the owning pointer so that the skipped count can be read after the session without
  // a downcast.
  PathsFromInput* paths = nullptr;
  if (invocation.paths_from_input) {
    // Descriptor 0 is standard input.
    auto from_input =
        std::make_unique<PathsFromInput>(0, invocation.path_separator, invocation.command);
    paths = from_input.get();
    source = std::move(from_input);
  } else {
    source = std::make_unique<OneRequest>(request_line(invocation.command, invocation.argument));
  }

  bool failed = false;
  const SessionOutcome outcome =
      run_session(connections, *source, invocation.timeout,
                  [&](std::string_view line) -> std::optional<std::string> {
                    qmt::Result<Reply> reply = read_reply(line, invocation.pretty);
                    // Returning the error ends the session as NoReply: nothing after it is printed
                    // and the exit status is 2.
                    if (!reply) return reply.error();
                    print(reply.value().shown);
                    // One failure reply among many makes the status 1, while the later replies are
                    // still printed.
                    failed = failed || reply.value().verdict == Verdict::Failure;
                    return std::nullopt;
                  });
  // Replies printed so far go out before any message on standard error follows them.
  std::fflush(stdout);
  if (outcome.end == SessionEnd::NoReply) {
    std::fprintf(stderr, "qmtctl: %s\n", outcome.problem.c_str());
    return kExitNoReply;
  }
  // A path skipped for its length or for invalid UTF-8, or a read error on standard input, makes
  // the status 1 even when every reply sent back was a success.
  if (paths != nullptr && paths->skipped() > 0) failed = true;
  return failed ? kExitFailureReply : kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  // getenv gives null when QMT_SOCKET is unset, and parse_arguments takes that as no socket from
  // the environment.
  const ParsedArguments parsed = parse_arguments(
      std::span<char* const>(argv, static_cast<std::size_t>(argc)), std::getenv("QMT_SOCKET"));
  if (const auto* info = std::get_if<InfoText>(&parsed)) {
    std::fputs(info->text.c_str(), stdout);
    return kExitSuccess;
  }
  if (const auto* usage = std::get_if<UsageError>(&parsed)) {
    std::fprintf(stderr, "qmtctl: %s\n", usage->message.c_str());
    return kExitUsage;
  }
  return run(std::get<Invocation>(parsed));
}
