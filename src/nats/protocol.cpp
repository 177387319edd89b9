#include "nats/protocol.hpp"

#include <charconv>
#include <cstring>

#include "nats/json.hpp"

namespace qmt::nats {
namespace {

bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string unquote_error(std::string_view text) {
  text = trim(text);
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    text = text.substr(1, text.size() - 2);
  }
  return std::string(text);
}

// Total payload size of a MSG/HMSG line: its last argument.
std::optional<std::size_t> delivery_size(std::string_view arguments) {
  arguments = trim(arguments);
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
  if (equal_nocase(name, "INFO")) return {OpKind::Info, std::string(trim(argument))};
  if (equal_nocase(name, "PING")) return {OpKind::Ping, {}};
  if (equal_nocase(name, "PONG")) return {OpKind::Pong, {}};
  if (equal_nocase(name, "+OK")) return {OpKind::Ok, {}};
  if (equal_nocase(name, "-ERR")) return {OpKind::Err, unquote_error(argument)};
  return {OpKind::Other, std::string(line)};
}

}  // namespace

std::optional<ServerInfo> parse_info(std::string_view text) {
  const auto document = json::parse(text);
  const json::Object* object = document ? document->as_object() : nullptr;
  if (object == nullptr) return std::nullopt;
  ServerInfo info;
  const auto member = [object](std::string_view key) -> const json::Value* {
    const auto found = object->find(key);
    return found == object->end() ? nullptr : &found->second;
  };
  if (const auto* value = member("max_payload")) {
    if (const double* number = value->as_number(); number != nullptr && *number > 0) {
      info.max_payload = static_cast<std::size_t>(*number);
    }
  }
  if (const auto* value = member("tls_required"); value && value->as_bool()) {
    info.tls_required = *value->as_bool();
  }
  if (const auto* value = member("ldm"); value && value->as_bool()) {
    info.lame_duck = *value->as_bool();
  }
  if (const auto* value = member("connect_urls"); value && value->as_array()) {
    for (const auto& url : *value->as_array()) {
      if (const auto* text = url.as_string()) info.connect_urls.push_back(*text);
    }
  }
  return info;
}

std::string connect_command(const ServerAddress& address, bool tls_required) {
  std::string out = "CONNECT {\"verbose\":false,\"pedantic\":false,\"tls_required\":";
  out += tls_required ? "true" : "false";
  out += ",\"lang\":" + json::quote(kClientLang);
  out += ",\"version\":" + json::quote(kClientVersion);
  out += ",\"protocol\":1,\"headers\":false,\"no_responders\":false";
  if (address.has_user_info && address.has_password) {
    out += ",\"user\":" + json::quote(address.user);
    out += ",\"pass\":" + json::quote(address.password);
  } else if (address.has_user_info) {
    out += ",\"auth_token\":" + json::quote(address.user);
  }
  out += "}\r\n";
  return out;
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
    if (equal_nocase(name, "MSG") || equal_nocase(name, "HMSG")) {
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
