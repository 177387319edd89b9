// One task per accepted connection, on the worker pool.
//
// Design: the task owns its socket and its line buffer. It reads a line, answers an invalid
// one itself, or forwards the command to the dispatcher's queue and waits for the answer
// before it reads the next line: one command outstanding per connection, replies in line
// order. It ends on end of stream, on a read error, or when the command queue is closed. Its
// claim on the endpoint's quota (its place and its line buffer's bytes) goes with it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "ipc/channel.hpp"
#include "ipc/endpoint_quota.hpp"

namespace qmt {

asio::awaitable<void> handle_connection(asio::local::stream_protocol::socket socket,
                                        CommandSender commands, EndpointQuota::Claim claim);

}  // namespace qmt
