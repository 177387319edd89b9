#include "main/service_manager.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "base/os_error.hpp"

namespace qmt {

ServiceManager::ServiceManager(const char* notify_socket) {
  if (notify_socket == nullptr) return;
  const std::string_view name(notify_socket);
  // A path, or '@' for the abstract namespace, whose name begins with a NUL byte instead;
  // other forms (such as vsock addresses) are not for a local service.
  if (name.size() < 2 || (name.front() != '/' && name.front() != '@')) return;
  if (name.size() > sizeof address_.sun_path) return;
  address_.sun_family = AF_UNIX;
  std::memcpy(address_.sun_path, name.data(), name.size());
  if (name.front() == '@') address_.sun_path[0] = '\0';
  // An abstract name is exactly its bytes; a path is ended by the terminating NUL (or by
  // the end of sun_path).
  address_length_ = static_cast<socklen_t>(
      offsetof(sockaddr_un, sun_path) + name.size() +
      (name.front() == '/' && name.size() < sizeof address_.sun_path ? 1 : 0));
}

Result<bool> ServiceManager::notify(std::string_view message) const {
  if (!connected()) return false;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error{os_error_text(errno)};
  const ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address_), address_length_);
  const int failure = errno;
  ::close(fd);
  if (sent < 0) return Error{os_error_text(failure)};
  return true;
}

}  // namespace qmt
