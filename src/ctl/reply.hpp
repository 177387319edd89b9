// What a reply line says, for qmtctl's exit status and its --pretty output.
#pragma once

#include <string>
#include <string_view>

namespace qmt::ctl {

enum class Verdict { Success, Failure };

// Success: a result or reload with "success" true, the ping reply, the shutdown reply.
// Failure: "success" false, an "error" reply, and anything that is not such an object.
Verdict judge_reply(std::string_view reply);

// The reply indented by two spaces, members in the order they came; the line itself if
// it is not JSON.
std::string pretty_reply(std::string_view reply);

}  // namespace qmt::ctl
