/*
 * Writes and reads the protocol's text. connect_command builds the CONNECT line. check_subject,
 * check_pub_line, pub_frame_size and append_pub cover "PUB subject size\r\npayload\r\n" frames,
 * and pub_payload_size reads a frame back. parse_info pulls the INFO fields the client follows
 * through a streaming JSON reader. InboundParser takes raw bytes through prepare then commit; each
 * next then returns one server operation, skipping message deliveries and their payloads, until it
 * returns nullopt for want of bytes or for a broken stream.
 */
#include "nats/protocol.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/ascii.hpp"

namespace qmt::nats {
namespace {

using ascii::equals_ignoring_case;
using ascii::trim_blanks;

// Trims blanks, then removes one enclosing pair of single quotes: " 'Authorization Violation'"
// gives Authorization Violation.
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
  // The size is the text after the last blank, so "s 1 5" and, for HMSG, "s 1 3 10" give 5 and 10.
  // An empty field, a sign or trailing bytes make it fail.
  const auto space = arguments.find_last_of(" \t");
  const auto last = space == std::string_view::npos ? arguments : arguments.substr(space + 1);
  std::size_t size = 0;
  const auto* end = last.data() + last.size();
  const auto [ptr, ec] = std::from_chars(last.data(), end, size);
  if (last.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return size;
}

// The name runs to the first blank and is matched ignoring case. Unknown names come back as Other
// carrying the whole line.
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

namespace {

using Json = nlohmann::json;

// Reads the fields the client follows straight from the parser's events, which keep the
// text of a number: `max_payload` counts only when written as a positive integer, and one
// too large for 64 bits reads as "no limit" rather than as a float.
class InfoReader final : public nlohmann::json_sax<Json> {
 public:
  ServerInfo info;
  bool is_object = false;

  // Each scalar, and the start of each container, passes through value(), so a top-level
  // max_payload that is null, a string, a boolean or a container clears the limit.
  bool null() override { return value(std::nullopt); }
  bool boolean(bool flag) override {
    if (depth_ == 1 && key_ == "tls_required") info.tls_required = flag;
    if (depth_ == 1 && key_ == "ldm") info.lame_duck = flag;
    return value(std::nullopt);
  }
  bool number_integer(number_integer_t) override { return value(std::nullopt); }  // negative
  bool number_unsigned(number_unsigned_t number) override {
    // Zero makes no size. A value above kNoPayloadLimit is clamped to it.
    if (number == 0) return value(std::nullopt);
    return value(number > kNoPayloadLimit ? kNoPayloadLimit : static_cast<std::size_t>(number));
  }
  bool number_float(number_float_t, const string_t& text) override {
    // Digits alone: an integer beyond 64 bits. A fraction or an exponent makes no size.
    const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), ascii::is_digit);
    return value(digits ? std::optional(kNoPayloadLimit) : std::nullopt);
  }
  bool string(string_t& text) override {
    // Only strings directly inside the top-level connect_urls array are kept; deeper ones are
    // ignored.
    if (in_urls_ && depth_ == 2) info.connect_urls->push_back(std::move(text));
    return value(std::nullopt);
  }
  bool binary(binary_t&) override { return value(std::nullopt); }
  bool start_object(std::size_t) override {
    // Marks the document as an object only when its outermost value starts with "{".
    if (depth_ == 0) is_object = true;
    value(std::nullopt);
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    // Only top-level keys are recorded. Inside nested objects key_ keeps the enclosing key, which
    // is why every check also tests depth_ == 1.
    if (depth_ == 1) key_ = std::move(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (depth_ == 1 && key_ == "connect_urls") {
      // A repeated connect_urls array replaces the earlier list with a fresh empty one.
      info.connect_urls.emplace();
      in_urls_ = true;
    }
    value(std::nullopt);
    ++depth_;
    return true;
  }
  bool end_array() override { return close(); }
  // Returning false stops parsing, so sax_parse reports failure and parse_info yields nullopt.
  bool parse_error(std::size_t, const std::string&, const Json::exception&) override {
    return false;
  }

 private:
  // Every value of the top level's `max_payload`, the last one deciding as in a document.
  bool value(std::optional<std::size_t> payload_limit) {
    if (depth_ == 1 && key_ == "max_payload") info.max_payload = payload_limit;
    return true;
  }
  bool close() {
    // Closing a container that brings the depth back to 1 ends any connect_urls collection.
    if (--depth_ == 1) in_urls_ = false;
    return true;
  }

  int depth_ = 0;
  std::string key_;
  bool in_urls_ = false;
};

}  // namespace

// An INFO that omits max_payload or connect_urls keeps the earlier values, while tls_required and
// lame_duck always take the newer INFO's values, false when absent.
void ServerInfo::update(ServerInfo&& newer) {
  if (newer.max_payload) max_payload = newer.max_payload;
  tls_required = newer.tls_required;
  lame_duck = newer.lame_duck;
  if (newer.connect_urls) connect_urls = std::move(newer.connect_urls);
}

std::optional<ServerInfo> parse_info(std::string_view text) {
  InfoReader reader;
  // Valid JSON that is not an object, such as "42", is refused.
  if (!Json::sax_parse(text.begin(), text.end(), &reader) || !reader.is_object) {
    return std::nullopt;
  }
  return std::move(reader.info);
}

std::string connect_command(const ServerAddress& address, bool tls_required) {
  // Ordered JSON keeps the fields in this order. A user with a password sends user and pass; a
  // user alone is sent as auth_token.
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
    // Rejects space, every byte below it and DEL. "a..b" fails at byte 2; "a." fails at byte 1.
    if (c <= 0x20 || c == 0x7F) {
      return Failure{"invalid subject: white space or control character at byte " +
                     std::to_string(i)};
    }
    // A '.' first, last or after another '.' borders an empty token.
    if (c == '.' && (i == 0 || i + 1 == subject.size() || subject[i - 1] == '.')) {
      return Failure{"invalid subject: empty token at byte " + std::to_string(i)};
    }
  }
  return {};
}

