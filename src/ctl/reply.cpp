#include "ctl/reply.hpp"

#include <nlohmann/json.hpp>

namespace qmt::ctl {
namespace {

using Json = nlohmann::ordered_json;

Json parse(std::string_view reply) {
  return Json::parse(reply, nullptr, /*allow_exceptions=*/false);
}

}  // namespace

Verdict judge_reply(std::string_view reply) {
  const Json value = parse(reply);
  if (!value.is_object()) return Verdict::Failure;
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

std::string pretty_reply(std::string_view reply) {
  const Json value = parse(reply);
  if (value.is_discarded()) return std::string(reply);
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace qmt::ctl
