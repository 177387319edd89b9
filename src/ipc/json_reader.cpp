/*
 * Implements the JSON reader's parsing steps and its fault messages. read_scalar reads scalars by
 * handing off to read_ident, scan_string or read_number. Containers are never built: skip_value
 * walks them, keeping the open levels on the reader's own stack (open_, closers_, closer_, first_)
 * and moving through them with next_step. A failure records a Fault and a column in fault_ and
 * returns false or nothing, so callers only pass it up. check_syntax walks one value and then
 * requires that nothing follows it.
 */
#include "ipc/json_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <string>

#include "base/ascii.hpp"
#include "base/hex.hpp"

namespace qmt::json {
namespace {

// Bytes that end the plain run of a string: the quote, the backslash, control characters.
constexpr std::array<bool, 256> kStringStops = [] {
  // Bytes below 0x20 are control characters, which must be escaped inside a string. Every other
  // byte, including each byte of multibyte UTF-8, continues the plain run.
  std::array<bool, 256> stops{};
  for (int b = 0; b < 0x20; ++b) stops[b] = true;
  stops['"'] = true;
  stops['\\'] = true;
  return stops;
}();

// Encodes one code point in one to four bytes, chosen by its range. For example, U+00E9 is below
// 0x800 and gives 0xC3 0xA9. read_unicode_escape passes no surrogates and nothing above 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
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

// For a well-formed number that the float parser found out of range: whether it is too
// large rather than too small. The sign of the decimal exponent of its first significant
// digit tells.
bool exceeds_range(std::string_view number) {
  // Example: 123.4e306 has three whole digits, so its exponent is 2, and adding 306 gives 308,
  // which is too large. In 0.00012e-320 the first nonzero fraction digit is at index 3, so the
  // exponent is -4, and adding -320 gives a negative result, which is too small.
  std::size_t i = number.front() == '-' ? 1 : 0;
  const auto digits_from = [&](std::size_t from) {
    while (i < number.size() && ascii::is_digit(number[i])) ++i;
    return std::string_view(number.data() + from, i - from);
  };
  const std::string_view whole = digits_from(i);
  std::string_view fraction;
  if (i < number.size() && number[i] == '.') fraction = digits_from(++i);

  std::int64_t exponent = 0;
  if (const auto first = whole.find_first_not_of('0'); first != std::string_view::npos) {
    exponent = static_cast<std::int64_t>(whole.size() - first) - 1;
  } else if (const auto first = fraction.find_first_not_of('0'); first != std::string_view::npos) {
    exponent = -static_cast<std::int64_t>(first) - 1;
  } else {
    return false;  // zero is never out of range
  }
  // read_number has already accepted this text, so at least one digit follows the 'e' and its
  // optional sign, and indexing stays in range.
  if (i < number.size()) {  // the 'e' part
    ++i;
    const bool negative = number[i] == '-';
    if (number[i] == '+' || number[i] == '-') ++i;
    std::int64_t written = 0;
    for (const char c : digits_from(i)) {
      // Clamping keeps a long run of exponent digits from overflowing the 64-bit count.
      written = std::min<std::int64_t>(written * 10 + (c - '0'), 1'000'000'000);
    }
    exponent += negative ? -written : written;
  }
  return exponent > 0;
}

}  // namespace

std::string_view fault_text(Fault fault) {
  switch (fault) {
    case Fault::kEofWhileParsingValue:
      return "EOF while parsing a value";
    case Fault::kEofWhileParsingObject:
      return "EOF while parsing an object";
    case Fault::kEofWhileParsingList:
      return "EOF while parsing a list";
    case Fault::kEofWhileParsingString:
      return "EOF while parsing a string";
    case Fault::kExpectedValue:
      return "expected value";
    case Fault::kExpectedIdent:
      return "expected ident";
    case Fault::kExpectedColon:
      return "expected `:`";
    case Fault::kExpectedCommaOrBrace:
      return "expected `,` or `}`";
    case Fault::kExpectedCommaOrBracket:
      return "expected `,` or `]`";
    case Fault::kKeyMustBeAString:
      return "key must be a string";
    case Fault::kTrailingComma:
      return "trailing comma";
    case Fault::kInvalidNumber:
      return "invalid number";
    case Fault::kNumberOutOfRange:
      return "number out of range";
    case Fault::kInvalidEscape:
      return "invalid escape";
    case Fault::kUnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case Fault::kInvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case Fault::kLoneLeadingSurrogate:
      return "lone leading surrogate in hex escape";
    case Fault::kControlCharacter:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Fault::kRecursionLimitExceeded:
      return "recursion limit exceeded";
    case Fault::kTrailingCharacters:
      return "trailing characters";
  }
  // Reached only for a value that matches none of the cases, since each case returns.
  return "invalid JSON";
}

std::string positioned_text(std::string text, std::size_t column) {
  // The line is always 1, because the reader takes a single line of text.
  text += " at line 1 column ";
  text += std::to_string(column);
  return text;
}

// Points at the byte not yet consumed. Its 1-based column is pos_ + 1, capped at the text's length
// once the text has ended.
bool Reader::fail_at_next(Fault fault) {
  fault_ = {fault, std::min(pos_ + 1, text_.size())};
  return false;
}

// Points at the last consumed byte, whose 1-based column equals pos_.
bool Reader::fail_at_consumed(Fault fault) {
  fault_ = {fault, pos_};
  return false;
}

// Starts with pos_ just after the opening quote and leaves it just after the closing one. When
// decode is set and the string has escapes, scratch_ collects the decoded content: the plain runs
// between escapes are copied in bulk, and the final run is copied at the closing quote. A string
// with no escape leaves scratch_ untouched, and escaped_ stays false to record that.
bool Reader::scan_string(bool decode) {
  const char* data = text_.data();
  const std::size_t size = text_.size();
  std::size_t run = pos_;  // first byte not yet copied into scratch_
  escaped_ = false;
  for (;;) {
    std::size_t pos = pos_;  // local, as in peek_token
    while (pos < size && !kStringStops[static_cast<unsigned char>(data[pos])]) ++pos;
    pos_ = pos;
    if (pos_ == size) return fail_at_next(Fault::kEofWhileParsingString);
    const char b = data[pos_];
    if (b == '"') {
      if (decode && escaped_) scratch_.append(data + run, pos_ - run);
      ++pos_;
      return true;
    }
    if (b != '\\') {
      ++pos_;
      return fail_at_consumed(Fault::kControlCharacter);
    }
    if (decode) {
      // The first escape of a string clears scratch_, so text from an earlier string never remains
      // in it.
      if (!escaped_) scratch_.clear();
      scratch_.append(data + run, pos_ - run);
    }
    escaped_ = true;
    ++pos_;
    if (!read_escape(decode)) return false;
    // The next plain run begins right after the escape.
    run = pos_;
  }
}

bool Reader::read_escape(bool decode) {
  if (pos_ == text_.size()) return fail_at_next(Fault::kEofWhileParsingString);
  char decoded;
  // pos_ is just past the backslash, and the escape letter is consumed here, so an invalid
  // escape's column points at that letter.
  switch (text_[pos_++]) {
    case '"':
      decoded = '"';
      break;
    case '\\':
      decoded = '\\';
      break;
    case '/':
      decoded = '/';
      break;
    case 'b':
      decoded = '\b';
      break;
    case 'f':
      decoded = '\f';
      break;
    case 'n':
      decoded = '\n';
      break;
    case 'r':
      decoded = '\r';
      break;
    case 't':
      decoded = '\t';
      break;
    case 'u':
      return read_unicode_escape(decode);
    default:
      return fail_at_consumed(Fault::kInvalidEscape);
  }
  if (decode) scratch_.push_back(decoded);
  return true;
}

std::optional<std::uint16_t> Reader::read_hex4() {
  // Too few bytes left for four digits counts as the string ending, whatever they are.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    fail_at_consumed(Fault::kEofWhileParsingString);
    return std::nullopt;
  }
  std::uint16_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_digit_value(text_[pos_++]);
    if (digit < 0) {
      fail_at_consumed(Fault::kInvalidEscape);
      return std::nullopt;
    }
    // Example: the digits 00e9 build 0, 0, 0xE and then 0xE9.
    value = static_cast<std::uint16_t>(value << 4 | digit);
  }
  return value;
}