namespace {

// Counts decimal digits: 0 has 1 and 1500 has 4.
std::size_t decimal_digits(std::size_t value) {
  std::size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

}  // namespace

Status check_pub_line(std::string_view subject, std::size_t payload_size) {
  // Subject, one space and the size digits: "orders" with 1500 bytes gives 6 + 1 + 4 = 11.
  const std::size_t arguments = subject.size() + 1 + decimal_digits(payload_size);
  if (arguments <= kMaxControlLine) return {};
  return Failure{"invalid subject: too long for the server's control line limit (" +
                 std::to_string(arguments) + " of " + std::to_string(kMaxControlLine) + " bytes)"};
}

std::size_t pub_frame_size(std::string_view subject, std::string_view payload) {
  char digits[24];
  const auto [ptr, ec] = std::to_chars(digits, digits + sizeof digits, payload.size());
  (void)ec;
  // Matches append_pub byte for byte: "PUB a 3\r\nabc\r\n" is 4 + 1 + 1 + 1 + 2 + 3 + 2 = 14.
  return 4 + subject.size() + 1 + static_cast<std::size_t>(ptr - digits) + 2 + payload.size() + 2;
}

std::size_t pub_payload_size(std::string_view frame) {
  // A subject holds no control character, so the first CR ends the PUB line.
  const std::size_t line_end = frame.find("\r\n");
  // For that 14-byte frame the CRLF is at 7, so 14 - 9 - 2 = 3.
  return frame.size() - (line_end + 2) - 2;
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

// Resets empty buffers to the start. When free space is short it first moves unread bytes forward
// and grows only if that is not enough. With 4096 bytes, begin 4000, end 4090 and 100 wanted, the
// 90 bytes move to the front and no growth is needed. The caller writes there, then commits the
// count it read.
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
  // Once broken_ is set, every call returns nullopt.
  while (!broken_) {
    // Payload bytes of a delivery may span several reads; skip_ carries the remainder until it is
    // consumed.
    if (skip_ > 0) {
      const std::size_t dropped = std::min(skip_, end_ - begin_);
      begin_ += dropped;
      skip_ -= dropped;
      if (skip_ > 0) return std::nullopt;
    }
    const std::string_view unread(buffer_.data() + begin_, end_ - begin_);
    const auto newline = unread.find('\n');
    if (newline == std::string_view::npos) {
      // An unfinished line is kept for the next read unless it already exceeds kMaxLineLength.
      broken_ = unread.size() > kMaxLineLength;
      return std::nullopt;
    }
    auto line = unread.substr(0, newline);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    begin_ += newline + 1;
    // Blank lines are ignored.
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
      // Skips the payload and its CRLF: "MSG s 1 5" skips 7 bytes.
      skip_ = *size + 2;
      continue;
    }
    return op;
  }
  return std::nullopt;
}

}  // namespace qmt::nats
