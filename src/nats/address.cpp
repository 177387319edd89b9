#include "nats/address.hpp"

#include <asio/ip/address.hpp>
#include <charconv>
#include <optional>

#include "base/ascii.hpp"
#include "base/hex.hpp"

namespace qmt::nats {
namespace {

Failure parse_failure() { return Failure{std::string(kParseErrorText)}; }

// User-info may carry percent-encoded characters (a ':' or '@' inside a password).
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit_value(text[i + 1]);
    const int low = hex_digit_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool valid_host_char(char c) {
  return ascii::is_letter(c) || ascii::is_digit(c) || c == '-' || c == '.' || c == '_';
}

bool parse_user_info(std::string_view info, ServerAddress& address) {
  address.has_user_info = true;
  const auto colon = info.find(':');
  auto user = percent_decode(info.substr(0, colon));
  if (!user) return false;
  address.user = std::move(*user);
  if (colon == std::string_view::npos) return true;
  auto password = percent_decode(info.substr(colon + 1));
  if (!password) return false;
  address.password = std::move(*password);
  address.has_password = true;
  return true;
}

bool parse_host_port(std::string_view text, ServerAddress& address) {
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    address.host = std::string(text.substr(1, close - 1));
    for (char c : address.host) {
      if (hex_digit_value(c) < 0 && c != ':' && c != '.' && c != '%') return false;
    }
    rest = text.substr(close + 1);
  } else {
    const auto colon = text.find(':');
    address.host = std::string(text.substr(0, colon));
    if (address.host.empty()) return false;
    for (char c : address.host) {
      if (!valid_host_char(c)) return false;
    }
    rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
  }
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  const auto port = parse_port(rest.substr(1));
  if (!port) return false;
  address.port = *port;
  return true;
}

}  // namespace

std::string ServerAddress::endpoint() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string ServerAddress::display() const {
  std::string out = "nats://";
  if (has_user_info) out += has_password ? user + ":***@" : "***@";
  return out + endpoint();
}

bool is_address_literal(const std::string& host) {
  std::error_code error;
  (void)asio::ip::make_address(host, error);
  return !error;
}

EntryParts split_server_entry(std::string_view entry) {
  EntryParts parts;
  std::string_view rest = ascii::trim_blanks(entry);
  if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    parts.scheme = rest.substr(0, scheme_end);
    parts.has_scheme = true;
    rest.remove_prefix(scheme_end + 3);
  }
  // The last '@': a password may hold one unescaped, a host never does.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    parts.user_info = rest.substr(0, at);
    parts.has_user_info = true;
    rest.remove_prefix(at + 1);
  }
  parts.host_port = rest;
  return parts;
}

std::vector<std::string_view> split_server_list(std::string_view text) {
  std::vector<std::string_view> entries;
  for (;;) {
    const auto comma = text.find(',');
    entries.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return entries;
    text.remove_prefix(comma + 1);
  }
}

Expected<ServerAddress> parse_server(std::string_view text) {
  const EntryParts parts = split_server_entry(text);
  if (parts.has_scheme && !ascii::equals_ignoring_case(parts.scheme, "nats")) {
    return parse_failure();
  }
  ServerAddress address;
  if (parts.has_user_info && !parse_user_info(parts.user_info, address)) return parse_failure();
  if (parts.host_port.empty() || !parse_host_port(parts.host_port, address)) {
    return parse_failure();
  }
  return address;
}

Expected<std::vector<ServerAddress>> parse_server_list(std::string_view text) {
  std::vector<ServerAddress> servers;
  for (const std::string_view entry : split_server_list(text)) {
    auto server = parse_server(entry);
    if (!server) return Failure{server.error()};
    servers.push_back(std::move(server).value());
  }
  return servers;
}

}  // namespace qmt::nats