// After "\u". A leading surrogate must be followed at once by "\u" and a trailing one; every
// other code unit is a character of its own. So no escape can spell an invalid code point.
bool Reader::read_unicode_escape(bool decode) {
  const auto first = read_hex4();
  if (!first) return false;
  std::uint32_t cp = *first;
  // A trailing surrogate with no leading one before it is reported with the same fault as a lone
  // leading surrogate.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at_consumed(Fault::kLoneLeadingSurrogate);
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    for (const char expected : {'\\', 'u'}) {
      if (pos_ == text_.size()) return fail_at_next(Fault::kEofWhileParsingString);
      if (text_[pos_++] != expected) return fail_at_consumed(Fault::kUnexpectedEndOfHexEscape);
    }
    const auto second = read_hex4();
    if (!second) return false;
    if (*second < 0xDC00 || *second > 0xDFFF) {
      return fail_at_consumed(Fault::kLoneLeadingSurrogate);
    }
    // Example: D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
  }
  if (decode) append_utf8(scratch_, cp);
  return true;
}

bool Reader::read_ident(std::string_view rest) {
  // Matches the rest of a literal after its first letter. A mismatch points at the wrong byte, and
  // a text that ends early points past its end.
  for (const char expected : rest) {
    if (pos_ == text_.size()) return fail_at_next(Fault::kEofWhileParsingValue);
    if (text_[pos_++] != expected) return fail_at_consumed(Fault::kExpectedIdent);
  }
  return true;
}

