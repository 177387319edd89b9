// The failure kinds of a connection attempt and how their descriptions read: the kind's
// text, then ": " and the cause where there is one ("IO error: Connection refused (os
// error 111)").
#pragma once

#include <cstddef>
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

// A message whose payload is over the server's limit: "max payload size exceeded: Payload
// size limit of {limit} exceeded by message size of {size}".
std::string describe_payload_over_limit(std::size_t limit, std::size_t size);

// "Connection refused (os error 111)" for system errors, the library's text otherwise; an
// orderly close by the server says so.
std::string io_cause(const std::error_code& error);

// The resolver's own text ("Name or service not known").
std::string dns_cause(const std::error_code& error);

}  // namespace qmt::nats
