#include "nats/protocol.hpp"

#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/ascii.hpp"

namespace qmt::nats {
namespace {

using ascii::equals_ignoring_case;
using ascii::trim_blanks;

std::string unquote_error(std::string_view text) {
  text = trim_blanks(text);
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    text = text.substr(1, text.size() - 2);
  }
  return std::string(text);
}

// Total payload size of a MSG/HMSG line: its last argument.
std::optional<std::size_t> delivery_size(std::string_view arguments) {
  arguments = trim_blanks(arguments);
  const auto space = arguments.find_last_of(" \t");
  const auto last = space == std::string_view::npos ? arguments : arguments.substr(space + 1);
  std::size_t size = 0;
  const auto* end = last.data() + last.size();
  const auto [ptr, ec] = std::from_chars(last.data(), end, size);
  if (last.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return size;
}

ServerOp classify(std::string_view line) {
  const auto space = line.find_first_of(" \t");
  const auto name = line.substr(0, space);
  const auto argument = space == std::string_view::npos ? std::string_view{} : line.substr(space);
  if (equals_ignoring_case(name, "INFO")) return {OpKind::Info, std::string(trim_blanks(argument))};
  if (equals_ignoring_case(name, "PING")) return {OpKind::Ping, {}};
  if (equals_ignoring_case(name, "PONG")) return {OpKind::Pong, {}};
  if (equals_ignoring_case(name, "+OK")) return {OpKind::Ok, {}};
  if (equals_ignoring_case(name, "-ERR")) return {OpKind::Err, unquote_error(argument)};
  return {OpKind::Other, std::string(line)};
}

}  // namespace

std::optional<ServerInfo> parse_info(std::string_view text) {
  const auto document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return std::nullopt;
  ServerInfo info;
  if (const auto found = document.find("max_payload");
      found != document.end() && found->is_number() && found->get<double>() > 0) {
    info.max_payload = found->get<std::size_t>();
  }
  if (const auto found = document.find("tls_required");
      found != document.end() && found->is_boolean()) {
    info.tls_required = found->get<bool>();
  }
  if (const auto found = document.find("ldm"); found != document.end() && found->is_boolean()) {
    info.lame_duck = found->get<bool>();
  }
  if (const auto found = document.find("connect_urls");
      found != document.end() && found->is_array()) {
    for (const auto& url : *found) {
      if (url.is_string()) info.connect_urls.push_back(url.get<std::string>());
    }
  }
  return info;
}

std::string connect_command(const ServerAddress& address, bool tls_required) {
  nlohmann::ordered_json connect = {
      {"verbose", false},    {"pedantic", false},         {"tls_required", tls_required},
      {"lang", kClientLang}, {"version", kClientVersion}, {"protocol", 1},
      {"headers", false},    {"no_responders", false}};
  if (address.has_user_info && address.has_password) {
    connect["user"] = address.user;
    connect["pass"] = address.password;
  } else if (address.has_user_info) {
    connect["auth_token"] = address.user;
  }
  // Credentials come from the address as given; bytes that are not UTF-8 cannot be sent
  // as JSON text and are replaced rather than refused.
  return "CONNECT " + connect.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "\r\n";
}

Status check_subject(std::string_view subject) {
  if (subject.empty()) return Failure{"invalid subject: the subject is empty"};
  for (std::size_t i = 0; i < subject.size(); ++i) {
    const auto c = static_cast<unsigned char>(subject[i]);
    if (c <= 0x20 || c == 0x7F) {
      return Failure{"invalid subject: white space or control character at byte " +
                     std::to_string(i)};
    }
  }
  return {};
}

std::size_t pub_frame_size(std::string_view subject, std::string_view payload) {
  char digits[24];
  const auto [ptr, ec] = std::to_chars(digits, digits + sizeof digits, payload.size());
  (void)ec;
  return 4 + subject.size() + 1 + static_cast<std::size_t>(ptr - digits) + 2 + payload.size() + 2;
}

void append_pub(std::string& out, std::string_view subject, std::string_view payload) {
  char digits[24];
  const auto [ptr, ec] = std::to_chars(digits, digits + sizeof digits, payload.size());
  (void)ec;
  out.append("PUB ", 4);
  out.append(subject);
  out.push_back(' ');
  out.append(digits, ptr);
  out.append("\r\n", 2);
  out.append(payload);
  out.append("\r\n", 2);
}

char* InboundParser::prepare(std::size_t wanted) {
  if (begin_ == end_) begin_ = end_ = 0;
  if (buffer_.size() - end_ < wanted) {
    if (begin_ > 0) {  // move the unread part to the front before growing
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buffer_.size() - end_ < wanted) buffer_.resize(end_ + wanted);
  }
  return buffer_.data() + end_;
}

void InboundParser::commit(std::size_t count) { end_ += count; }

std::optional<ServerOp> InboundParser::next() {
  while (!broken_) {
    if (skip_ > 0) {
      const std::size_t dropped = std::min(skip_, end_ - begin_);
      begin_ += dropped;
      skip_ -= dropped;
      if (skip_ > 0) return std::nullopt;
    }
    const std::string_view unread(buffer_.data() + begin_, end_ - begin_);
    const auto newline = unread.find('\n');
    if (newline == std::string_view::npos) {
      broken_ = unread.size() > kMaxLineLength;
      return std::nullopt;
    }
    auto line = unread.substr(0, newline);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    begin_ += newline + 1;
    if (line.empty()) continue;
    ServerOp op = classify(line);
    if (op.kind != OpKind::Other) return op;
    const auto name = line.substr(0, line.find_first_of(" \t"));
    if (equals_ignoring_case(name, "MSG") || equals_ignoring_case(name, "HMSG")) {
      const auto size = delivery_size(line.substr(name.size()));
      if (!size) {
        broken_ = true;
        return std::nullopt;
      }
      skip_ = *size + 2;
      continue;
    }
    return op;
  }
  return std::nullopt;
}

}  // namespace qmt::nats
