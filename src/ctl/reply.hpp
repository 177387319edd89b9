// What a reply line says, for qmtctl's exit status and its --pretty output.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qmt::ctl {

// The nesting level refused, as the service's own command reader refuses it: the
// outermost container is level 1. Checked before the reply is parsed, whose parser
// recurses once per level.
inline constexpr int kMaxReplyDepth = 128;

enum class Verdict { Success, Failure };

struct Reply {
  // Success: a result or reload with "success" true, the ping reply, the shutdown reply.
  // Failure: "success" false, an "error" reply, and any other JSON value.
  Verdict verdict = Verdict::Failure;
  // The line as it came, or indented by two spaces with members in the order they came.
  std::string shown;
};

// A reply that is not JSON, or is nested too deeply, is not used (or printed) at all:
// the error says why.
Result<Reply> read_reply(std::string_view line, bool pretty);

}  // namespace qmt::ctl
