#include "ipc/connection.hpp"

#include <fmt/format.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "ipc/line_reader.hpp"
#include "ipc/reply.hpp"

namespace qmt {
namespace {

using log::Target;
using Socket = asio::local::stream_protocol::socket;

// Reply and line feed go out in one write, gathered, so the text is not copied to append
// the line feed. A failed write loses the reply only: the peer that has gone is noticed by
// the next read. Arguments are references to the caller's named locals: g++ 12 mishandles
// by-value arguments built inside a co_await expression.
asio::awaitable<void> write_line(Socket& socket, const std::string_view& text) {
  static constexpr char kLineFeed = '\n';
  const std::array<asio::const_buffer, 2> bytes{asio::buffer(text), asio::buffer(&kLineFeed, 1)};
  co_await asio::async_write(socket, bytes, asio::experimental::as_tuple(asio::use_awaitable));
}

// Writes a reply that the connection's claim can hold until it is written. False, with the
// reply dropped, when it cannot: the connection then ends, so that every request still gets
// its reply or its connection closed.
asio::awaitable<bool> write_held_reply(Socket& socket, EndpointQuota::Claim& claim,
                                       const std::string_view& text) {
  if (!claim.hold_reply_bytes(text.size())) {
    const std::string refusal = peer_data_refusal("replies", claim.budget());
    log::error(Target::Ipc, fmt::format("Socket write error: {}", refusal));
    co_return false;
  }
  co_await write_line(socket, text);
  (void)claim.hold_reply_bytes(0);  // shrinking never fails
  co_return true;
}

// Forwards one command and writes its reply. False when the dispatcher has gone, or when
// the reply could not be held.
asio::awaitable<bool> forward(Socket& socket, const CommandSender& commands, IPCCommand& command,
                              EndpointQuota::Claim& claim) {
  auto asking = commands.request(std::move(command));
  Answer answer = co_await std::move(asking);
  // The reply stays counted as pending until it has been written (or its write has failed).
  if (const auto* reply = std::get_if<Reply>(&answer)) {
    const std::string_view text = reply->text();
    co_return co_await write_held_reply(socket, claim, text);
  }
  (void)claim.hold_command_bytes(0);  // dropped or refused: the command is gone
  co_return !std::holds_alternative<Refused>(answer);
}

}  // namespace

asio::awaitable<void> handle_connection(Socket socket, CommandSender commands,
                                        EndpointQuota::Claim claim) {
  LineReader reader(socket, claim);
  for (;;) {
    LineReader::Outcome outcome = co_await reader.read_line();
    if (std::holds_alternative<LineReader::EndOfStream>(outcome)) co_return;
    if (const auto* failure = std::get_if<LineReader::ReadError>(&outcome)) {
      log::error(Target::Ipc, fmt::format("Socket read error: {}", failure->text));
      co_return;
    }

    const std::string_view line = utf8::trim_white_space(std::get<LineReader::Line>(outcome).text);
    Result<IPCCommand> command = IPCCommand::from_json(line);
    // The command stands charged at its line's length until its reply comes: that bounds
    // both its own bytes and the path its reply echoes. The line's buffer goes back first.
    const std::size_t command_bytes = command ? line.size() : 0;
    reader.finish_line();  // a long line's buffer is not held while the command waits
    if (!claim.hold_command_bytes(command_bytes)) {
      const std::string refusal = peer_data_refusal("line buffers", claim.budget());
      log::error(Target::Ipc, fmt::format("Socket read error: {}", refusal));
      co_return;
    }
    if (!command) {
      log::warn(Target::Ipc, fmt::format("Invalid IPC command: {}", command.error()));
      const std::string reply = error_reply(command.error());
      const std::string_view text = reply;
      if (!co_await write_held_reply(socket, claim, text)) co_return;
      continue;
    }
    if (!co_await forward(socket, commands, command.value(), claim)) co_return;
  }
}

}  // namespace qmt
