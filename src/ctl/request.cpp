/*
 * Builds each command's request line. Commands without an argument get fixed lines, and the path
 * commands get the path written as a JSON string by json::append_string. The pid's digits and the
 * line for send go in as given.
 */
#include "ctl/request.hpp"

#include "base/json_writer.hpp"

namespace qmt::ctl {
namespace {

std::string with_path(std::string_view wire_name, std::string_view path) {
  std::string line = R"({"command":")";
  line += wire_name;
  line += R"(","path":)";
  json::append_string(line, path);
  line += '}';
  return line;
}

}  // namespace

std::string request_line(Command command, std::string_view argument) {
  switch (command) {
    case Command::Ping:
      return R"({"command":"ping"})";
    case Command::ScanFile:
      return with_path("scan_file", argument);
    case Command::Entropy:
      return with_path("entropy", argument);
    case Command::ScanProcess:
      return R"({"command":"scan_process","pid":)" + std::string(argument) + "}";
    case Command::Reload:
      return R"({"command":"reload_rules"})";
    case Command::Shutdown:
      return R"({"command":"shutdown"})";
    case Command::Send:
      return std::string(argument);
  }
  // Reached only for a value outside the enumerators, for which an empty line is returned.
  return {};
}

}  // namespace qmt::ctl
