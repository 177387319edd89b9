#include "ipc/listener.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>

#include "base/log.hpp"
#include "base/os_error.hpp"
#include "ipc/connection.hpp"

namespace qmt {
namespace {

using log::Field;
using log::Target;
using Protocol = asio::local::stream_protocol;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

// True when a connection attempt is refused: the socket is left over from a run that ended.
// The attempt never waits: a live listener whose backlog is full answers a blocking
// connect() only when it accepts, which may be never. Refused is the one answer that
// means nobody listens; an attempt that would wait, or any other answer, means somebody
// may.
bool nobody_listens_at(const std::string& path) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  const bool refused =
      ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno == ECONNREFUSED;
  ::close(probe);
  return refused;
}

// Removes a stale socket file. A live socket, or anything that is not a socket, stays.
std::optional<Error> clear_stale_socket(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;  // nothing there
  if (!S_ISSOCK(status.st_mode)) {
    return Error{fmt::format("{} exists and is not a socket; it is left in place", path)};
  }
  if (!nobody_listens_at(path)) {
    return Error{fmt::format("another process is listening at {}", path)};
  }
  ::unlink(path.c_str());
  return std::nullopt;
}

// Bound owner-only before it listens, so no other user can connect in between.
Result<Protocol::acceptor> bind_socket(const asio::any_io_executor& executor,
                                       const std::string& path) {
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return Error{"path must be shorter than SUN_LEN"};
  }
  Protocol::acceptor acceptor(executor);
  asio::error_code error;
  acceptor.open(Protocol(), error);
  if (!error) acceptor.bind(Protocol::endpoint(path), error);
  if (!error && ::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) {
    error.assign(errno, asio::system_category());
  }
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return Error{error_code_text(error)};
  return acceptor;
}

bool is_transient_accept_error(const asio::error_code& error) {
  if (error.category() != asio::system_category()) return false;
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

// Only the service's own user and root may give it commands.
bool peer_is_trusted(Protocol::socket& peer) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(peer.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    log::warn(Target::Ipc, "Rejected IPC connection: peer credentials unavailable");
    return false;
  }
  if (credentials.uid == ::geteuid() || credentials.uid == 0) return true;
  log::warn(Target::Ipc, fmt::format("Rejected IPC connection from uid {}", credentials.uid));
  return false;
}

// Over the limit, the peer is closed at once: the connections already open keep their
// share of memory and descriptors.
std::optional<EndpointQuota::Claim> admit(EndpointQuota& quota) {
  std::optional<EndpointQuota::Claim> claim = quota.admit();
  if (!claim) {
    log::warn(Target::Ipc, fmt::format("Rejected IPC connection: {} connections are open already",
                                       quota.limits().max_connections));
  }
  return claim;
}

void start_connection(Protocol::socket peer, const CommandSender& commands,
                      EndpointQuota::Claim claim) {
  const auto executor = peer.get_executor();
  asio::co_spawn(executor, handle_connection(std::move(peer), commands, std::move(claim)),
                 [](const std::exception_ptr& failure) {
                   log::task_failure(Target::Ipc, "Connection task", failure);
                 });
}

}  // namespace

asio::awaitable<Error> start_listener(std::string path, CommandSender commands,
                                      EndpointLimits limits, ListeningHook on_listening) {
  log::info(Target::Ipc, "Starting IPC listener", {Field::quoted("pipe", path)});
  if (auto refusal = clear_stale_socket(path)) co_return std::move(*refusal);

  const auto executor = co_await asio::this_coro::executor;
  Result<Protocol::acceptor> bound = bind_socket(executor, path);
  if (!bound) co_return Error{bound.error()};
  Protocol::acceptor& acceptor = bound.value();
  log::info(Target::Ipc, fmt::format("Unix socket listening at {}", path));
  if (on_listening) on_listening();

  const std::shared_ptr<EndpointQuota> quota = EndpointQuota::create(limits);
  asio::steady_timer pause(executor);
  for (;;) {
    auto [error, peer] = co_await acceptor.async_accept(kAsTuple);
    if (is_transient_accept_error(error)) {
      log::error(Target::Ipc,
                 fmt::format("IPC accept failed, retrying: {}", error_code_text(error)));
      pause.expires_after(kAcceptRetryDelay);
      co_await pause.async_wait(kAsTuple);
      continue;
    }
    if (error) co_return Error{error_code_text(error)};
    if (!peer_is_trusted(peer)) continue;
    std::optional<EndpointQuota::Claim> claim = admit(*quota);
    if (claim) start_connection(std::move(peer), commands, std::move(*claim));
  }
}

}  // namespace qmt
