// A blocking Unix-socket client for tests: writes raw bytes, reads reply lines, every
// wait bounded.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace qmt::testing {

// The reply to a ping, as the agent reads it.
inline const std::string kPing = R"({"status":"ok","service":"qmt-compute"})";

class IpcClient {
 public:
  explicit IpcClient(const std::string& path);
  ~IpcClient();
  IpcClient(IpcClient&& other) noexcept : fd_(other.fd_), pending_(std::move(other.pending_)) {
    other.fd_ = -1;
  }
  IpcClient(const IpcClient&) = delete;
  IpcClient& operator=(const IpcClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool write(const std::string& bytes);
  void shutdown_write();

  // The next line without its line feed; nullopt on end of stream, error or timeout.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Sends one command line and returns its reply line.
  std::optional<std::string> request(const std::string& line) {
    if (!write(line + "\n")) return std::nullopt;
    return read_line();
  }

  // True when the service has closed the connection (end of stream within `timeout`).
  bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  int fd_ = -1;
  std::string pending_;
};

}  // namespace qmt::testing