bool Reader::read_digits() {
  // At least one digit is required. A missing digit is reported at the byte where it was expected.
  if (pos_ == text_.size()) return fail_at_next(Fault::kEofWhileParsingValue);
  if (!ascii::is_digit(text_[pos_])) return fail_at_next(Fault::kInvalidNumber);
  while (pos_ < text_.size() && ascii::is_digit(text_[pos_])) ++pos_;
  return true;
}

// The digits before any '.' or 'e': a single zero, or digits that do not begin with one.
std::optional<Reader::IntegerPart> Reader::read_integer_part() {
  const std::size_t start = pos_;
  if (!read_digits()) return std::nullopt;
  // A leading zero followed by more digits is refused. pos_ moves back to just after the zero, so
  // for 012 the fault's column is the 1.
  if (text_[start] == '0' && pos_ - start > 1) {
    pos_ = start + 1;
    fail_at_next(Fault::kInvalidNumber);
    return std::nullopt;
  }
  IntegerPart part;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t i = start; i < pos_; ++i) {
    const auto digit = static_cast<std::uint64_t>(text_[i] - '0');
    // The overflow test runs before the multiply. Once overflow is set, the wrapped magnitude no
    // longer matters, because read_number then takes the float path. For example,
    // 1844674407370955161 followed by 5 gives exactly the maximum, while followed by 6 it sets
    // overflow.
    part.overflow = part.overflow || part.magnitude > (kMax - digit) / 10;
    part.magnitude = part.magnitude * 10 + digit;
  }
  return part;
}

std::optional<Value> Reader::read_number() {
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  const auto integer = read_integer_part();
  if (!integer) return std::nullopt;
  bool integral = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (!read_digits()) return std::nullopt;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!read_digits()) return std::nullopt;
  }

  Value value;
  // A negative magnitude may be as large as 2^63: 0 - 2^63 in unsigned arithmetic converts to the
  // signed minimum.
  constexpr std::uint64_t kMinSignedMagnitude = std::uint64_t{1} << 63;
  if (integral && !integer->overflow && (!negative || integer->magnitude <= kMinSignedMagnitude)) {
    if (negative) {
      value.kind = Value::Kind::kSigned;
      value.signed_value = static_cast<std::int64_t>(0 - integer->magnitude);  // may be the minimum
    } else {
      value.kind = Value::Kind::kUnsigned;
      value.unsigned_value = integer->magnitude;
    }
    return value;
  }
  // Integers outside the 64-bit ranges are floating-point numbers too.
  const std::string_view number = text_.substr(start, pos_ - start);
  value.kind = Value::Kind::kFloat;
  const auto result =
      std::from_chars(number.data(), number.data() + number.size(), value.float_value);
  // On result_out_of_range from_chars leaves the value unchanged, so exceeds_range decides the
  // case: too large is a fault, and too small becomes a signed zero.
  if (result.ec == std::errc::result_out_of_range) {
    if (exceeds_range(number)) {
      fail_at_consumed(Fault::kNumberOutOfRange);
      return std::nullopt;
    }
    value.float_value = negative ? -0.0 : 0.0;  // too small: rounds to zero
  }
  return value;
}

