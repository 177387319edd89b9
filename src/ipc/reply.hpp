// Reply texts other than scan results. None ends in a line feed; the connection adds it.
#pragma once

#include <string>
#include <string_view>

namespace qmt {

inline constexpr std::string_view kReloadSuccessReply =
    R"({"success":true,"message":"rules reloaded"})";
inline constexpr std::string_view kPingReply = R"({"status":"ok","service":"qmt-compute"})";
inline constexpr std::string_view kShutdownReply = R"({"status":"shutting_down"})";

// {"error":"<text>"} with the text JSON-escaped.
std::string error_reply(std::string_view error_text);

// {"success":false,"error":"<text>"} with the text JSON-escaped.
std::string reload_failure_reply(std::string_view failure_text);

}  // namespace qmt
