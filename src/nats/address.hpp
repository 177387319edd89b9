// Server addresses: the text the client is given ("nats://user:pass@host:4222,host2") and
// the servers a cluster announces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nats/status.hpp"

namespace qmt::nats {

inline constexpr std::uint16_t kDefaultPort = 4222;

struct ServerAddress {
  std::string host;  // without the brackets of an IPv6 literal
  std::uint16_t port = kDefaultPort;
  std::string user;      // the user name, or the token when there is no password
  std::string password;  // empty with `has_password` false: `user` is a token
  bool has_user_info = false;
  bool has_password = false;

  // "nats://host:port" with any password or lone token shown as "***"; safe to log.
  std::string display() const;
  // "host:port" (brackets around IPv6), for telling servers apart.
  std::string endpoint() const;
};

// True for an IPv4 or IPv6 address written out, which needs no name lookup.
bool is_address_literal(const std::string& host);

// One entry of an address list as written, cut into its parts. The client parses an entry
// through this split and the service masks credentials for its log through it too, so the
// two always agree on which text is user-info.
struct EntryParts {
  std::string_view scheme;  // before the first "://"
  bool has_scheme = false;
  std::string_view user_info;  // after the scheme, up to the last '@'
  bool has_user_info = false;
  std::string_view host_port;  // the rest
};

// `entry` without the blanks at either end.
EntryParts split_server_entry(std::string_view entry);

// The entries of a comma-separated list, as written.
std::vector<std::string_view> split_server_list(std::string_view text);

// One entry: `nats://host:port`, `host:port` or `host`, optionally with user-info
// (`user:pass@` or `token@`), IPv6 literals in brackets.
Expected<ServerAddress> parse_server(std::string_view text);

// A comma-separated list of entries; at least one.
Expected<std::vector<ServerAddress>> parse_server_list(std::string_view text);

inline constexpr std::string_view kParseErrorText = "failed to parse server or server list";

}  // namespace qmt::nats
