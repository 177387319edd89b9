/*
 * Builds the text of connection failures. describe joins a kind and an optional cause with ": ",
 * while io_cause and dns_cause turn an error code into that cause: an end of stream reads as a
 * close by the server, and resolver failures read in the resolver's own words.
 */
#include "nats/errors.hpp"

#include <netdb.h>

#include <asio/error.hpp>
#include <cstring>

#include "base/os_error.hpp"

namespace qmt::nats {

std::string describe(std::string_view kind, std::string_view cause) {
  std::string text(kind);
  if (!cause.empty()) {
    text += ": ";
    text += cause;
  }
  return text;
}

std::string describe_payload_over_limit(std::size_t limit, std::size_t size) {
  return "max payload size exceeded: Payload size limit of " + std::to_string(limit) +
         " exceeded by message size of " + std::to_string(size);
}

std::string io_cause(const std::error_code& error) {
  if (error == asio::error::eof) return "connection closed by the server";
  return error_code_text(error);
}

// Codes of the netdb category are mapped to their getaddrinfo counterparts, so both kinds of
// lookup failure read the same. Codes outside both resolver categories fall through to io_cause.
std::string dns_cause(const std::error_code& error) {
  if (error.category() == asio::error::get_addrinfo_category()) {
    return ::gai_strerror(error.value());
  }
  if (error.category() == asio::error::get_netdb_category()) {
    switch (error.value()) {
      case asio::error::host_not_found:
        return ::gai_strerror(EAI_NONAME);
      case asio::error::host_not_found_try_again:
        return ::gai_strerror(EAI_AGAIN);
      case asio::error::no_recovery:
        return ::gai_strerror(EAI_FAIL);
      default:
        return error.message();
    }
  }
  return io_cause(error);
}

}  // namespace qmt::nats
