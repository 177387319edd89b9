// Tells systemd (or any service manager that sets NOTIFY_SOCKET) how the service stands:
// ready once the socket listens, the NATS state as a status line, stopping at the stop.
//
// Design: the notification protocol is one datagram of "NAME=value" lines sent to the
// AF_UNIX datagram socket that NOTIFY_SOCKET names (a path, or "@name" for the abstract
// namespace); it is written here by hand instead of linking libsystemd, whose sd_notify
// does the same sendto() but brings five more shared libraries into every start. The
// address is read once, at start-up; each message opens its own socket, sends one datagram
// and closes it, so the notifier holds no descriptor and may be copied to any thread.
// Without NOTIFY_SOCKET (or with an address it cannot use) every message is dropped and
// nothing else changes.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace qmt {

class ServiceManager {
 public:
  // `notify_socket` is the value of NOTIFY_SOCKET, or null.
  explicit ServiceManager(const char* notify_socket);

  bool connected() const { return address_length_ != 0; }

  // One datagram; an error text when it could not be sent. Without a socket: nothing sent,
  // no error.
  Result<bool> notify(std::string_view message) const;

 private:
  sockaddr_un address_{};
  socklen_t address_length_ = 0;
};

}  // namespace qmt
