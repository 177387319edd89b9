// A strict JSON reader (RFC 8259) for command lines. It exists because the agent sees its
// fault texts and their byte columns, so every refusal must be exact and the reading order
// fixed. It reads from left to right, never recurses per nesting level (the open containers
// are a fixed stack of at most kMaxDepth entries inside the reader), and allocates only when
// a kept string holds escapes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qmt::json {

// The nesting level that is refused: the outermost container is level 1.
inline constexpr int kMaxDepth = 128;

enum class Fault : std::uint8_t {
  kEofWhileParsingValue,
  kEofWhileParsingObject,
  kEofWhileParsingList,
  kEofWhileParsingString,
  kExpectedValue,
  kExpectedIdent,
  kExpectedColon,
  kExpectedCommaOrBrace,
  kExpectedCommaOrBracket,
  kKeyMustBeAString,
  kTrailingComma,
  kInvalidNumber,
  kNumberOutOfRange,
  kInvalidEscape,
  kUnexpectedEndOfHexEscape,
  kInvalidUnicodeCodePoint,
  kLoneLeadingSurrogate,
  kControlCharacter,
  kRecursionLimitExceeded,
  kTrailingCharacters,
};

std::string_view fault_text(Fault fault);

// A fault with its column: the 1-based byte it was found at, or the text's length when the
// text ended too early.
struct SyntaxFault {
  Fault fault;
  std::size_t column;
};

// "<text> at line 1 column <N>"; a command line never holds a line feed. Every positioned
// fault, syntax or not, is written by this one function.
std::string positioned_text(std::string text, std::size_t column);
inline std::string positioned_text(SyntaxFault fault) {
  return positioned_text(std::string(fault_text(fault.fault)), fault.column);
}

// A value as far as a reader of commands needs it: scalars in full, containers by kind.
struct Value {
  enum class Kind : std::uint8_t {
    kNull,
    kBoolean,
    kUnsigned,
    kSigned,
    kFloat,
    kString,
    kSequence,
    kMap
  };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;  // kUnsigned
  std::int64_t signed_value = 0;     // kSigned: integers below zero (and -0)
  double float_value = 0.0;          // kFloat: always finite
  std::string_view text;             // kString, decoded; valid until the reader's next string
};

// Cursor over one text. The reader alone knows the grammar and the column of every syntax
// fault: a caller steps through containers with enter() and next() and takes each member's
// or element's value with read_value() or skip_value(), which walk nested containers on the
// same stack. Each call returns false (or nullopt, or -1) after recording the first fault;
// the caller then stops and reports fault().
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The first byte of the value at the cursor, not consumed: after the colon when the cursor
  // is past a member's name, then after whitespace.
  int peek_value() {
    if (colon_owed_ && !read_colon()) return -1;
    const int c = peek_token();
    if (c < 0) fail_at_next(Fault::kEofWhileParsingValue);
    return c;
  }
  // Containers are walked to their end and given by kind only.
  std::optional<Value> read_value();
  // Like read_value but keeps nothing, so strings are checked without being decoded.
  bool skip_value();

  // peek_value() gave '[' or '{': opens that container as one more nesting level.
  bool enter() {
    if (open_ + 1 >= kMaxDepth) return fail_at_next(Fault::kRecursionLimitExceeded);
    closers_[open_++] = closer_;
    closer_ = text_[pos_++] == '{' ? '}' : ']';
    first_ = true;
    return true;
  }
  // Where one step in the innermost open container lands. On an element or a member the
  // caller reads or skips its value before the next step.
  enum class Step : std::uint8_t {
    kFault,
    kEnd,      // past the container's closing byte, which closes it
    kElement,  // before an array's next element
    kMember,   // past an object's next member name (see name()), before its colon
  };
  Step next() { return next_step(true); }
  // The decoded name of the member the last step landed on; valid until the next string is read.
  std::string_view name() const { return name_; }

  // After the value only whitespace may follow.
  bool finish();

  // Bytes consumed so far: the column of a fault at the last consumed byte.
  std::size_t consumed() const { return pos_; }
  const SyntaxFault& fault() const { return fault_; }

 private:
  // The next byte after JSON whitespace, not consumed; -1 at the end of the text.
  int peek_token() {
    // A local position: a byte read through a char pointer could alias the member.
    std::size_t pos = pos_;
    while (pos < text_.size() && is_space(text_[pos])) ++pos;
    pos_ = pos;
    return pos < text_.size() ? static_cast<unsigned char>(text_[pos]) : -1;
  }
  static constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  bool read_colon() {
    const int c = peek_token();
    if (c != ':') {
      return fail_at_next(c < 0 ? Fault::kEofWhileParsingObject : Fault::kExpectedColon);
    }
    ++pos_;
    colon_owed_ = false;
    return true;
  }
  Step next_step(bool decode_name);
  Step read_name(bool decode);
  bool fail_at_next(Fault fault);
  bool fail_at_consumed(Fault fault);

  bool scan_string(bool decode);
  // The string that began at `start` (after its opening quote), scanned with decoding.
  std::string_view decoded(std::size_t start) const {
    return escaped_ ? std::string_view(scratch_) : text_.substr(start, pos_ - 1 - start);
  }
  bool read_escape(bool decode);
  bool read_unicode_escape(bool decode);
  std::optional<std::uint16_t> read_hex4();
  struct IntegerPart {
    std::uint64_t magnitude = 0;
    bool overflow = false;  // beyond 64 bits: magnitude is meaningless
  };
  bool read_digits();
  std::optional<IntegerPart> read_integer_part();
  std::optional<Value> read_number();
  bool read_ident(std::string_view rest);
  std::optional<Value> read_scalar(int first, bool decode);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string scratch_;  // decoded text of the last string that held escapes
  bool escaped_ = false;
  SyntaxFault fault_{Fault::kEofWhileParsingValue, 0};

  // The closing byte of the innermost open container (0 outside all of them), and for each
  // open level the one it hides. At most kMaxDepth - 1 levels are open.
  char closer_ = 0;
  std::array<char, kMaxDepth> closers_;
  int open_ = 0;
  std::string_view name_;    // of the last member stepped onto, when decoded
  bool first_ = true;        // the innermost container has had no item yet
  bool colon_owed_ = false;  // the cursor is past a member's name
};

// nullopt when `text` is exactly one JSON value with optional whitespace around it, under
// the same grammar, nesting limit and columns as the command reader.
std::optional<SyntaxFault> check_syntax(std::string_view text);
inline bool json_syntax_ok(std::string_view text) { return !check_syntax(text).has_value(); }

}  // namespace qmt::json
