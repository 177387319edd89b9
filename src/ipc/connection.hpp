// One task per accepted connection, on the worker pool.
//
// Design: the task owns its socket and its line buffer. It reads a line, answers an invalid
// one itself, or forwards the command to the dispatcher's queue and waits for the answer
// before it reads the next line: one command outstanding per connection, replies in line
// order. It ends on end of stream, on a read error, when the command queue is closed, or
// when a reply cannot be held.
//
// Everything the task holds for its peer is charged to its claim on the endpoint's quota:
// its line buffer, its command at the length of the line it came from until the answer
// comes back, and its reply until written. The reply is charged here, when it arrives,
// not by the dispatcher: the claim stays with this one task, the dispatcher never waits
// or fails for it, and a reply that cannot be held ends its connection right where it
// would otherwise be written, so that every request gets exactly one reply or its
// connection closed. On its way back (held in the dispatcher's batch) a reply is covered
// by its command's charge: the line's length bounds the path that a reply echoes, and
// what a result adds beyond it is set by the rules, not by the peer. The claim, its place
// and its bytes go with the task.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "ipc/channel.hpp"
#include "ipc/endpoint_quota.hpp"

namespace qmt {

asio::awaitable<void> handle_connection(asio::local::stream_protocol::socket socket,
                                        CommandSender commands, EndpointQuota::Claim claim);

}  // namespace qmt
