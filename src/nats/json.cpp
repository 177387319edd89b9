/*
 * A recursive-descent reader turns JSON text into a Value. parse_value picks a branch from the
 * first non-blank byte, and objects and arrays recurse one level deeper. Beyond kMaxDepth the
 * whole parse fails rather than recursing further. document accepts only one value followed by
 * nothing but white space. quote works the other way, escaping a string for output.
 */
#include "nats/json.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace qmt::nats::json {
namespace {

// Top-level value is depth 0, so a value nested 33 containers deep is refused; this bounds
// recursion on whatever text the server sends.
constexpr int kMaxDepth = 32;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Text left after the value, such as "{} x", makes the whole document fail.
  std::optional<Value> document() {
    auto value = parse_value(0);
    skip_space();
    if (!value || pos_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Skips white space first, so separators and closing brackets may have blanks around them.
  bool consume(char c) {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Matches by prefix only; a following byte such as the X in "trueX" is caught when the caller
  // finds neither a separator nor the end of the text.
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  std::optional<Value> parse_value(int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    skip_space();
    if (pos_ >= text_.size()) return std::nullopt;
    switch (text_[pos_]) {
      case '{':
        return parse_object(depth);
      case '[':
        return parse_array(depth);
      case '"': {
        auto text = parse_string();
        if (!text) return std::nullopt;
        return Value{std::move(*text)};
      }
      case 't':
        return literal("true") ? std::optional<Value>(Value{true}) : std::nullopt;
      case 'f':
        return literal("false") ? std::optional<Value>(Value{false}) : std::nullopt;
      case 'n':
        return literal("null") ? std::optional<Value>(Value{nullptr}) : std::nullopt;
      default:
        return parse_number();
    }
  }

  // Collects every byte that can appear in a number, then requires from_chars to take the whole
  // run: "1-2" fails, and so does "+1", since from_chars takes no leading plus. Any other start
  // byte gives an empty run and fails.
  std::optional<Value> parse_number() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() &&
           std::string_view("+-0123456789.eE").find(text_[pos_]) != std::string_view::npos) {
      ++pos_;
    }
    if (start == pos_) return std::nullopt;
    double number = 0;
    const auto* end = text_.data() + pos_;
    const auto [ptr, ec] = std::from_chars(text_.data() + start, end, number);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return Value{number};
  }

  std::optional<Value> parse_array(int depth) {
    ++pos_;
    Array items;
    // Handles "[]" (blanks allowed inside) before the loop, which would otherwise demand a first
    // value.
    if (consume(']')) return Value{std::move(items)};
    do {
      auto item = parse_value(depth + 1);
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
    } while (consume(','));
    if (!consume(']')) return std::nullopt;
    return Value{std::move(items)};
  }

  std::optional<Value> parse_object(int depth) {
    ++pos_;
    Object members;
    if (consume('}')) return Value{std::move(members)};
    do {
      skip_space();
      if (pos_ >= text_.size() || text_[pos_] != '"') return std::nullopt;
      auto key = parse_string();
      if (!key || !consume(':')) return std::nullopt;
      auto value = parse_value(depth + 1);
      if (!value) return std::nullopt;
      // A repeated key keeps its last value.
      members.insert_or_assign(std::move(*key), std::move(*value));
    } while (consume(','));
    if (!consume('}')) return std::nullopt;
    return Value{std::move(members)};
  }

  // Exactly four hex digits, either case; "12g4" fails because from_chars stops before the end.
  std::optional<unsigned> parse_hex4() {
    if (pos_ + 4 > text_.size()) return std::nullopt;
    unsigned value = 0;
    const auto* end = text_.data() + pos_ + 4;
    const auto [ptr, ec] = std::from_chars(text_.data() + pos_, end, value, 16);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    pos_ += 4;
    return value;
  }

  // Encodes the code point as 1 to 4 UTF-8 bytes; e.g. 0xE9 gives 0xC3 0xA9.
  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool parse_escape(std::string& out) {
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out.push_back(c);
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    auto unit = parse_hex4();
    if (!unit) return false;
    unsigned cp = *unit;
    if (cp >= 0xD800 && cp < 0xDC00 && text_.substr(pos_, 2) == "\\u") {
      pos_ += 2;
      auto low = parse_hex4();
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    append_utf8(out, cp);
    return true;
  }

  // Starts past the opening quote. Bytes other than a backslash are copied unchanged, and a string
  // with no closing quote fails.
  std::optional<std::string> parse_string() {
    ++pos_;
    std::string out;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (!parse_escape(out)) return std::nullopt;
      } else {
        out.push_back(c);
      }
    }
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<Value> parse(std::string_view text) { return Reader(text).document(); }

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
          out += escape;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace qmt::nats::json
