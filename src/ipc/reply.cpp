#include "ipc/reply.hpp"

#include "base/json_writer.hpp"

namespace qmt {
namespace {

// `head` + escaped `text` + "\"}": the templates differ only in what precedes the text.
std::string fill_template(std::string_view head, std::string_view text) {
  std::string reply;
  reply.reserve(head.size() + text.size() + 2);
  reply.append(head);
  json::append_escaped(reply, text);
  reply.append("\"}");
  return reply;
}

}  // namespace

std::string error_reply(std::string_view error_text) {
  return fill_template(R"({"error":")", error_text);
}

std::string reload_failure_reply(std::string_view failure_text) {
  return fill_template(R"({"success":false,"error":")", failure_text);
}

}  // namespace qmt
