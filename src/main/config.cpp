#include "main/config.hpp"

#include <algorithm>
#include <array>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "nats/address.hpp"

namespace qmt {

Config Config::from_args(std::span<const char* const> args) {
  Config config;
  const std::array<std::string*, 4> fields = {&config.pipe, &config.nats, &config.agent_id,
                                              &config.rules_dir};
  for (std::size_t i = 0; i < fields.size() && i + 1 < args.size(); ++i) {
    *fields[i] = utf8::replace_invalid(args[i + 1]);
  }
  return config;
}

namespace {

// A scheme as URLs spell one; anything else before "://" may be part of a secret.
bool is_scheme_word(std::string_view text) {
  if (text.empty() || !ascii::is_letter(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return ascii::is_letter(c) || ascii::is_digit(c) || c == '+' || c == '-' || c == '.';
  });
}

std::string scheme_shown(const nats::EntryParts& parts) {
  return parts.has_scheme ? std::string(parts.scheme) + "://" : std::string();
}

// An entry of a list the client accepts: the parts are exactly those it uses.
std::string mask_parsed_entry(const nats::EntryParts& parts) {
  std::string shown = scheme_shown(parts);
  if (parts.has_user_info) {
    const auto colon = parts.user_info.find(':');
    if (colon != std::string_view::npos) shown.append(parts.user_info.substr(0, colon + 1));
    shown += "***@";
  }
  return shown.append(parts.host_port);
}

// An entry of a list the client refuses. A secret may then sit anywhere (a ',' in a password
// splits the entry), so only a scheme word and a well-formed host and port are shown.
std::string mask_refused_entry(const nats::EntryParts& parts) {
  if (parts.has_scheme && !is_scheme_word(parts.scheme)) return "***";
  std::string shown = scheme_shown(parts);
  if (!nats::parse_server(parts.host_port).ok()) return shown + "***";
  if (parts.has_user_info) shown += "***@";
  return shown.append(parts.host_port);
}

}  // namespace

std::string mask_address_credentials(std::string_view address) {
  // Without an '@' no part of any entry is user-info.
  if (address.find('@') == std::string_view::npos) return std::string(address);
  const bool accepted = nats::parse_server_list(address).ok();
  std::string shown;
  bool first = true;
  for (const std::string_view entry : nats::split_server_list(address)) {
    if (!first) shown += ',';
    first = false;
    const nats::EntryParts parts = nats::split_server_entry(entry);
    shown += accepted ? mask_parsed_entry(parts) : mask_refused_entry(parts);
  }
  return shown;
}

}  // namespace qmt
