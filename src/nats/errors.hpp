// The failure kinds of a connection attempt and how their descriptions read: the kind's
// text, then ": " and the cause where there is one ("IO error: Connection refused (os
// error 111)").
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace qmt::nats {

inline constexpr std::string_view kDnsError = "DNS error";
inline constexpr std::string_view kAuthorizationError = "authorization violation";
inline constexpr std::string_view kTimedOut = "timed out";
inline constexpr std::string_view kTlsError = "TLS error";
inline constexpr std::string_view kIoError = "IO error";
inline constexpr std::string_view kServerError = "server error";

std::string describe(std::string_view kind, std::string_view cause = {});

// "Connection refused (os error 111)" for system errors, the library's text otherwise; an
// orderly close by the server says so.
std::string io_cause(const std::error_code& error);

// The resolver's own text ("Name or service not known").
std::string dns_cause(const std::error_code& error);

}  // namespace qmt::nats
