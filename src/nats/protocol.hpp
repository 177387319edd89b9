// The NATS client protocol as far as a publish-only client speaks it: the server's INFO,
// the client's CONNECT and PUB, keep-alive PING/PONG and the server's -ERR.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/version.hpp"
#include "nats/address.hpp"
#include "nats/status.hpp"

namespace qmt::nats {

inline constexpr std::string_view kClientLang = "cpp";
inline constexpr std::string_view kClientVersion = qmt::kVersion;
// The payload limit while the server has announced none (or none that is a size).
inline constexpr std::size_t kDefaultMaxPayload = 1024 * 1024;
// An announced limit beyond what a size can hold: there is none.
inline constexpr std::size_t kNoPayloadLimit = static_cast<std::size_t>(-1);
// The server's default limit on the arguments of a protocol line ("subject size" of a PUB);
// past it the server closes the connection.
inline constexpr std::size_t kMaxControlLine = 4096;
// An INFO line with a large cluster's connect_urls stays well below this.
inline constexpr std::size_t kMaxLineLength = 256 * 1024;

struct ServerInfo {
  // Only a positive integer counts; one beyond a size means kNoPayloadLimit.
  std::optional<std::size_t> max_payload;
  bool tls_required = false;
  bool lame_duck = false;
  // "host:port" of the cluster's servers; absent when the INFO does not list them.
  std::optional<std::vector<std::string>> connect_urls;

  // An INFO update: what it carries replaces what this one holds.
  void update(ServerInfo&& newer);
};

// The JSON argument of an INFO line.
std::optional<ServerInfo> parse_info(std::string_view json);

// "CONNECT {...}\r\n", credentials from the address's user-info.
std::string connect_command(const ServerAddress& address, bool tls_required);

// Subjects travel inside a space-separated protocol line: white space or a control
// character in one would corrupt the stream. An empty token ("a..b", a leading or trailing
// '.') makes the server drop the message without a word. Wildcards pass.
Status check_subject(std::string_view subject);

// A PUB line whose arguments pass kMaxControlLine makes the server close the connection.
Status check_pub_line(std::string_view subject, std::size_t payload_size);

// "PUB subject size\r\npayload\r\n".
std::size_t pub_frame_size(std::string_view subject, std::string_view payload);
void append_pub(std::string& out, std::string_view subject, std::string_view payload);
// The payload size of a frame made by append_pub().
std::size_t pub_payload_size(std::string_view frame);

enum class OpKind { Info, Ping, Pong, Ok, Err, Other };

struct ServerOp {
  OpKind kind = OpKind::Other;
  std::string argument;  // INFO's JSON, -ERR's text without its quotes
};

// Splits the server's byte stream into operations. Message deliveries (MSG, HMSG) never
// come to a client that subscribes to nothing, but are skipped whole if they do.
class InboundParser {
 public:
  // Room to read into, at least `wanted` bytes; commit() what was read.
  char* prepare(std::size_t wanted);
  void commit(std::size_t count);

  // The next complete operation, if any. Sets `broken()` on a line that is too long or a
  // message header that cannot be read; the connection is then unusable.
  std::optional<ServerOp> next();
  bool broken() const { return broken_; }

 private:
  std::string buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t skip_ = 0;  // payload bytes of a message delivery still to drop
  bool broken_ = false;
};

}  // namespace qmt::nats
