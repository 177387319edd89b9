// A Unix-socket listener that plays the service badly on purpose: it stays silent, answers
// with a line far too long, or answers every line with the same text. The real service
// cannot be made to do any of these on demand. It serves every connection it accepts, on
// one thread of its own; every wait is bounded.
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
#include <vector>

namespace qmt::testing {

class ScriptedPeer {
 public:
  enum class Script {
    Silent,        // reads every line and never answers
    OverlongLine,  // after the first line, writes `reply_bytes` bytes with no line feed
    Answer,        // answers every line with `answer` and a line feed
  };

  ScriptedPeer(std::string path, Script script, std::size_t reply_bytes = 0,
               std::string answer = {})
      : path_(std::move(path)),
        script_(script),
        reply_bytes_(reply_bytes),
        answer_(std::move(answer) + "\n") {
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

  // Lines received so far, over all connections.
  std::size_t lines() const { return lines_; }
  std::size_t connections() const { return connections_; }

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
    std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents != 0 && !serve_read(fds[i].fd)) {
          ::close(fds[i].fd);
          fds[i].fd = -1;  // poll() passes over it
        }
      }
      if ((fds[0].revents & POLLIN) != 0) {
        fds.push_back({::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC), POLLIN, 0});
        ++connections_;
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
  }

  // One read from a connection and the script's answer to it; false when it has ended.
  bool serve_read(int peer) {
    char buffer[65536];
    const ssize_t n = ::read(peer, buffer, sizeof buffer);
    if (n <= 0) return false;
    const auto lines = static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
    lines_ += lines;
    if (script_ == Script::OverlongLine && !overlong_sent_) {
      overlong_sent_ = true;
      write_all(peer, std::string(reply_bytes_, 'x'));
    }
    if (script_ == Script::Answer) {
      for (std::size_t i = 0; i < lines; ++i) write_all(peer, answer_);
    }
    return true;
  }

  void write_all(int peer, const std::string& bytes) {
    std::size_t written = 0;
    while (written < bytes.size() && wait_for(peer, POLLOUT)) {
      const ssize_t sent =
          ::send(peer, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
      if (sent <= 0) return;
      written += static_cast<std::size_t>(sent);
    }
  }

  std::string path_;
  Script script_;
  std::size_t reply_bytes_;
  std::string answer_;
  bool overlong_sent_ = false;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> lines_{0};
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;
};

}  // namespace qmt::testing
