/*
 * Turns one reply line into a verdict and the text to print. nesting() measures bracket depth
 * without parsing, so a line that is too deep is refused before the recursive parser sees it. The
 * line is then parsed without exceptions, and judge() decides success from its members. The
 * printed text is either the line unchanged or the parsed value indented again.
 */
#include "ctl/reply.hpp"

#include <nlohmann/json.hpp>

namespace qmt::ctl {
namespace {

using Json = nlohmann::ordered_json;

// The deepest nesting in `text`, counted up to `limit`: one pass, nothing held. Brackets
// inside strings do not count; whether the text is JSON at all is the parser's to say.
int nesting(std::string_view text, int limit) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // Stops scanning at the limit: with limit 128, the 128th nested opening bracket returns 128
      // at once.
      if (deepest >= limit) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

Verdict judge(const Json& value) {
  if (!value.is_object()) return Verdict::Failure;
  // A "success" member decides alone: a non-boolean such as "yes" is a failure, and "error" or
  // "status" beside it are not looked at.
  if (const auto success = value.find("success"); success != value.end()) {
    return success->is_boolean() && success->get<bool>() ? Verdict::Success : Verdict::Failure;
  }
  if (value.contains("error")) return Verdict::Failure;
  if (const auto status = value.find("status"); status != value.end() && status->is_string()) {
    const auto& text = status->get_ref<const std::string&>();
    if (text == "ok" || text == "shutting_down") return Verdict::Success;
  }
  return Verdict::Failure;
}

}  // namespace

Result<Reply> read_reply(std::string_view line, bool pretty) {
  if (nesting(line, kMaxReplyDepth) >= kMaxReplyDepth) {
    return Error{"the service's reply is nested " + std::to_string(kMaxReplyDepth) +
                 " levels deep or more"};
  }
  const Json value = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Error{"the service's reply is not JSON"};
  Reply reply{judge(value), {}};
  reply.shown =
      pretty ? value.dump(2, ' ', false, Json::error_handler_t::replace) : std::string(line);
  return reply;
}

}  // namespace qmt::ctl