std::optional<Value> Reader::read_scalar(int first, bool decode) {
  Value value;
  // first is the byte at pos_, already peeked and not yet consumed, and each branch consumes it
  // before reading the rest.
  switch (first) {
    case 'n':
      ++pos_;
      if (!read_ident("ull")) return std::nullopt;
      return value;
    case 't':
    case 'f':
      ++pos_;
      if (!read_ident(first == 't' ? "rue" : "alse")) return std::nullopt;
      value.kind = Value::Kind::kBoolean;
      value.boolean = first == 't';
      return value;
    case '"': {
      ++pos_;
      const std::size_t start = pos_;
      if (!scan_string(decode)) return std::nullopt;
      value.kind = Value::Kind::kString;
      if (decode) value.text = decoded(start);
      return value;
    }
    default:
      if (first == '-' || (first >= '0' && first <= '9')) return read_number();
      // No value can start with this byte, and the fault's column is that byte.
      fail_at_next(Fault::kExpectedValue);
      return std::nullopt;
  }
}

// Called with a container open, and decides what comes next. Its closer gives kEnd and pops the
// stack. Otherwise a comma (needed after the first item) leads to the next element, or in an
// object to the next member's name. Anything else is a fault. For a member, the name is read and
// colon_owed_ is set, leaving the colon unread.
Reader::Step Reader::next_step(bool decode_name) {
  const bool object = closer_ == '}';
  const auto fail = [&](Fault fault) {
    fail_at_next(fault);
    return Step::kFault;
  };
  int c = peek_token();
  if (c < 0) return fail(object ? Fault::kEofWhileParsingObject : Fault::kEofWhileParsingList);
  if (c == closer_) {
    ++pos_;
    // closers_ holds the closer of each enclosing level, indexed by open_, so closing restores the
    // outer level's closer.
    closer_ = closers_[--open_];
    first_ = false;  // the container just closed was an item of the one around it
    return Step::kEnd;
  }
  if (!first_) {
    if (c != ',') {
      return fail(object ? Fault::kExpectedCommaOrBrace : Fault::kExpectedCommaOrBracket);
    }
    ++pos_;
    c = peek_token();
    if (c < 0) return fail(Fault::kEofWhileParsingValue);
    // A comma right before the closer, as in [1,], is a trailing-comma fault.
    if (c == closer_) return fail(Fault::kTrailingComma);
  }
  first_ = false;
  if (!object) return Step::kElement;
  if (c != '"') return fail(Fault::kKeyMustBeAString);
  return read_name(decode_name);
}

// Kept out of next_step, so that a step onto an element or an end calls nothing.
Reader::Step Reader::read_name(bool decode) {
  // start is the first byte inside the name's quotes, where decoding begins.
  const std::size_t start = ++pos_;
  if (!scan_string(decode)) return Step::kFault;
  colon_owed_ = true;
  if (decode) name_ = decoded(start);
  return Step::kMember;
}

// The one walk over nested containers: each level is entered and stepped through on the
// reader's own stack, so the depth of the text never deepens the call stack.
bool Reader::skip_value() {
  // outer is the depth on entry. The walk ends when the stack returns to it, so a scalar returns
  // after one read, and a container returns after its matching closer.
  const int outer = open_;
  for (;;) {
    const int c = peek_value();
    if (c < 0) return false;
    if (c == '[' || c == '{') {
      if (!enter()) return false;
    } else if (!read_scalar(c, false)) {
      return false;
    }
    // On to the next value inside, closing the containers that end before it.
    for (;;) {
      if (open_ == outer) return true;
      const Step step = next_step(false);
      if (step == Step::kFault) return false;
      // kElement or kMember means another value must be read. kEnd means keep closing. For [[1]],
      // the inner and the outer ] each give kEnd, and the second brings open_ back to outer.
      if (step != Step::kEnd) break;
    }
  }
}

std::optional<Value> Reader::read_value() {
  const int c = peek_value();
  if (c < 0) return std::nullopt;
  // Scalars are decoded in full. A container is only checked for syntax and reported by its kind,
  // with no contents.
  if (c != '[' && c != '{') return read_scalar(c, true);
  if (!skip_value()) return std::nullopt;
  Value value;
  value.kind = c == '[' ? Value::Kind::kSequence : Value::Kind::kMap;
  return value;
}

bool Reader::finish() {
  // Succeeds only when peek_token finds no further token after the value.
  if (peek_token() < 0) return true;
  return fail_at_next(Fault::kTrailingCharacters);
}

std::optional<SyntaxFault> check_syntax(std::string_view text) {
  Reader reader(text);
  // A fresh reader walks exactly one value and then requires the end, returning the first fault
  // recorded.
  if (!reader.skip_value() || !reader.finish()) return reader.fault();
  return std::nullopt;
}

}  // namespace qmt::json
