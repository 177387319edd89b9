// A Unix-socket listener that plays the service badly on purpose: it stays silent, or
// answers with a line far too long. The real service cannot be made to do either on
// demand. It serves one connection, on its own thread; every wait is bounded.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace qmt::testing {

class ScriptedPeer {
 public:
  enum class Script {
    Silent,        // reads every line and never answers
    OverlongLine,  // after the first line, writes `reply_bytes` bytes with no line feed
  };

  ScriptedPeer(std::string path, Script script, std::size_t reply_bytes = 0)
      : path_(std::move(path)), script_(script), reply_bytes_(reply_bytes) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // Lines received so far.
  std::size_t lines() const { return lines_; }

 private:
  // Polls `fd` for `events` in short steps until it is ready or the peer is stopped.
  bool wait_for(int fd, short events) const {
    while (!stop_) {
      pollfd pfd{fd, events, 0};
      if (::poll(&pfd, 1, 20) > 0) return true;
    }
    return false;
  }

  void serve() {
    if (!wait_for(listener_, POLLIN)) return;
    const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string reply(reply_bytes_, 'x');
    std::size_t written = 0;
    char buffer[65536];
    while (wait_for(peer, POLLIN)) {
      const ssize_t n = ::read(peer, buffer, sizeof buffer);
      if (n <= 0) break;
      lines_ += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
      while (script_ == Script::OverlongLine && lines_ > 0 && written < reply.size() &&
             wait_for(peer, POLLOUT)) {
        const ssize_t sent =
            ::send(peer, reply.data() + written, reply.size() - written, MSG_NOSIGNAL);
        if (sent <= 0) break;
        written += static_cast<std::size_t>(sent);
      }
    }
    ::close(peer);
  }

  std::string path_;
  Script script_;
  std::size_t reply_bytes_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> lines_{0};
  std::thread thread_;
};

}  // namespace qmt::testing
