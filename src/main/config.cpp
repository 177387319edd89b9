#include "main/config.hpp"

#include <array>

#include "base/utf8.hpp"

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

std::string mask_entry(std::string_view entry) {
  const std::size_t scheme_end = entry.find("://");
  const std::size_t authority_begin = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t authority_end = entry.find('/', authority_begin);
  const std::string_view authority = entry.substr(authority_begin, authority_end - authority_begin);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(entry);

  const std::string_view user_info = authority.substr(0, at);
  const std::size_t colon = user_info.find(':');
  std::string masked(entry.substr(0, authority_begin));
  if (colon != std::string_view::npos) masked.append(user_info.substr(0, colon + 1));
  masked += "***";
  masked.append(entry.substr(authority_begin + at));
  return masked;
}

}  // namespace

std::string mask_address_credentials(std::string_view address) {
  std::string masked;
  for (std::size_t begin = 0;;) {
    const std::size_t comma = address.find(',', begin);
    masked += mask_entry(address.substr(begin, comma - begin));
    if (comma == std::string_view::npos) return masked;
    masked += ',';
    begin = comma + 1;
  }
}

}  // namespace qmt
